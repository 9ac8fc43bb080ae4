// POSIX sockets: poll for every wait (select's fixed-size descriptor sets corrupt memory once a
// process has more than 1023 descriptors open), MSG_NOSIGNAL so a broken link never raises SIGPIPE.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brenvik::platform {

bool SocketLayerStartup() { return true; }
void SocketLayerCleanup() {}

bool ParseIpv4(const char* text, uint32_t* address) {
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

SocketHandle SocketOpenTcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidSocket;
    // Packets are written whole and small; waiting to coalesce them only adds latency.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

ConnectStart SocketConnectStartDirect(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    int rc;
    do {
        rc = ::connect(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ConnectStart::Connected;
    return errno == EINPROGRESS ? ConnectStart::InProgress : ConnectStart::Failed;
}

int SocketConnectError(SocketHandle socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

Readiness SocketWait(SocketHandle socket, Direction direction, int timeoutMs) {
    if (socket == kInvalidSocket) return Readiness::Failed;
    pollfd entry{};
    entry.fd = static_cast<int>(socket);
    entry.events = direction == Direction::Read ? POLLIN : POLLOUT;
    int rc;
    do {
        rc = ::poll(&entry, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (entry.revents & POLLNVAL)) return Readiness::Failed;
    // An error or hang-up counts as ready: the following call reports it.
    return rc == 0 ? Readiness::TimedOut : Readiness::Ready;
}

long SocketSendDirect(SocketHandle socket, const void* data, size_t length) {
    if (socket == kInvalidSocket) return kSocketError;
    ssize_t rc;
    do {
        rc = ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) return static_cast<long>(rc);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kSocketError;
}

long SocketReceive(SocketHandle socket, void* buffer, size_t length) {
    if (socket == kInvalidSocket) return kSocketError;
    ssize_t rc;
    do {
        rc = ::recv(static_cast<int>(socket), buffer, length, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) return static_cast<long>(rc);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kSocketError;
}

void SocketShutdown(SocketHandle socket) {
    if (socket != kInvalidSocket) ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void SocketClose(SocketHandle socket) {
    if (socket != kInvalidSocket) ::close(static_cast<int>(socket));
}

}  // namespace brenvik::platform
