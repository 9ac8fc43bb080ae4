// One link on an event loop: a LinkSession driven by a non-blocking socket, an IoHandle and a
// Timer, all on the loop's thread. It connects (with a time-out) whenever the session wants a
// connection, feeds what it reads to Received and keeps what the session did not take, writes
// the session's output once per loop turn however many inputs produced it (write interest only
// while output waits; a write that makes no progress for sendStallMs gives the connection up),
// and ticks the session at its next deadline.
//
// Threads: Submit, Acknowledge, Close, ResumeReading and the readings from any thread; every
// other call on the loop's thread. A submission from another thread that finds the loop waiting
// (and the link logged in with nothing crossing ahead of it) is stored and written on the
// submitter's thread in the loop's turn, so the loop is not woken for it; otherwise it crosses
// to the loop through a vector swapped once per turn, and the loop is woken only when that
// turns non-empty. Events are handed on by the loop's thread in either case; a caller
// waiting for a window place is woken only when the places go from none to some. Events reach
// the Sink on the loop's thread with no lock held, so the sink may submit to any link, this
// one included: a Submit on the loop's own thread goes to the session directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/loop/event_loop.h"
#include "engine/session/session_events.h"
#include "engine/session/session_settings.h"
#include "protocol/submit_encoding.h"

namespace brenvik {
class LinkSession;
}

namespace brenvik::engine::loop {

// A manual answer as the session takes it: the DELIVER's connection, Sequence_Id and Msg_Id.
struct LoopAck {
    uint64_t connection;
    uint32_t sequenceId;
    uint64_t msgId;
};

struct LoopLinkSettings {
    SessionSettings session;
    uint32_t address = 0;  // IPv4, host order
    uint16_t port = 0;
    bool acceptsSubmissions = true;
    int connectTimeoutMs = 10000;
    int sendStallMs = 5000;
    // The session's clock in microseconds (monotonic); the loop's timers follow the real one,
    // each armed for the time left on this clock.
    int64_t (*clockUs)() = nullptr;  // null: the platform's monotonic clock
};

// What a link publishes for lock-free reading from any thread. Kept by the link's owner, so
// that a reading racing the link's end reads memory that stays.
struct LoopLinkReadings {
    std::atomic<int32_t> places{0};  // window places free (taken by Submit, given back by outcomes)
    std::atomic<bool> loggedIn{false};
    std::atomic<int32_t> unanswered{0};  // deliveries left for manual answers

    int32_t FreePlaces() const {
        const int32_t free = places.load(std::memory_order_acquire);
        return free > 0 ? free : 0;
    }
    bool LoggedIn() const { return loggedIn.load(std::memory_order_acquire); }
};

class LoopLink final : private IoHandler {
public:
    // Where the session's events go, on the loop's thread, with no lock held.
    class Sink {
    public:
        virtual void OnSessionEvent(LoopLink& link, const SessionEvent& event) = 0;

    protected:
        ~Sink() = default;
    };

    LoopLink(EventLoop& loop, Sink& sink, LoopLinkReadings& readings);
    // After Close has returned, or when Start failed.
    ~LoopLink();
    LoopLink(const LoopLink&) = delete;
    LoopLink& operator=(const LoopLink&) = delete;

    // Configures the session and hands the link to the loop, which connects at once. False when
    // the settings are refused or the loop no longer runs.
    bool Start(const LoopLinkSettings& settings);
    // Not from the loop's thread. Refuses new submissions, hands those crossing over to the
    // session and closes it (CMPP_TERMINATE, then its answer or the close grace); every
    // submission left gets its outcome. Returns once nothing of the link runs or will run on
    // the loop.
    void Close();

    // Stores a submission, waiting up to waitMs for a window place (never on a loop's thread,
    // where a wait would hold up every link of that loop). 0, or -1 with request.ErrorCode:
    // ERR_NOT_STARTED (closing, or receive-only), ERR_WINDOW_FULL, ERR_ENCODE_FAILED (on the
    // loop's thread only; from elsewhere the failure comes as the submission's outcome).
    int32_t Submit(SubmitRequest& request, int waitMs, uint64_t tag, const SubmitExtras* extras);
    // Queues manual answers; how many were queued (they go out at the end of the turn).
    int32_t Acknowledge(const LoopAck* acks, int32_t count);

    // Reading stops while the sink's queue is full (loop thread) and goes on after
    // ResumeReading (any thread).
    void HoldReading() { readHeld_ = true; }
    void ResumeReading();

    EventLoop& Loop() const { return loop_; }

private:
    // A submission on its way from another thread to the loop, with the texts its extras point to.
    struct Crossing {
        SubmitRequest request;
        uint64_t tag;
        bool hasExtras;
        SubmitExtras extras;
        char destTerminalId[33];
        char linkId[21];
    };

    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    int64_t NowMs() const { return clockUs_() / 1000; }

    // The loop's side.
    void OnReadable() override;
    void OnWritable() override;
    void OnFlush() override;
    void OnTimer();
    void TakeCrossings();
    void StoreCrossed(Crossing& crossing, int64_t nowMs);
    void StoreSubmission(SubmitRequest& request, uint64_t tag, const SubmitExtras* extras, int64_t nowMs);
    // With the loop's turn held, on the submitter's thread: 1 stored (and written as far as the
    // socket takes it), -1 refused (request.ErrorCode), 0 not here: it crosses instead.
    int SubmitInTurn(SubmitRequest& request, uint64_t tag, const SubmitExtras* extras);
    void CloseOnLoop();
    int32_t AcknowledgeOnLoop(const LoopAck* acks, int32_t count);
    // What follows every input: connect, close, feed what was kept, update interest and timer,
    // hand events on; and once closed for good, finish.
    void Drive();
    void StartConnect(int64_t nowMs);
    void FeedUnread(int64_t nowMs);
    // inLoopsPlace: on a submitter's thread in the loop's turn, where a failed write is left for
    // the loop to find again (the socket is closed on the loop's thread, which may already hold
    // a readiness event of it).
    void Write(int64_t nowMs, bool inLoopsPlace = false);
    // The socket is gone (or could not be made): closed here, then told to the session.
    void LoseSocket(int64_t nowMs, LinkLossReason reason);
    void DropSocket();
    void UpdateIo(int64_t nowMs);
    // The session's state as other threads read it (LoopLinkReadings).
    void Publish();
    // The timer at the next deadline of the session and of this link (the part of UpdateIo that
    // a thread in the loop's place may do).
    void ArmTimer(int64_t nowMs);
    void HandOn();
    void Finish();
    // Posts a task for this link; false once the link finished (nothing more may be posted).
    bool PostLocked(EventLoop::Task task);

    // Window places, taken by Submit and given back by every outcome.
    bool TakePlace(int waitMs);
    void GivePlaces(int32_t count);

    EventLoop& loop_;
    Sink& sink_;
    LoopLinkReadings& readings_;
    std::unique_ptr<LinkSession> owned_;
    LinkSession& session_;
    LoopLinkSettings settings_;
    int64_t (*clockUs_)() = nullptr;
    IoHandle handle_;
    Timer timer_;

    // The loop's thread only.
    platform::SocketHandle socket_ = platform::kInvalidSocket;
    bool connecting_ = false;
    int64_t connectDeadlineMs_ = kNever;
    bool writeBlocked_ = false;
    int64_t lastProgressMs_ = 0;
    int64_t armedAtMs_ = kNever;
    std::vector<uint8_t> unread_;  // read and not yet taken by the session
    size_t unreadAt_ = 0;
    bool readHeld_ = false;
    bool closing_ = false;  // Close reached the loop
    bool finished_ = false;
    bool handingOn_ = false;
    std::vector<SessionEvent> batch_;
    std::vector<SessionEvent> refused_;  // outcomes of crossed submissions the session refused
    std::vector<Crossing> taking_;

    // Crossing from other threads, and every post for this link: guarded by crossMutex_.
    std::mutex crossMutex_;
    std::vector<Crossing> incoming_;
    bool accepting_ = false;
    bool crossingPosted_ = false;
    bool resumePosted_ = false;
    bool postsClosed_ = true;  // until Start

    std::atomic<int32_t> placeWaiters_{0};
    std::atomic<bool> open_{false};
    std::mutex placeMutex_;
    std::condition_variable placeFreed_;

    // One Acknowledge from another thread at a time, carried out on the loop.
    std::mutex ackMutex_;
    const LoopAck* ackList_ = nullptr;
    int32_t ackCount_ = 0;
    int32_t ackQueued_ = 0;
    bool ackDone_ = false;

    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;
};

}  // namespace brenvik::engine::loop
