// The link to the gateway: the socket and sendLock, connecting, logging in and out, writes of
// whole packets, exact reads, whether the link is logged in, and the pacing of reconnects.
//
// sendLock is held around every write and around a reconnect's connect and CMPP_CONNECT, so no
// writer uses a descriptor the process has reused. Nothing else is taken inside it. Nothing but
// the login (and, at close, CMPP_TERMINATE) goes out on a connection until the gateway has
// accepted its login: every other write checks the login state under sendLock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/link_counters.h"
#include "engine/link_events.h"
#include "engine/session/session_login.h"
#include "engine/timing.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "protocol/protocol_version.h"
#include "protocol/sequence_counter.h"

namespace brenvik {

// How a read of an exact byte count ended.
enum class IoResult { Complete, Closed, Failed, TimedOut, Stopped };

class Link {
public:
    Link(const Timing& timing, const std::atomic<bool>& stopFlag, platform::ManualResetEvent& stopEvent,
         SequenceCounter& sequence, LinkCounters& counters)
        : timing_(timing), stopFlag_(stopFlag), stopEvent_(stopEvent), sequence_(sequence), counters_(counters) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The account and the gateway, before the first connect. The texts are NUL-terminated within
    // their buffers (11 and 19 characters).
    void Configure(const char (&sourceAddr)[12], const char (&sharedSecret)[20], uint32_t address, uint16_t port,
                   ProtocolVersion version);
    ProtocolVersion Version() const { return version_; }
    // The observer of link events (none: nothing is raised). Set before the first connect.
    void Observe(LinkEventHook hook, void* user) {
        hook_ = hook;
        hookUser_ = user;
    }
    // The secret was kept only for logging in again.
    void ForgetSecret();
    const char* SharedSecret() const { return sharedSecret_; }

    // A new connection at start-up: 0, or -1 with no socket.
    int Connect();
    // CMPP_Startup's login on the connection just made: the gateway's Status, or -1 when no whole
    // CMPP_CONNECT_RESP came within the login time (the connection is then shut down for the
    // receiver to rebuild) or it came in the other version's shape.
    int32_t Login();
    // The receiver's repair: a new connection, its CMPP_CONNECT and the answer to it, read within
    // the login time. The bytes sent when the login was accepted, or -1 (a refused one or one
    // answered in the other version's shape leaves no connection; one not answered in time is
    // shut down, and the receiver rebuilds it).
    long Relogin();
    long SendTerminate();

    // The whole packet under sendLock: length, or -1 (the link is then shut down, unless it was
    // not logged in: then nothing was written).
    long SendPacket(const void* packet, size_t length);
    // The number of the connection now in use (NextConnectionNumber), changed under sendLock
    // with each new connection; 0 before the first.
    uint64_t Connection() const { return connection_.load(std::memory_order_acquire); }
    // Several whole packets laid end to end, in one write under sendLock: the bytes the socket
    // accepted, all of them or, when the link failed or stalled, fewer (the link is then shut
    // down); 0 with the link left as it is when it is not logged in. A write stalls when the
    // socket takes nothing for sendStallMs, or when it is not done 2 * sendStallMs after the
    // socket first filled, however it trickles.
    size_t SendGathered(const void* bytes, size_t length);
    // The same, only while connection is still the link's current one (see Connection): bytes
    // queued for a connection since replaced are not written on its successor.
    size_t SendGatheredOn(uint64_t connection, const void* bytes, size_t length);
    // True once the link is logged in, at once or within timeoutMs; false while it is not, and
    // once the client is stopping.
    bool WaitForLogin(int timeoutMs);
    // At stop: waiters for the login return now.
    void WakeLoginWaiters() { loggedInEvent_.Set(); }
    // Exactly wanted bytes within timeoutMs; *received (when given) tells how many came.
    IoResult ReceiveBytes(void* buffer, size_t wanted, int timeoutMs, size_t* received = nullptr);
    platform::SocketHandle Socket() const { return socket_.load(); }
    // Wakes a writer blocked on the socket; the receiver then finds the link broken.
    void ShutDown();
    void CloseSocket();

    // --- Login state and reconnect pacing (the receiver's, read by anyone) -------------------
    bool LoggedIn() const { return loggedIn_.load(std::memory_order_acquire); }
    bool StartupConnected() const { return startupConnected_; }
    // The Status of the last login answer as sent (a byte on 2.0, up to 4 bytes on 3.0), or -1
    // when none came.
    int64_t LastLoginStatus() const { return lastLoginStatus_.load(std::memory_order_relaxed); }
    // The last login answer came in the other version's shape (LastLoginStatus is its Status,
    // read in that shape).
    bool AnsweredInOtherVersion() const { return otherVersion_.load(std::memory_order_relaxed); }
    // A CMPP_CONNECT_RESP on the link, its Status as sent: 0 logs it in, anything else refuses it.
    // count: false for one the link session has counted already.
    void LoginAnswered(uint32_t status, bool count = true);
    // Why the link shut itself down since the last look (a failed write, a login answer of the
    // wrong shape), or None: the loss the receiver then sees is that one.
    bool ShutDownPending() const { return shutdownReason_.load(std::memory_order_relaxed) != 0; }
    LinkLossReason TakeShutdownReason() {
        return static_cast<LinkLossReason>(shutdownReason_.exchange(0, std::memory_order_relaxed));
    }
    // An answer to a submission or a link test: the link did real work.
    void Worked() { worked_.store(true, std::memory_order_relaxed); }
    // Link tests sent and not answered since the last answer (the keep-alive's and receiver's).
    int LinkTestSent() { return unansweredTests_.fetch_add(1, std::memory_order_relaxed) + 1; }
    void LinkTestAnswered() { unansweredTests_.store(0, std::memory_order_relaxed); }
    // The keep-alive's verdict on a link whose tests go unanswered: rebuilt by the receiver.
    void GiveUpUnanswered() { ShutDownFor(LinkLossReason::LinkTestsUnanswered); }
    // The link is gone: how long to wait before the next attempt. At once after a link that did
    // real work (an answer, or logged in for linkProvenMs); otherwise the back-off, 1 s doubling
    // to 30 s, so a gateway that accepts and drops at once is not flooded with logins.
    int Lost(LinkLossReason reason);

private:
    enum class LoginOutcome { None, Accepted, Refused, OtherVersion };

    bool Stopping() const { return stopFlag_.load(std::memory_order_acquire); }
    // The CMPP_CONNECT_RESP on a connection just made, read whole within the login time.
    LoginOutcome ReadLoginAnswer();
    void AnsweredInOtherShape(uint32_t status);
    // Under sendLock; needsLogin: written only on a logged-in link; connection other than 0:
    // written only while it is the current connection.
    size_t Write(const void* data, size_t length, bool needsLogin, uint64_t connection = 0);
    // One wait of at most stopPollMs, so a wait of any length still notices a stop promptly.
    int Slice(int64_t leftMs) const;
    void BuildLogin(uint8_t (&packet)[39]);
    void Raise(LinkEventKind state, LinkLossReason reason = LinkLossReason::None, int32_t status = -1, int32_t delayMs = 0);
    int ConnectLocked();
    void ShutDownFor(LinkLossReason reason);

    const Timing& timing_;
    const std::atomic<bool>& stopFlag_;
    platform::ManualResetEvent& stopEvent_;
    SequenceCounter& sequence_;
    LinkCounters& counters_;
    LinkEventHook hook_ = nullptr;
    void* hookUser_ = nullptr;

    char sourceAddr_[12] = {};
    char sharedSecret_[20] = {};
    uint32_t address_ = 0;
    uint16_t port_ = 0;
    ProtocolVersion version_ = ProtocolVersion::V20;

    std::atomic<platform::SocketHandle> socket_{platform::kInvalidSocket};
    std::atomic<uint64_t> connection_{0};
    platform::Lock sendLock_;

    std::atomic<bool> loggedIn_{false};
    platform::ManualResetEvent loggedInEvent_{false};  // set while logged in, and at stop
    std::atomic<bool> otherVersion_{false};
    std::atomic<bool> worked_{false};
    std::atomic<uint8_t> shutdownReason_{0};  // a LinkLossReason
    std::atomic<int> unansweredTests_{0};
    std::atomic<int64_t> lastLoginStatus_{-1};
    ReconnectPacing pacing_;  // the receiver's (and Startup's, before the receiver starts)
    bool startupConnected_ = false;
};

}  // namespace brenvik
