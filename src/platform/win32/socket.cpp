// Windows sockets 2. Every wait is a select: on Windows its descriptor sets are lists of handles,
// not bitmaps indexed by descriptor number, so they hold any socket safely; and unlike WSAPoll,
// select reports a refused non-blocking connect on every Windows version (in the except set).
#include "platform/socket.h"

#include <winsock2.h>  // brings in windows.h after itself, as Winsock 2 requires

namespace brenvik::platform {

namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

int Clamp(size_t length) { return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length); }

}  // namespace

// Windows counts start-ups: each one here is matched by one clean-up.
bool SocketLayerStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void SocketLayerCleanup() { WSACleanup(); }

// Four decimal numbers of 0 to 255 without leading zeros, separated by single dots: the strict
// form, so that the same text is accepted or refused on every system (inet_addr would also take
// "10.1", octal and hexadecimal numbers).
bool ParseIpv4(const char* text, uint32_t* address) {
    if (text == nullptr) return false;
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        if (*text == '0' && text[1] >= '0' && text[1] <= '9') return false;
        uint32_t number = 0;
        for (int digits = 0; *text >= '0' && *text <= '9'; ++digits, ++text) {
            if (digits == 3) return false;
            number = number * 10 + static_cast<uint32_t>(*text - '0');
        }
        if (number > 255) return false;
        value = value << 8 | number;
    }
    if (*text != '\0') return false;
    *address = value;
    return true;
}

SocketHandle SocketOpenTcp() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // Child processes do not inherit the link; the library's sends and receives never block.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return kInvalidSocket;
    }
    // Packets are written whole and small; waiting to coalesce them only adds latency.
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<SocketHandle>(s);
}

ConnectStart SocketConnectStartDirect(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    if (::connect(Native(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return ConnectStart::Connected;
    return WouldBlock() ? ConnectStart::InProgress : ConnectStart::Failed;
}

int SocketConnectError(SocketHandle socket) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return WSAGetLastError();
    return error;
}

Readiness SocketWait(SocketHandle socket, Direction direction, int timeoutMs) {
    if (socket == kInvalidSocket) return Readiness::Failed;
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(Native(socket), &wanted);
    FD_SET(Native(socket), &failed);
    if (timeoutMs < 0) timeoutMs = 0;
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // The first argument is ignored on Windows.
    int rc = direction == Direction::Read ? ::select(0, &wanted, nullptr, &failed, &limit)
                                          : ::select(0, nullptr, &wanted, &failed, &limit);
    if (rc == SOCKET_ERROR) return Readiness::Failed;
    // A failed connect shows in the except set; the following call reports it.
    return rc == 0 ? Readiness::TimedOut : Readiness::Ready;
}

// Windows raises no signal for a broken connection, so send needs no flag for it.
long SocketSendDirect(SocketHandle socket, const void* data, size_t length) {
    if (socket == kInvalidSocket) return kSocketError;
    int rc = ::send(Native(socket), static_cast<const char*>(data), Clamp(length), 0);
    if (rc != SOCKET_ERROR) return rc;
    return WouldBlock() ? kWouldBlock : kSocketError;
}

long SocketReceive(SocketHandle socket, void* buffer, size_t length) {
    if (socket == kInvalidSocket) return kSocketError;
    int rc = ::recv(Native(socket), static_cast<char*>(buffer), Clamp(length), 0);
    if (rc != SOCKET_ERROR) return rc;
    return WouldBlock() ? kWouldBlock : kSocketError;
}

void SocketShutdown(SocketHandle socket) {
    if (socket != kInvalidSocket) ::shutdown(Native(socket), SD_BOTH);
}

void SocketClose(SocketHandle socket) {
    if (socket != kInvalidSocket) ::closesocket(Native(socket));
}

}  // namespace brenvik::platform
