// The submit window: windowSize slots, the semaphore counting the free ones, the bookkeeping
// beside them (free set, waiting and held lists, Sequence_Id index) and the sender's gathered
// write. It is the only code that changes a slot's state; the sender, the receiver and
// CMPP_Submit ask it. It never calls the application: an operation that ends submissions fills
// a ResultBatch while windowLock is held, and its caller hands the batch on after the lock is
// released, so a callback may submit anywhere.
//
// The phases of a slot (pendingSends counts exactly the slots in Queued, Writing and Held):
//
//   Free ──Store──▶ Queued ──Gather──▶ Writing ──written whole──▶ Sent ──answer / overdue──▶ Free
//                                                          (overdue: responseTimeout after that write)
//                     ▲                  │                         │
//                     │                  └──write cut──▶ Held ──pause over, retries left──┘(Queued)
//                     │                                   └──past maxRetries──▶ Free (5002)
//                     └── Result 8 with retryFlowControl: from Sent at once, from Writing once
//                         the write is settled
//
// An answer carrying the slot's Sequence_Id frees it from any phase; the drain at Close frees
// every slot and from then on Store refuses (ERR_NOT_STARTED), so nothing is stored that no
// thread would report.
//
// Lock: windowLock guards everything here. No packet is sent, no callback runs and no other lock
// is taken under it: a submission is encoded (drawing its Sequence_Id) in a slot reserved under
// the lock and published under it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brenvik.h"
#include "engine/engine_event.h"
#include "engine/link_counters.h"
#include "engine/window_book.h"
#include "platform/sync.h"
#include "protocol/submit_encoding.h"
#include "protocol/submit_slot.h"

namespace brenvik {

// One CMPP_SUBMIT_RESP as read off the wire.
struct SubmitAnswer {
    uint32_t sequenceId;
    uint32_t result;  // the Result as sent: a byte on 2.0, four bytes on 3.0
    uint64_t msgId;
};

// Outcomes collected under windowLock, handed on after it. For an answered submission, answers
// holds the answer behind each event, whose texts are rendered once the lock is left.
struct ResultBatch {
    static constexpr int32_t kCapacity = 32;
    EngineEvent events[kCapacity];
    SubmitAnswer answers[kCapacity];
    int32_t count = 0;
    bool Full() const { return count == kCapacity; }
};

// A zero-filled record of a submission's outcome from its slot: references, Msg_src, Src_Id and
// Dest_terminal_Id as text, and the error code.
void BuildSlotResult(const SubmitSlot& slot, int32_t errorCode, EventRecord* record,
                     ProtocolVersion version = ProtocolVersion::V20);

// The ErrorCode of an answered submission: on 2.0 the Result byte as a signed number, on 3.0 the
// Result when it is 0 to 255 and ERR_GATEWAY_RESULT above, so no Result reads as 5001 to 5008.
int32_t AnsweredErrorCode(uint32_t result, ProtocolVersion version);

class SubmitWindow {
public:
    static constexpr int32_t kMaxGathered = 256;  // packets in one gathered write (113 KB at most)
    static constexpr uint32_t kFlowControlResult = 8;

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
    const uint8_t* GatheredBytes() const { return gatherBuffer_; }
    size_t GatheredLength(int32_t count) const { return count > 0 ? gathered_[count - 1].end : 0; }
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
    // its outcome added to the batch (Msg_Id and Sequence_Id texts still to be rendered: see
    // RenderAnswer), or put back in the queue for a retried Result 8. Returns how many of the
    // answers were taken; the caller hands the batch on and calls again for the rest.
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
    SubmitSlot& Slot(int32_t index) { return slots_[index]; }
    int32_t SemaphoreCount() { return windowSemaphore_.Count(); }

private:
    enum class Phase : uint8_t { Free, Queued, Writing, Held, Sent };
    struct SlotBook {
        uint64_t tag = 0;
        Phase phase = Phase::Free;
        bool requeueAfterWrite = false;  // a Result 8 came while its write was under way
        int64_t writtenAtUs = 0;         // when its packet was last copied into a write
        // Calendar seconds when its last write went out whole: responseTimeout counts from here,
        // so time spent waiting in the queue (behind the send rate, or for a login) is not its.
        uint32_t sentAtSeconds = 0;
    };
    struct GatheredPacket {
        int32_t index;        // the slot
        uint32_t generation;  // the submission in it when it was copied out
        size_t end;           // where the packet ends in the gathered write
    };

    static bool CountsAsPending(Phase phase) {
        return phase == Phase::Queued || phase == Phase::Writing || phase == Phase::Held;
    }
    // Every phase change goes through here, so pendingSends and the slot's State follow it.
    void SetPhase(int32_t index, Phase phase);
    void QueueToSend(int32_t index);
    void RequeueAtFront(int32_t index, int32_t* lastRequeued);
    void DropFromSendQueue(int32_t index);
    // Frees the slot; its place is given back by the caller (at once or after the lock).
    void FreeSlot(int32_t index);
    void GiveBackPlace() { freePlaces.store(windowSemaphore_.Release()); }
    bool Overdue(int32_t index, uint32_t now) const;
    void BuildResult(int32_t index, int32_t errorCode, EngineEvent& event) const;
    bool FlowRequeue(int32_t index, uint32_t result);

    Settings settings_;
    platform::Lock windowLock_;
    platform::Semaphore windowSemaphore_;
    platform::ManualResetEvent sendWakeEvent_{false};
    bool accepting_ = false;
    SubmitSlot* slots_ = nullptr;
    SlotBook* books_ = nullptr;
    WindowBook book_;
    std::atomic<int32_t> freePlaces{0};  // one below the free places
    std::atomic<int32_t> pendingSends_{0};
    std::atomic<int64_t> flowPauseUntilMs_{0};
    uint8_t* gatherBuffer_ = nullptr;
    GatheredPacket* gathered_ = nullptr;
    int32_t gatherSlots_ = 0;
};

}  // namespace brenvik
