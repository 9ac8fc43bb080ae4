// The gateway connection. TCP delivers a byte stream, not packets: a send may take part of a
// packet, so a write loops until the whole count has moved, within a time limit, and a packet
// that cannot be written whole shuts the link down (half a packet on the wire would corrupt every
// later one).
#include "engine/link.h"

#include "engine/connection_number.h"
#include "engine/event_delivery.h"
#include "platform/clock.h"
#include "protocol/wire.h"

namespace brenvik {

using platform::Direction;
using platform::Readiness;

void Link::Configure(uint32_t address, uint16_t port) {
    address_ = address;
    port_ = port;
    SetLoggedIn(false);
    SetLoginAnswer(-1, false);
    startupConnected_ = false;
}

int Link::Slice(int64_t leftMs) const {
    return static_cast<int>(leftMs < timing_.stopPollMs ? leftMs : timing_.stopPollMs);
}

void Link::Raise(const LinkEvent& event) {
    if (hook_ == nullptr) return;
    // The hook reaches the application: a Close from it must not join the thread it runs on.
    const EventDelivery::CallbackScope inCallback;
    hook_(hookUser_, event);
}

int Link::Connect() {
    platform::SocketHandle socket = platform::SocketOpenTcp();
    {
        // A writer that checks the connection under sendLock sees the socket and its number
        // change together.
        platform::LockGuard hold(sendLock_);
        socket_.store(socket);
        connection_.store(NextConnectionNumber(), std::memory_order_release);
    }
    bool connected = false;
    if (socket != platform::kInvalidSocket) {
        switch (platform::SocketConnectStart(socket, address_, port_)) {
            case platform::ConnectStart::Connected:
                connected = true;
                break;
            case platform::ConnectStart::InProgress: {
                // Waited in slices so a client that is stopping does not sit out the whole time-out.
                const int64_t deadline = platform::MonotonicMs() + timing_.connectTimeoutMs;
                Readiness ready = Readiness::TimedOut;
                while (ready == Readiness::TimedOut && !Stopping()) {
                    const int64_t left = deadline - platform::MonotonicMs();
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
    CloseSocket();  // a socket that did not connect is of no use to anyone
    return -1;
}

long Link::SendTerminate() {
    uint8_t packet[wire::kHeaderSize];
    wire::WriteHeader(packet, wire::kHeaderSize, wire::kTerminate, sequence_.Next());
    return Write(packet, sizeof packet, false) == sizeof packet ? static_cast<long>(sizeof packet)
                                                                : platform::kSocketError;
}

long Link::SendPacket(const void* packet, size_t length) {
    return Write(packet, length, true) == length ? static_cast<long>(length) : platform::kSocketError;
}

size_t Link::SendGathered(const void* data, size_t length) { return Write(data, length, true); }

size_t Link::SendSessionOutput(uint64_t connection, const void* data, size_t length) {
    return connection == 0 ? 0 : Write(data, length, false, connection);
}

bool Link::WaitForLogin(int timeoutMs) {
    if (LoggedIn()) return true;
    // In slices: a loss that resets the event just after Close set it must not hold a stopping
    // sender for the whole wait.
    const int64_t deadline = platform::MonotonicMs() + timeoutMs;
    for (;;) {
        if (Stopping()) return false;
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0 || loggedInEvent_.Wait(Slice(left))) break;
    }
    return LoggedIn() && !Stopping();
}

size_t Link::Write(const void* data, size_t length, bool needsLogin, uint64_t connection) {
    platform::LockGuard hold(sendLock_);
    // Nothing but the login goes out on a connection whose login the gateway has not accepted:
    // a writer that waited here through a reconnect finds the new connection not logged in.
    if (needsLogin && !LoggedIn()) return 0;
    if (connection != 0 && connection != connection_.load(std::memory_order_relaxed)) return 0;
    // An invalid handle fails inside the send call like any other broken link.
    const platform::SocketHandle socket = socket_.load();
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    int64_t firstFull = 0;
    int64_t lastProgress = 0;
    while (sent < length) {
        const long n = platform::SocketSend(socket, bytes + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = 0;
            continue;
        }
        if (n != platform::kWouldBlock || Stopping()) break;
        // The gateway is not reading: wait for room, but not forever. The clock is read only
        // once the socket is full, so a write that goes through at once costs one call. A
        // gateway that takes a byte now and then restarts the stall time with each one, so the
        // whole write is bounded too: it would otherwise hold sendLock, and every link test and
        // answer behind it, for as long as the trickle lasts.
        const int64_t now = platform::MonotonicMs();
        if (firstFull == 0) firstFull = now;
        if (lastProgress == 0) lastProgress = now;
        const int64_t stallEnd = lastProgress + timing_.sendStallMs;
        const int64_t wholeEnd = firstFull + 2 * static_cast<int64_t>(timing_.sendStallMs);
        const int64_t left = (stallEnd < wholeEnd ? stallEnd : wholeEnd) - now;
        if (left <= 0) break;
        if (platform::SocketWait(socket, Direction::Write, Slice(left)) == Readiness::Failed) break;
    }
    if (sent == length) return length;
    shutdownReason_.store(static_cast<uint8_t>(LinkLossReason::WriteFailed), std::memory_order_relaxed);
    // The link is unusable now (part of a packet may be on the wire); the receiver finds it
    // broken and rebuilds it.
    if (socket != platform::kInvalidSocket) platform::SocketShutdown(socket);
    return sent;
}

void Link::ShutDown() {
    platform::LockGuard hold(sendLock_);
    platform::SocketShutdown(socket_.load());
}

void Link::CloseSocket() {
    // Under sendLock: a sender that read the old handle has finished with it, and none can pick
    // up a descriptor number that the process reuses for something else.
    platform::LockGuard hold(sendLock_);
    platform::SocketClose(socket_.exchange(platform::kInvalidSocket));
}

void Link::ShutDownFor(LinkLossReason reason) {
    shutdownReason_.store(static_cast<uint8_t>(reason), std::memory_order_relaxed);
    ShutDown();
}

void Link::SetLoggedIn(bool loggedIn) {
    loggedIn_.store(loggedIn, std::memory_order_release);
    if (loggedIn) {
        loggedInEvent_.Set();
    } else {
        loggedInEvent_.Reset();
    }
}

}  // namespace brenvik
