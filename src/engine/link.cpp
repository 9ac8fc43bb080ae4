// The gateway connection. TCP delivers a byte stream, not packets: a send may take part of a
// packet and a receive may return part of one, so both sides loop until the whole count has
// moved, within a time limit, and a packet that cannot be written whole shuts the link down
// (half a packet on the wire would corrupt every later one).
#include "engine/link.h"

#include <cstring>

#include "engine/connection_number.h"
#include "engine/event_delivery.h"
#include "engine/session/session_login.h"
#include "platform/clock.h"
#include "protocol/packet_codec.h"
#include "protocol/secure_zero.h"
#include "protocol/wire.h"

namespace brenvik {

using platform::Direction;
using platform::Readiness;

void Link::Configure(const char (&sourceAddr)[12], const char (&sharedSecret)[20], uint32_t address, uint16_t port,
                     ProtocolVersion version) {
    version_ = version;
    std::memcpy(sourceAddr_, sourceAddr, sizeof sourceAddr_);
    std::memcpy(sharedSecret_, sharedSecret, sizeof sharedSecret_);
    address_ = address;
    port_ = port;
    loggedIn_.store(false);
    loggedInEvent_.Reset();
    otherVersion_.store(false);
    worked_.store(false);
    pacing_.Configure(SessionTimingFrom(timing_));
}

void Link::ForgetSecret() { SecureZero(sharedSecret_, sizeof sharedSecret_); }

int Link::Slice(int64_t leftMs) const {
    return static_cast<int>(leftMs < timing_.stopPollMs ? leftMs : timing_.stopPollMs);
}

void Link::Raise(LinkEventKind state, LinkLossReason reason, int32_t status, int32_t delayMs) {
    if (hook_ == nullptr) return;
    // The hook reaches the application: a Close from it must not join the thread it runs on.
    const EventDelivery::CallbackScope inCallback;
    hook_(hookUser_, LinkEvent{state, reason, status, delayMs});
}

int Link::Connect() {
    Raise(LinkEventKind::Connecting);
    const int result = ConnectLocked();
    if (result != 0) Raise(LinkEventKind::Lost, LinkLossReason::ConnectFailed);
    return result;
}

int Link::ConnectLocked() {
    platform::SocketHandle socket = platform::SocketOpenTcp();
    {
        // A writer that checks the connection under sendLock sees the socket and its number
        // change together (re-entrant: Relogin holds the lock already).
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

void Link::BuildLogin(uint8_t (&packet)[39]) {
    const platform::LocalTime now = platform::LocalNow();
    BuildLoginPacket(version_, sourceAddr_, sharedSecret_,
                     CalendarTime{now.month, now.day, now.hour, now.minute, now.second}, sequence_.Next(),
                     packet);
}

int32_t Link::Login() {
    startupConnected_ = socket_.load() != platform::kInvalidSocket;
    uint8_t packet[wire::kConnectLength];
    BuildLogin(packet);
    if (Write(packet, sizeof packet, false) != sizeof packet) {
        CloseSocket();
        return -1;
    }
    const LoginOutcome answer = ReadLoginAnswer();
    if (answer == LoginOutcome::None || answer == LoginOutcome::OtherVersion) return -1;
    // The exported interface has always read the 2.0 Status byte as a signed number.
    const auto status = static_cast<uint32_t>(lastLoginStatus_.load(std::memory_order_relaxed));
    if (version_ == ProtocolVersion::V20) return static_cast<int8_t>(status);
    return static_cast<int32_t>(status & 0x7FFFFFFF);
}

Link::LoginOutcome Link::ReadLoginAnswer() {
    // Cut by its Total_Length, so an answer in the other version's shape (33 bytes to a 2.0
    // login, 30 to a 3.0 one) is read whole and recognised as such instead of being waited out.
    const bool v30 = version_ == ProtocolVersion::V30;
    const size_t own = v30 ? wire::kConnectRespLength30 : wire::kConnectRespLength;
    const size_t other = v30 ? wire::kConnectRespLength : wire::kConnectRespLength30;
    uint8_t answer[wire::kConnectRespLength30] = {};
    const int64_t deadline = platform::MonotonicMs() + timing_.loginAnswerMs;
    size_t received = 0;
    IoResult io = ReceiveBytes(answer, wire::kHeaderSize, timing_.loginAnswerMs, &received);
    if (io == IoResult::Complete) {
        const uint32_t total = wire::ReadU32(answer);
        if (wire::ReadU32(answer + wire::kCommandIdOffset) != wire::kConnectResp ||
            (total != own && total != other)) {
            ShutDownFor(LinkLossReason::ProtocolError);  // rebuilt by the receiver at its pace
            return LoginOutcome::None;
        }
        const int64_t left = deadline - platform::MonotonicMs();
        size_t body = 0;
        io = ReceiveBytes(answer + wire::kHeaderSize, total - wire::kHeaderSize,
                          left > 0 ? static_cast<int>(left) : 0, &body);
        received += body;
        if (io == IoResult::Complete) {
            const LoginAnswer read = brenvik::ReadLoginAnswer(version_, answer, total);
            switch (read.kind) {
                case LoginAnswer::Kind::Malformed:
                    ShutDownFor(LinkLossReason::ProtocolError);
                    return LoginOutcome::None;
                case LoginAnswer::Kind::OtherVersion:
                    AnsweredInOtherShape(read.status);
                    return LoginOutcome::OtherVersion;
                case LoginAnswer::Kind::Accepted:
                case LoginAnswer::Kind::Refused:
                    break;
            }
            otherVersion_.store(false, std::memory_order_relaxed);
            LoginAnswered(read.status);
            return read.status == 0 ? LoginOutcome::Accepted : LoginOutcome::Refused;
        }
    }
    if (io == IoResult::Failed) {
        CloseSocket();
    } else if (received > 0) {
        // Part of an answer and no more: whatever follows is out of step with the packets.
        ShutDownFor(LinkLossReason::ProtocolError);
    } else if (io == IoResult::TimedOut) {
        // Nothing may go out on the connection before its login is answered, so one that is
        // not answered in time would sit idle for good: rebuilt by the receiver at its pace.
        ShutDownFor(LinkLossReason::LoginUnanswered);
    }
    return LoginOutcome::None;
}

void Link::AnsweredInOtherShape(uint32_t status) {
    // The gateway speaks the other version: no login, whatever the Status says. Said as such, and
    // the connection closed; the receiver tries again at the back-off pace, as after a refusal.
    lastLoginStatus_.store(status, std::memory_order_relaxed);
    otherVersion_.store(true, std::memory_order_relaxed);
    loggedIn_.store(false, std::memory_order_release);
    loggedInEvent_.Reset();
    LinkCounters::Add(counters_.loginsRefused);
    CloseSocket();
    Raise(LinkEventKind::Lost, LinkLossReason::OtherVersion, static_cast<int32_t>(status & 0x7FFFFFFF));
}

void Link::ShutDownFor(LinkLossReason reason) {
    shutdownReason_.store(static_cast<uint8_t>(reason), std::memory_order_relaxed);
    ShutDown();
}

long Link::Relogin() {
    uint8_t packet[wire::kConnectLength];
    BuildLogin(packet);
    LinkCounters::Add(counters_.reconnects);
    Raise(LinkEventKind::Connecting);
    LinkLossReason failure = LinkLossReason::None;
    {
        // Held from the connect to the CMPP_CONNECT, so a writer that waited for sendLock finds
        // the new connection not logged in and writes nothing on it.
        platform::LockGuard hold(sendLock_);
        if (ConnectLocked() != 0) {
            failure = LinkLossReason::ConnectFailed;
        } else if (Write(packet, sizeof packet, false) != sizeof packet) {
            CloseSocket();
            failure = LinkLossReason::WriteFailed;
        }
    }
    shutdownReason_.store(0, std::memory_order_relaxed);
    unansweredTests_.store(0, std::memory_order_relaxed);
    if (failure != LinkLossReason::None) {
        Raise(LinkEventKind::Lost, failure);  // outside sendLock, like every event
        return platform::kSocketError;
    }
    // The answer is read here, before anything else may go out: the sender and the keep-alive
    // wait for the login, and the receiver's owed CMPP_DELIVER_RESP follows only once it is in.
    switch (ReadLoginAnswer()) {
        case LoginOutcome::Accepted:
            return static_cast<long>(sizeof packet);
        case LoginOutcome::Refused:
            CloseSocket();  // a refused link is no use: rebuilt at the back-off pace
            Raise(LinkEventKind::Lost, LinkLossReason::LoginRefused);
            return platform::kSocketError;
        default:
            return platform::kSocketError;
    }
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

size_t Link::SendGatheredOn(uint64_t connection, const void* data, size_t length) {
    return connection == 0 ? 0 : Write(data, length, true, connection);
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

IoResult Link::ReceiveBytes(void* buffer, size_t wanted, int timeoutMs, size_t* receivedOut) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t scratch = 0;
    size_t& received = receivedOut != nullptr ? *receivedOut : scratch;
    received = 0;
    const int64_t deadline = platform::MonotonicMs() + timeoutMs;
    while (received < wanted) {
        if (Stopping()) return IoResult::Stopped;
        const platform::SocketHandle socket = socket_.load();
        const long n = platform::SocketReceive(socket, bytes + received, wanted - received);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return IoResult::Closed;
        if (n != platform::kWouldBlock) return IoResult::Failed;
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) return IoResult::TimedOut;
        if (platform::SocketWait(socket, Direction::Read, Slice(left)) == Readiness::Failed) return IoResult::Failed;
    }
    return IoResult::Complete;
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

void Link::LoginAnswered(uint32_t status, bool count) {
    lastLoginStatus_.store(status, std::memory_order_relaxed);
    if (status == 0) {
        pacing_.LoggedIn(platform::MonotonicMs());
        loggedIn_.store(true, std::memory_order_release);
        loggedInEvent_.Set();
        if (count) LinkCounters::Add(counters_.logins);
        Raise(LinkEventKind::LoggedIn, LinkLossReason::None, 0);
    } else {
        loggedIn_.store(false, std::memory_order_release);
        loggedInEvent_.Reset();
        if (count) LinkCounters::Add(counters_.loginsRefused);
        Raise(LinkEventKind::Refused, LinkLossReason::None, static_cast<int32_t>(status & 0x7FFFFFFF));
    }
}

int Link::Lost(LinkLossReason reason) {
    const bool wasLoggedIn = loggedIn_.exchange(false, std::memory_order_acq_rel);
    loggedInEvent_.Reset();
    if (reason != LinkLossReason::None) Raise(LinkEventKind::Lost, reason);
    if (worked_.exchange(false, std::memory_order_relaxed)) pacing_.Worked();
    // A login refused since it was accepted no longer proves the link by its age.
    if (!wasLoggedIn) pacing_.LoggedOut();
    const int delay = static_cast<int>(pacing_.Lost(platform::MonotonicMs()));
    Raise(LinkEventKind::ReconnectScheduled, LinkLossReason::None, -1, delay);
    return delay;
}

}  // namespace brenvik
