// Host name resolution with getaddrinfo, IPv4 only. getaddrinfo is the same call on every
// system; only its header differs, and the backend's address_info_native.h brings it. On Windows
// the socket layer is started by the client before it resolves.
#include "platform/resolve.h"

#include <cstdio>
#include <cstring>

#include "address_info_native.h"

namespace brenvik::platform {

bool ResolveIpv4(const char* host, char (&dotted)[16]) {
    if (host == nullptr || *host == '\0') return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    // The address bytes in network order, written out here: no inet_ntop needed on either system.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address->sin_addr);
    const bool written =
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]) > 0;
    ::freeaddrinfo(found);
    return written;
}

}  // namespace brenvik::platform
