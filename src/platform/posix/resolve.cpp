// Host name resolution with getaddrinfo, IPv4 only.
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool written = ::inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) != nullptr;
    ::freeaddrinfo(found);
    return written;
}

}  // namespace brenvik::platform
