// The link to the gateway: the socket and sendLock, connecting, writes of whole packets, and the
// login state as the link session last told it (the receiver mirrors it here for the sender and
// the keep-alive, which do not call the session).
//
// sendLock is held around every write and around a connect's change of socket, so no writer
// uses a descriptor the process has reused. Nothing else is taken inside it. Nothing but what
// the link session queues (its login first) goes out on a connection until the gateway has
// accepted its login: every other write checks the login state under sendLock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/link_counters.h"
#include "engine/link_events.h"
#include "engine/timing.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "protocol/sequence_counter.h"

namespace brenvik {

class Link {
public:
    Link(const Timing& timing, const std::atomic<bool>& stopFlag, SequenceCounter& sequence)
        : timing_(timing), stopFlag_(stopFlag), sequence_(sequence) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The gateway, before the first connect.
    void Configure(uint32_t address, uint16_t port);
    // The observer of link events (none: nothing is raised). Set before the first connect.
    void Observe(LinkEventHook hook, void* user) {
        hook_ = hook;
        hookUser_ = user;
    }
    // Hands a link event to the observer, on the calling thread, which holds no lock.
    void Raise(const LinkEvent& event);

    // A new connection, numbered anew (Connection): 0, or -1 with no socket. Waits at most the
    // connect time, in slices that notice a stop.
    int Connect();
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
    // The link session's output: written logged in or not (the session decides what may go
    // out), only while connection is still the link's current one, so bytes queued for a
    // connection since replaced are not written on its successor.
    size_t SendSessionOutput(uint64_t connection, const void* bytes, size_t length);
    // True once the link is logged in, at once or within timeoutMs; false while it is not, and
    // once the client is stopping.
    bool WaitForLogin(int timeoutMs);
    // At stop: waiters for the login return now.
    void WakeLoginWaiters() { loggedInEvent_.Set(); }
    platform::SocketHandle Socket() const { return socket_.load(); }
    // Wakes a writer blocked on the socket; the receiver then finds the link broken.
    void ShutDown();
    void CloseSocket();

    // --- Login state (the receiver's, read by anyone) ----------------------------------------
    bool LoggedIn() const { return loggedIn_.load(std::memory_order_acquire); }
    // The session logged the link in, or it is not (any more).
    void SetLoggedIn(bool loggedIn);
    // The session's last login answer: its Status as sent (-1 when none came), and whether it came
    // in the other version's shape.
    void SetLoginAnswer(int64_t status, bool otherVersion) {
        lastLoginStatus_.store(status, std::memory_order_relaxed);
        otherVersion_.store(otherVersion, std::memory_order_relaxed);
    }
    int64_t LastLoginStatus() const { return lastLoginStatus_.load(std::memory_order_relaxed); }
    bool AnsweredInOtherVersion() const { return otherVersion_.load(std::memory_order_relaxed); }
    bool StartupConnected() const { return startupConnected_; }
    void SetStartupConnected(bool connected) { startupConnected_ = connected; }
    // Why the link shut itself down since the last look (a failed write, link tests unanswered),
    // or None: the loss the receiver then sees is that one.
    bool ShutDownPending() const { return shutdownReason_.load(std::memory_order_relaxed) != 0; }
    LinkLossReason TakeShutdownReason() {
        return static_cast<LinkLossReason>(shutdownReason_.exchange(0, std::memory_order_relaxed));
    }
    // Link tests sent and not answered since the last answer (the keep-alive's and receiver's).
    int LinkTestSent() { return unansweredTests_.fetch_add(1, std::memory_order_relaxed) + 1; }
    void LinkTestAnswered() { unansweredTests_.store(0, std::memory_order_relaxed); }
    // The keep-alive's verdict on a link whose tests go unanswered: rebuilt by the receiver.
    void GiveUpUnanswered() { ShutDownFor(LinkLossReason::LinkTestsUnanswered); }

private:
    bool Stopping() const { return stopFlag_.load(std::memory_order_acquire); }
    // Under sendLock; needsLogin: written only on a logged-in link; connection other than 0:
    // written only while it is the current connection.
    size_t Write(const void* data, size_t length, bool needsLogin, uint64_t connection = 0);
    // One wait of at most stopPollMs, so a wait of any length still notices a stop promptly.
    int Slice(int64_t leftMs) const;
    void ShutDownFor(LinkLossReason reason);

    const Timing& timing_;
    const std::atomic<bool>& stopFlag_;
    SequenceCounter& sequence_;
    LinkEventHook hook_ = nullptr;
    void* hookUser_ = nullptr;

    uint32_t address_ = 0;
    uint16_t port_ = 0;

    std::atomic<platform::SocketHandle> socket_{platform::kInvalidSocket};
    std::atomic<uint64_t> connection_{0};
    platform::Lock sendLock_;

    std::atomic<bool> loggedIn_{false};
    platform::ManualResetEvent loggedInEvent_{false};  // set while logged in, and at stop
    std::atomic<bool> otherVersion_{false};
    std::atomic<uint8_t> shutdownReason_{0};  // a LinkLossReason
    std::atomic<int> unansweredTests_{0};
    std::atomic<int64_t> lastLoginStatus_{-1};
    bool startupConnected_ = false;
};

}  // namespace brenvik
