// A link's submit window: windowSize slots and the phase of each, with no lock, no wait and no
// clock of its own (times come in as arguments). The session keeps one, and the threads keep
// one under windowLock (submit_window.h). "Being written" means "in the output (the session's,
// or the threads' gathered write), not yet wholly taken by the socket":
//
//   Free ──Store──▶ Queued ──MarkWriting──▶ Writing ──written whole──▶ Sent ──answer / overdue──▶ Free
//                     ▲                       │                          │
//                     │                       └──link lost──▶ Held ──pause over, retries left──┘(Queued, at
//                     the front) │   Queued ──login not come in time──▶ Held └──past maxRetries──▶ Free
//                     (5002) └── Result 8 with retryFlowControl: from Sent at once, from Writing once written
//
// An answer carrying the slot's Sequence_Id frees it from any phase; Drain frees every slot
// with 5003 and from then on Store refuses. Response time-outs count from the write that went
// out whole: a slot is overdue once more than responseTimeout seconds have passed since then.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "brenvik.h"
#include "engine/link_counters.h"
#include "engine/session/session_events.h"
#include "engine/submit_outcome.h"
#include "engine/window_book.h"
#include "protocol/protocol_version.h"
#include "protocol/submit_encoding.h"
#include "protocol/submit_slot.h"

namespace brenvik {

class SessionWindow {
public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    struct Settings {
        int32_t size = 1;
        uint32_t responseTimeout = 60;
        int32_t maxRetries = 3;
        bool retryFlowControl = false;
        ProtocolVersion version = ProtocolVersion::V20;
        LinkCounters* counters = nullptr;
        // False where the driver times answers against its own record of the writes (the threads,
        // in microseconds).
        bool recordResponseTimes = true;
        int32_t writingCapacity = 1;  // submissions that may be in the output at once
    };

    // All slots free, accepting. False when the storage cannot be had.
    bool Allocate(const Settings& settings);
    // The storage given back; nothing is accepted until the next Allocate.
    void Release();

    // 0 when stored (Queued); -1 with the request's ErrorCode set: 5001 no free slot, 5006 the
    // encoding failed, 5007 the window no longer accepts.
    int32_t Store(SubmitRequest& request, const SubmitDefaults& defaults, uint64_t tag,
                  const SubmitExtras* extras, uint32_t calendarSeconds);

    // Store in three steps, for a driver that encodes with no lock held: a free slot taken out
    // of the free set (-1: none; 5007 is the caller's to tell from Accepting()), the submission
    // encoded into it by the caller, then either occupied (Queued) or given back.
    int32_t Reserve();
    SubmitSlot& ReservedSlot(int32_t index) { return slots_[index]; }
    void Occupy(int32_t index, uint64_t tag, uint32_t calendarSeconds);
    void Unreserve(int32_t index);

    // --- Writing ---------------------------------------------------------------------------
    // The oldest waiting slot, or -1; and whether another may be put in the output now.
    int32_t FirstWaiting() const { return book_.FirstWaiting(); }
    bool WritingFull() const { return writingCount_ == settings_.writingCapacity; }
    const uint8_t* Packet(int32_t index) const { return slots_[index].Packet; }
    size_t PacketLength(int32_t index) const;
    // The slot's packet was laid into the output, ending at position end.
    void MarkWriting(int32_t index, uint64_t end);
    // The output was written up to position written at nowMs (calendarSeconds: the same moment
    // on the calendar clock, for CollectOverdueBySeconds): packets wholly written are Sent.
    void Settle(uint64_t written, int64_t nowMs, uint32_t calendarSeconds = 0);
    // The connection is gone with these packets not wholly written: each is a failed try, Held
    // for the pause. True when there was any.
    bool CutWrites();
    // Waiting slots that could not go out (no login in time): each is a failed try, Held. True
    // when there was any.
    bool HoldWaiting();
    bool AnyHeld() const { return book_.FirstHeld() >= 0; }
    // The pause is over: held slots go back to the front of the queue in their order, or past
    // maxRetries are given up (5002).
    // At most maxGivenUp are given up in one call: true when held slots remain.
    bool RetryOrGiveUpHeld(OutcomeSink& events, int32_t maxGivenUp = INT32_MAX);

    // --- Answers and time-outs -------------------------------------------------------------
    enum class Matched : uint8_t {
        None,      // no occupied slot carries the Sequence_Id: nothing changes
        Reported,  // the slot is free and its outcome is in events
        Resend,    // a Result 8 to retry: the slot is queued again (or will be once written)
    };
    // An answer to a written submission counts its response time (the write to nowMs), unless
    // the driver records response times itself (Settings::recordResponseTimes).
    Matched Answer(const SubmitAnswer& answer, int64_t nowMs, OutcomeSink& events);
    // Sent slots overdue at nowMs, freed with 5003.
    void CollectOverdue(int64_t nowMs, OutcomeSink& events);
    // The same on the calendar clock, as the threaded engine keeps ages: overdue once the
    // unsigned age in seconds since the write exceeds responseTimeout, so a clock set back
    // makes every sent slot overdue at once. Every sent slot is looked at; at most most are
    // freed: true when more may be overdue.
    bool CollectOverdueBySeconds(uint32_t nowSeconds, OutcomeSink& events, int32_t most = INT32_MAX);
    // The occupied slot carrying the Sequence_Id (-1: none), and whether its packet was written
    // or is being written.
    int32_t Find(uint32_t sequenceId) const { return accepting_ ? book_.FindBySequence(sequenceId) : -1; }
    bool OnTheWire(int32_t index) const {
        return books_[index].phase == Phase::Sent || books_[index].phase == Phase::Writing;
    }
    // When the oldest sent slot becomes overdue; kNever when none is sent.
    int64_t NextOverdueAt() const;
    // Every occupied slot freed with 5003; from now on Store refuses. At most most in one
    // call: true when occupied slots remain.
    bool Drain(OutcomeSink& events, int32_t most = INT32_MAX);

    // --- Readings --------------------------------------------------------------------------
    int32_t PendingSends() const { return pendingSends_; }  // Queued, Writing and Held
    int32_t FreePlaces() const { return settings_.size - occupied_; }
    int32_t Size() const { return settings_.size; }
    bool Accepting() const { return accepting_; }
    const SubmitSlot& Slot(int32_t index) const { return slots_[index]; }

private:
    enum class Phase : uint8_t { Free, Queued, Writing, Held, Sent };
    struct SlotBook {
        uint64_t tag = 0;
        int64_t sentAtMs = 0;
        uint32_t sentAtSeconds = 0;
        int32_t sentPrevious = -1;  // neighbours in the list of sent slots, oldest write first
        int32_t sentNext = -1;
        Phase phase = Phase::Free;
        bool requeueAfterWrite = false;
    };
    struct WritingPacket {
        int32_t index;
        uint32_t generation;  // the submission in the slot when it was laid out
        uint64_t end;
    };

    static bool CountsAsPending(Phase phase) {
        return phase == Phase::Queued || phase == Phase::Writing || phase == Phase::Held;
    }
    void SetPhase(int32_t index, Phase phase);
    void LinkSent(int32_t index);
    void UnlinkSent(int32_t index);
    void FreeSlot(int32_t index);
    EngineEvent& AddResult(int32_t index, int32_t errorCode, OutcomeSink& events) const;
    void CountTry(int32_t index);
    bool StillWriting(const WritingPacket& packet) const;
    void Count(std::atomic<uint64_t> LinkCounters::*counter) const {
        if (settings_.counters != nullptr) LinkCounters::Add(settings_.counters->*counter);
    }

    Settings settings_;
    std::unique_ptr<SubmitSlot[]> slots_;
    std::unique_ptr<SlotBook[]> books_;
    std::unique_ptr<WritingPacket[]> writing_;  // a ring, in output order
    int32_t writingHead_ = 0;
    int32_t writingCount_ = 0;
    WindowBook book_;
    int32_t sentHead_ = -1;
    int32_t sentTail_ = -1;
    int32_t occupied_ = 0;
    int32_t pendingSends_ = 0;
    bool accepting_ = false;
};

}  // namespace brenvik
