// The threads' submit window: the link session's window (SessionWindow, whose header draws the
// phases of a slot) under windowLock, with what the threads need around it: the semaphore
// counting the free places, the event that wakes the sender, the gathered write, and readings
// that need no lock. The session's window is the only code that changes a slot's state; the
// sender, the receiver and CMPP_Submit ask it through here. It never calls the application: an
// operation that ends submissions fills a ResultBatch while windowLock is held, and its caller
// hands the batch on after the lock is released, so a callback may submit anywhere.
//
// The threads keep ages on the calendar clock: a sent slot is overdue once the unsigned age in
// seconds since its write went out whole exceeds responseTimeout (a clock set back makes every
// sent slot overdue at once), looked for by the sender's sweep and a CMPP_Submit that finds no
// place, not at an exact deadline.
//
// Lock: windowLock guards everything here. No packet is sent, no callback runs and no other lock
// is taken under it: a submission is encoded (drawing its Sequence_Id) in a slot reserved under
// the lock and published under it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "brenvik.h"
#include "engine/engine_event.h"
#include "engine/link_counters.h"
#include "engine/session/session_events.h"
#include "engine/session/session_window.h"
#include "engine/submit_outcome.h"
#include "platform/sync.h"
#include "protocol/submit_encoding.h"
#include "protocol/submit_slot.h"

namespace brenvik {

// Outcomes collected under windowLock, handed on after it. The window adds them in place.
struct ResultBatch final : OutcomeSink {
    static constexpr int32_t kCapacity = 32;
    EngineEvent events[kCapacity];
    int32_t count = 0;
    bool Full() const { return count == kCapacity; }
    int32_t Room() const { return kCapacity - count; }
    // Not when Full. The record is the window's to fill; what a batch's earlier use left in the
    // other fields a submission's outcome carries is cleared.
    EngineEvent& AddEngine() override {
        EngineEvent& event = events[count++];
        event.tag = 0;
        event.answered = false;
        event.gatewayResult = 0;
        event.udhi = false;
        return event;
    }
};

class SubmitWindow {
public:
    static constexpr int32_t kMaxGathered = kMaxGatheredPackets;
    static constexpr uint32_t kFlowControlResult = brenvik::kFlowControlResult;

    struct Settings {
        int32_t size = 1;
        uint32_t responseTimeout = 60;
        int32_t maxRetries = 3;
        bool retryFlowControl = false;
        int flowControlPauseMs = 200;
        uint32_t (*calendarSeconds)() = nullptr;
        int64_t (*monotonicMs)() = nullptr;
        LinkCounters* counters = nullptr;  // outlives the window
        ProtocolVersion version = ProtocolVersion::V20;  // of the packets stored
    };

    SubmitWindow() = default;
    ~SubmitWindow() { Release(); }
    SubmitWindow(const SubmitWindow&) = delete;
    SubmitWindow& operator=(const SubmitWindow&) = delete;

    // At start-up, with no thread using the window: storage for size slots, all free, accepting.
    bool Allocate(const Settings& settings);
    // At close, once no thread uses the window any more.
    void Release();

    // CMPP_Submit's store: waits up to waitMs for a place. 0 when stored; -1 with the request's
    // ErrorCode set otherwise (5001 no place, 5006 encoding failed, 5007 the window is closed).
    // A wait that finds no place collects the overdue submissions into overdue first, at most a
    // batch; *moreOverdue tells whether more are left for another CollectOverdue.
    int32_t Store(SubmitRequest& request, const SubmitDefaults& defaults, uint64_t tag, const SubmitExtras* extras,
                  int waitMs, ResultBatch& overdue, bool* moreOverdue);

    // Sent slots whose answer is overdue, freed with 5003. True when more remain.
    bool CollectOverdue(ResultBatch& batch);
    // Whether any place is taken (the sender's idle test before a sweep).
    bool AnyTaken() const { return freePlaces.load(std::memory_order_relaxed) < settings_.size - 1; }

    // --- The sender ------------------------------------------------------------------------
    // Copies up to allowance waiting packets, oldest first, into the gathered write: their count.
    int32_t Gather(int32_t allowance);
    const uint8_t* GatheredBytes() const { return gatherBuffer_.get(); }
    size_t GatheredLength(int32_t count) const { return count > 0 ? gatheredLength_ : 0; }
    int32_t GatherCapacity() const { return gatherSlots_; }
    // After the write: packets wholly accepted are Sent, the others Held for the pause.
    void Settle(int32_t count, size_t accepted);
    // After the pause: held slots go back to the front of the queue, or past maxRetries are given
    // up (5002) into the batch. True when more held slots remain.
    bool RetryOrGiveUpHeld(ResultBatch& givenUp);
    // Set exactly while a packet waits to be sent.
    platform::ManualResetEvent& SendWake() { return sendWakeEvent_; }
    // Until when a Result 8 asked the sender to pause (monotonic milliseconds).
    int64_t FlowPauseUntilMs() const { return flowPauseUntilMs_.load(std::memory_order_relaxed); }

    // --- The receiver ----------------------------------------------------------------------
    // Matches the answers of one read in one hold of windowLock: each answered slot is freed and
    // its outcome added to the batch, or put back in the queue for a retried Result 8. Returns
    // how many of the answers were taken; the caller hands the batch on and calls again for the
    // rest.
    int32_t MatchAnswers(const SubmitAnswer* answers, int32_t count, ResultBatch& batch);

    // --- Close -----------------------------------------------------------------------------
    // From the first call on, Store refuses; every occupied slot is freed (without giving its
    // place back) with 5003 into the batch. True when more remain.
    bool Drain(ResultBatch& batch);
    // Wakes submitters waiting for a place, once the window no longer accepts.
    void WakeSubmitters();

    // --- Readings for the keep-alive, the C++ layer and tests -------------------------------
    int32_t PendingSends() const { return pendingSends_.load(std::memory_order_relaxed); }
    int32_t FreePlaces() const { return freePlaces.load(std::memory_order_relaxed) + 1; }
    int32_t Size() const { return settings_.size; }
    platform::Lock& WindowLock() { return windowLock_; }
    const SubmitSlot& Slot(int32_t index) const { return window_.Slot(index); }
    int32_t SemaphoreCount() { return windowSemaphore_.Count(); }

private:
    // After each change: the places freed since before given back, the readings and the send
    // wake brought up to date (the event changes only on the step between none and some waiting).
    void GiveBackFreed(int32_t freeBefore);
    void Mirror();
    void GiveBackPlace() { freePlaces.store(windowSemaphore_.Release()); }

    Settings settings_;
    platform::Lock windowLock_;
    platform::Semaphore windowSemaphore_;
    platform::ManualResetEvent sendWakeEvent_{false};
    bool sendWakeSet_ = false;
    SessionWindow window_;
    std::unique_ptr<int64_t[]> writtenAtUs_;  // by slot: when its packet was last gathered
    std::atomic<int32_t> freePlaces{0};       // one below the free places
    std::atomic<int32_t> pendingSends_{0};
    std::atomic<int64_t> flowPauseUntilMs_{0};
    std::unique_ptr<uint8_t[]> gatherBuffer_;
    int32_t gatherSlots_ = 0;
    size_t gatheredLength_ = 0;
    // When the gathered write began: a sent slot's age counts from it, so a clock read after the
    // gateway already has the packet cannot make the slot younger than its write.
    int64_t gatheredAtMs_ = 0;
    uint32_t gatheredAtSeconds_ = 0;
    uint64_t writtenBase_ = 0;  // output positions of the session window: bytes gathered before
};

}  // namespace brenvik
