// The test seams in front of socket calls, the same on every system: while an override is set,
// SocketSend goes to it instead of the platform's send; while a connect hook is set, it runs
// after each connection attempt has begun.
#include <atomic>

#include "platform/socket.h"

namespace brenvik::platform {

namespace {
std::atomic<SendOverride> sendOverride{nullptr};
std::atomic<ConnectHook> connectHook{nullptr};
}  // namespace

void SetSendOverrideForTesting(SendOverride override) { sendOverride.store(override); }

void SetConnectHookForTesting(ConnectHook hook) { connectHook.store(hook); }

long SocketSend(SocketHandle socket, const void* data, size_t length) {
    if (SendOverride override = sendOverride.load(std::memory_order_relaxed))
        return override(socket, data, length);
    return SocketSendDirect(socket, data, length);
}

ConnectStart SocketConnectStart(SocketHandle socket, uint32_t address, uint16_t port) {
    const ConnectStart start = SocketConnectStartDirect(socket, address, port);
    if (ConnectHook hook = connectHook.load(std::memory_order_relaxed)) hook(start);
    return start;
}

}  // namespace brenvik::platform
