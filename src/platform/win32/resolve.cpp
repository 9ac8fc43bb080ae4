// Host name resolution with Winsock's getaddrinfo, IPv4 only. The socket layer is started by
// the client before it resolves.
#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace brenvik::platform {

bool ResolveIpv4(const char* host, char (&dotted)[16]) {
    if (host == nullptr || *host == '\0') return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    auto* address = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    const bool written = ::inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) != nullptr;
    ::freeaddrinfo(found);
    return written;
}

}  // namespace brenvik::platform
