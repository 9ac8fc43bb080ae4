// Sockets as the library needs them: one IPv4 TCP stream, non-blocking, waited on with time-outs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvik::platform {

using SocketHandle = intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Result of SocketSend / SocketReceive when the call would have to block.
inline constexpr long kWouldBlock = -2;
inline constexpr long kSocketError = -1;

enum class Direction { Read, Write };
enum class Readiness { Ready, TimedOut, Failed };
enum class ConnectStart { Connected, InProgress, Failed };

// Once per process before any other call; a no-op where the platform needs no set-up.
// True when the sockets layer started; only then is it cleaned up again.
bool SocketLayerStartup();
void SocketLayerCleanup();
// The sockets layer held for a scope (name resolution before a client has started it).
class SocketLayerScope {
public:
    SocketLayerScope() : started_(SocketLayerStartup()) {}
    ~SocketLayerScope() {
        if (started_) SocketLayerCleanup();
    }
    SocketLayerScope(const SocketLayerScope&) = delete;
    SocketLayerScope& operator=(const SocketLayerScope&) = delete;

private:
    bool started_;
};

// Strict dotted-decimal IPv4 ("10.0.0.1"); no name lookup. The address is in host order.
bool ParseIpv4(const char* text, uint32_t* address);

// A new non-blocking TCP socket that child processes do not inherit, or kInvalidSocket.
SocketHandle SocketOpenTcp();
ConnectStart SocketConnectStart(SocketHandle socket, uint32_t address, uint16_t port);
// After an InProgress connect became writable: 0 when connected, else the platform error.
int SocketConnectError(SocketHandle socket);

// Waits until the socket can be read (data, end of stream or an error pending) or written.
Readiness SocketWait(SocketHandle socket, Direction direction, int timeoutMs);

// One send / receive call. Send never raises a signal for a broken connection.
// Results: bytes transferred; 0 from a receive when the peer closed; kSocketError; kWouldBlock.
long SocketSend(SocketHandle socket, const void* data, size_t length);
long SocketReceive(SocketHandle socket, void* buffer, size_t length);

// Test seam for failures real sockets cannot be made to produce on demand: while set, every
// SocketSend call goes to the override instead (which may count, fail, or forward the call).
using SendOverride = long (*)(SocketHandle socket, const void* data, size_t length);
void SetSendOverrideForTesting(SendOverride override);
long SocketSendDirect(SocketHandle socket, const void* data, size_t length);
// Test seam for an interleaving real sockets leave to the scheduler: while set, the hook runs
// on the connecting thread once an attempt has begun (the peer may already have accepted it)
// and before SocketConnectStart returns. It may hold that thread there; it never changes the result.
using ConnectHook = void (*)(ConnectStart start);
void SetConnectHookForTesting(ConnectHook hook);
ConnectStart SocketConnectStartDirect(SocketHandle socket, uint32_t address, uint16_t port);

// Ends both directions at once; a thread blocked on the socket wakes up. The handle stays valid.
void SocketShutdown(SocketHandle socket);
void SocketClose(SocketHandle socket);

}  // namespace brenvik::platform
