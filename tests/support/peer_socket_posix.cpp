// The fake gateway's sockets on POSIX: poll for waits, MSG_NOSIGNAL so a gone client raises no
// SIGPIPE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/peer_socket.h"

namespace brenvik::test::peer {

// Carries out the gateway's loopback TCP calls straight on file descriptors, which travel as
// Handle values. BindTo creates and binds a descriptor for both bind functions; descriptors from
// Accept are then watched by WaitReadable, read with Receive and written with SendAll until Close
// or Reset gives them up. The code keeps no state of its own, so the caller owns what it is
// handed.
void Startup() {}
void Cleanup() {}

namespace {

// SO_REUSEADDR only for a listener (a fixed port may be taken again at once after a test); a
// socket that only holds its port must keep it to itself.
Handle BindTo(uint16_t* port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNone;
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    socklen_t length = sizeof address;
    // With *port 0 the kernel picks the port during bind, so the address is read back to learn it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return kNone;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

Handle BindLoopback(uint16_t* port) { return BindTo(port, false); }

Handle ListenLoopback(uint16_t* port) {
    Handle fd = BindTo(port, true);
    if (fd != kNone && ::listen(static_cast<int>(fd), 16) != 0) {
        ::close(static_cast<int>(fd));
        return kNone;
    }
    return fd;
}

Handle Accept(Handle listener) {
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kNone : fd;
}

bool WaitReadable(const std::vector<Handle>& handles, std::vector<bool>& ready, int timeoutMs) {
    std::vector<pollfd> fds;
    for (Handle h : handles) fds.push_back({static_cast<int>(h), POLLIN, 0});
    ready.assign(handles.size(), false);
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return false;
    // Not just POLLIN: poll also reports POLLHUP and POLLERR unasked, and Receive then tells a
    // closed or reset peer by 0 or -1.
    for (size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return true;
}

long Receive(Handle handle, void* buffer, size_t length) {
    // With nothing to read this gives -1 too, so call it after WaitReadable.
    ssize_t n = ::recv(static_cast<int>(handle), buffer, length, MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<long>(n);
}

bool SendAll(Handle handle, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(static_cast<int>(handle), data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void Close(Handle handle) { ::close(static_cast<int>(handle)); }

void Reset(Handle handle) {
    // Lingering on with a time of zero makes close drop unsent data and send a reset.
    linger abortive{1, 0};
    setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(static_cast<int>(handle));
}

}  // namespace brenvik::test::peer
