// The test seam in front of every socket send, the same on every system: while an override is
// set, SocketSend goes to it instead of the platform's send.
#include <atomic>

#include "platform/socket.h"

namespace brenvik::platform {

namespace {
std::atomic<SendOverride> sendOverride{nullptr};
}  // namespace

void SetSendOverrideForTesting(SendOverride override) { sendOverride.store(override); }

long SocketSend(SocketHandle socket, const void* data, size_t length) {
    if (SendOverride override = sendOverride.load(std::memory_order_relaxed))
        return override(socket, data, length);
    return SocketSendDirect(socket, data, length);
}

}  // namespace brenvik::platform
