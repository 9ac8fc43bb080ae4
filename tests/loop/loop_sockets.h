// Loopback sockets for the loop's tests: a library socket (non-blocking, the platform layer's)
// connected to a test peer (the fake gateway's plain sockets).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/socket.h"
#include "support/peer_socket.h"

namespace brenvik::test {

struct LoopbackLink {
    platform::SocketHandle local = platform::kInvalidSocket;
    peer::Handle remote = peer::kNone;
    LoopbackLink() = default;
    LoopbackLink(const LoopbackLink&) = delete;
    LoopbackLink& operator=(const LoopbackLink&) = delete;
    ~LoopbackLink() {
        platform::SocketClose(local);
        if (remote != peer::kNone) peer::Close(remote);
    }
};

// Connects link.local to a new listener on an ephemeral port and accepts it as link.remote.
// The connect may still be completing on the local side when this returns.
bool ConnectLoopback(LoopbackLink& link);

// A port on 127.0.0.1 that refuses connects while the returned handle is held.
peer::Handle RefusingPort(uint16_t* port);

// Reads what the peer side has, for up to timeoutMs, until `want` bytes came or the stream
// ended. Appends to out; false on a time-out.
bool PeerReceive(peer::Handle remote, size_t want, std::vector<uint8_t>& out, int timeoutMs = 10000);

// Byte i of a test stream: a pattern that shows a lost, doubled or reordered piece.
inline uint8_t StreamByte(size_t i) { return static_cast<uint8_t>((i * 131 + i / 251) & 0xFF); }

}  // namespace brenvik::test
