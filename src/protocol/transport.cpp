// The gateway connection: opening it, writing whole packets, and reading exact byte counts.
// TCP delivers a byte stream, not packets: a send may take part of a packet and a receive may
// return part of one, so both sides loop until the whole count has moved, within a time limit,
// and a packet that cannot be written whole shuts the link down (half a packet on the wire
// would corrupt every later one).
#include "client/cmpp_client.h"
#include "platform/clock.h"

namespace brenvik {

using platform::Direction;
using platform::Readiness;

// One wait of at most stopPollMs, so a wait of any length still notices a stop promptly.
int CmppClient::Slice(int64_t leftMs) const {
    return static_cast<int>(leftMs < timing_.stopPollMs ? leftMs : timing_.stopPollMs);
}

int CmppClient::ConnectGateway() {
    platform::SocketHandle socket = platform::SocketOpenTcp();
    gatewaySocket.store(socket);
    uint32_t address = 0;
    bool connected = false;
    if (socket != platform::kInvalidSocket && platform::ParseIpv4(gatewayAddress, &address)) {
        switch (platform::SocketConnectStart(socket, address, static_cast<uint16_t>(gatewayPort))) {
            case platform::ConnectStart::Connected:
                connected = true;
                break;
            case platform::ConnectStart::InProgress: {
                // Wait in slices so a client that is stopping does not sit out the whole time-out.
                int64_t deadline = platform::MonotonicMs() + timing_.connectTimeoutMs;
                Readiness ready = Readiness::TimedOut;
                while (ready == Readiness::TimedOut && !Stopping()) {
                    int64_t left = deadline - platform::MonotonicMs();
                    if (left <= 0) break;
                    ready = platform::SocketWait(socket, Direction::Write, Slice(left));
                }
                connected = ready == Readiness::Ready && platform::SocketConnectError(socket) == 0;
                break;
            }
            case platform::ConnectStart::Failed:
                break;
        }
    }
    if (connected) return 0;
    // A socket that did not connect is of no use to anyone: close it here.
    CloseGatewaySocket();
    return -1;
}

long CmppClient::SendPacket(const void* packet, size_t length) {
    return SendGathered(packet, length) == length ? static_cast<long>(length) : platform::kSocketError;
}

size_t CmppClient::SendGathered(const void* data, size_t length) {
    platform::LockGuard hold(sendLock);
    // An invalid handle fails inside the send call like any other broken link.
    platform::SocketHandle socket = gatewaySocket.load();
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    int64_t lastProgress = 0;
    while (sent < length) {
        long n = platform::SocketSend(socket, bytes + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = 0;
            continue;
        }
        if (n != platform::kWouldBlock || Stopping()) break;
        // The gateway is not reading: wait for room, but not forever. The clock is read only
        // once the socket is full, so a write that goes through at once costs one call.
        if (lastProgress == 0) lastProgress = platform::MonotonicMs();
        int64_t left = lastProgress + timing_.sendStallMs - platform::MonotonicMs();
        if (left <= 0) break;
        if (platform::SocketWait(socket, Direction::Write, Slice(left)) == Readiness::Failed) {
            break;
        }
    }
    if (sent == length) return length;
    // The link is unusable now (part of a packet may be on the wire); the receiver finds it
    // broken and rebuilds it.
    if (socket != platform::kInvalidSocket) platform::SocketShutdown(socket);
    return sent;
}

IoResult CmppClient::ReceiveBytes(void* buffer, size_t wanted, int timeoutMs) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t received = 0;
    int64_t deadline = platform::MonotonicMs() + timeoutMs;
    while (received < wanted) {
        if (Stopping()) return IoResult::Stopped;
        platform::SocketHandle socket = gatewaySocket.load();
        long n = platform::SocketReceive(socket, bytes + received, wanted - received);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return IoResult::Closed;
        if (n != platform::kWouldBlock) return IoResult::Failed;
        int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) return IoResult::TimedOut;
        Readiness ready = platform::SocketWait(socket, Direction::Read, Slice(left));
        if (ready == Readiness::Failed) return IoResult::Failed;
    }
    return IoResult::Complete;
}

void CmppClient::CloseGatewaySocket() {
    // Under sendLock: a sender that read the old handle has finished with it, and none can pick
    // up a descriptor number that the process reuses for something else.
    platform::LockGuard hold(sendLock);
    platform::SocketClose(gatewaySocket.exchange(platform::kInvalidSocket));
}

}  // namespace brenvik
