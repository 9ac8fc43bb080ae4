// The few socket calls the fake gateway makes, each on its system's own interface: the gateway
// plays the other end of the link, so it does not run on the library's platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenvik::test::peer {

using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// Around the gateway's lifetime; a no-op where the system needs no set-up.
void Startup();
void Cleanup();

// A socket bound to 127.0.0.1 that does not listen: every connect to its port is refused, and no
// other socket can take the port meanwhile. *port 0 asks for an ephemeral port and receives it.
// kNone on failure.
Handle BindLoopback(uint16_t* port);
// A listener on 127.0.0.1, the port as for BindLoopback. kNone on failure.
Handle ListenLoopback(uint16_t* port);
Handle Accept(Handle listener);
// Waits at most timeoutMs until one of the handles can be read; ready[i] tells which. False on
// a time-out or an error.
bool WaitReadable(const std::vector<Handle>& handles, std::vector<bool>& ready, int timeoutMs);
// One receive without blocking: the bytes read, 0 when the peer closed, -1 on an error.
long Receive(Handle handle, void* buffer, size_t length);
bool SendAll(Handle handle, const uint8_t* data, size_t length);
void Close(Handle handle);
// An abortive close: the peer sees a reset.
void Reset(Handle handle);

}  // namespace brenvik::test::peer
