// The fake gateway's sockets on Windows sockets 2: select for waits (its sets are lists of
// handles); receives only follow a readiness report, so blocking sockets never block there.
#include <winsock2.h>  // brings in windows.h after itself, as Winsock 2 requires

#include "support/peer_socket.h"

namespace brenvik::test::peer {

namespace {
SOCKET Native(Handle handle) { return static_cast<SOCKET>(handle); }
}  // namespace

void Startup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

void Cleanup() { WSACleanup(); }

namespace {

// SO_REUSEADDR only for a listener; on Windows it would even let another socket take the port
// of one that only holds it.
Handle BindTo(uint16_t* port, bool reuse) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNone;
    BOOL one = TRUE;
    if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(s);
        return kNone;
    }
    *port = ntohs(address.sin_port);
    return static_cast<Handle>(s);
}

}  // namespace

Handle BindLoopback(uint16_t* port) { return BindTo(port, false); }

Handle ListenLoopback(uint16_t* port) {
    Handle s = BindTo(port, true);
    if (s != kNone && ::listen(Native(s), 16) != 0) {
        closesocket(Native(s));
        return kNone;
    }
    return s;
}

Handle Accept(Handle listener) {
    SOCKET s = ::accept(Native(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? kNone : static_cast<Handle>(s);
}

bool WaitReadable(const std::vector<Handle>& handles, std::vector<bool>& ready, int timeoutMs) {
    ready.assign(handles.size(), false);
    fd_set readable;
    FD_ZERO(&readable);
    for (Handle h : handles) FD_SET(Native(h), &readable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) return false;
    for (size_t i = 0; i < handles.size(); ++i) ready[i] = FD_ISSET(Native(handles[i]), &readable) != 0;
    return true;
}

long Receive(Handle handle, void* buffer, size_t length) {
    int n = ::recv(Native(handle), static_cast<char*>(buffer), static_cast<int>(length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool SendAll(Handle handle, const uint8_t* data, size_t length) {
    while (length > 0) {
        int n = ::send(Native(handle), reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void Close(Handle handle) { closesocket(Native(handle)); }

void Reset(Handle handle) {
    linger abortive{1, 0};
    setsockopt(Native(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
    closesocket(Native(handle));
}

}  // namespace brenvik::test::peer
