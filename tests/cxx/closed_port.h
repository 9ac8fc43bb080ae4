// A loopback port where every connect is refused: held by a bound socket that never listens, so
// no other test can take it meanwhile.
#pragma once

#include <cstdint>

#include "support/peer_socket.h"

namespace brenvik::test {

class ClosedPort {
public:
    ClosedPort() {
        peer::Startup();
        handle_ = peer::BindLoopback(&port_);
        if (handle_ == peer::kNone) port_ = 0;
    }
    ~ClosedPort() {
        if (handle_ != peer::kNone) peer::Close(handle_);
        peer::Cleanup();
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }  // 0 when none could be had

private:
    peer::Handle handle_ = peer::kNone;
    uint16_t port_ = 0;
};

}  // namespace brenvik::test
