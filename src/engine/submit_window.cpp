// The submit window's operations; every change of a slot's phase is made here, under windowLock.
#include "engine/submit_window.h"

#include <chrono>
#include <cstring>
#include <new>

#include "protocol/renderings.h"

namespace brenvik {

namespace {

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool SubmitWindow::Allocate(const Settings& settings) {
    Release();
    settings_ = settings;
    const auto size = static_cast<size_t>(settings.size);
    gatherSlots_ = settings.size < kMaxGathered ? settings.size : kMaxGathered;
    slots_ = new (std::nothrow) SubmitSlot[size]();
    books_ = new (std::nothrow) SlotBook[size]();
    gatherBuffer_ = new (std::nothrow) uint8_t[static_cast<size_t>(gatherSlots_) * wire::kPacketBufferSize];
    gathered_ = new (std::nothrow) GatheredPacket[static_cast<size_t>(gatherSlots_)];
    if (slots_ == nullptr || books_ == nullptr || gatherBuffer_ == nullptr || gathered_ == nullptr ||
        !book_.Allocate(settings.size)) {
        Release();
        return false;
    }
    windowSemaphore_.Reset(settings.size, settings.size);
    freePlaces.store(settings.size - 1);
    pendingSends_.store(0);
    flowPauseUntilMs_.store(0);
    sendWakeEvent_.Reset();
    accepting_ = true;
    return true;
}

void SubmitWindow::Release() {
    delete[] slots_;
    delete[] books_;
    delete[] gatherBuffer_;
    delete[] gathered_;
    slots_ = nullptr;
    books_ = nullptr;
    gatherBuffer_ = nullptr;
    gathered_ = nullptr;
    gatherSlots_ = 0;
    book_.Release();
    accepting_ = false;
    pendingSends_.store(0);
    sendWakeEvent_.Reset();
    windowSemaphore_.Reset(0, 0);
}

void SubmitWindow::SetPhase(int32_t index, Phase phase) {
    SlotBook& book = books_[index];
    const bool was = CountsAsPending(book.phase);
    const bool is = CountsAsPending(phase);
    if (!was && is) pendingSends_.fetch_add(1);
    if (was && !is) pendingSends_.fetch_sub(1);
    book.phase = phase;
    slots_[index].State = phase == Phase::Sent ? kSlotSent : kSlotQueued;
}

void SubmitWindow::QueueToSend(int32_t index) {
    const bool wasEmpty = book_.NoneWaiting();
    book_.PushWaitingBack(index);
    SetPhase(index, Phase::Queued);
    // Only the change from nothing waiting wakes the sender; it drains the list before it waits.
    if (wasEmpty) sendWakeEvent_.Set();
}

void SubmitWindow::RequeueAtFront(int32_t index, int32_t* lastRequeued) {
    // Between two groups an answer may have taken the last requeued slot out of the queue (two
    // slots with one Sequence_Id): then the next goes to the front.
    if (*lastRequeued >= 0 && !book_.IsWaiting(*lastRequeued)) *lastRequeued = -1;
    const bool wasEmpty = book_.NoneWaiting();
    book_.InsertWaitingAfter(*lastRequeued, index);
    *lastRequeued = index;
    SetPhase(index, Phase::Queued);
    if (wasEmpty) sendWakeEvent_.Set();
}

void SubmitWindow::DropFromSendQueue(int32_t index) {
    book_.RemoveWaiting(index);
    if (book_.NoneWaiting()) sendWakeEvent_.Reset();
}

void SubmitWindow::FreeSlot(int32_t index) {
    DropFromSendQueue(index);
    SetPhase(index, Phase::Free);
    books_[index].requeueAfterWrite = false;
    MarkSlotFree(slots_[index]);
    book_.Free(index);
}

bool SubmitWindow::Overdue(int32_t index, uint32_t now) const {
    // Unsigned 32-bit: a clock set back gives a huge age (overdue at once), and a negative
    // responseTimeout is a huge limit (never overdue).
    return now - books_[index].sentAtSeconds > settings_.responseTimeout;
}

void SubmitWindow::BuildResult(int32_t index, int32_t errorCode, EngineEvent& event) const {
    BuildSlotResult(slots_[index], errorCode, &event.record, settings_.version);
    event.tag = books_[index].tag;
    event.udhi = false;
    event.answered = false;
    event.gatewayResult = 0;
}

int32_t AnsweredErrorCode(uint32_t result, ProtocolVersion version) {
    if (version != ProtocolVersion::V30) return static_cast<int8_t>(result);
    return result <= 255 ? static_cast<int32_t>(result) : ERR_GATEWAY_RESULT;
}

void BuildSlotResult(const SubmitSlot& slot, int32_t errorCode, EventRecord* record, ProtocolVersion version) {
    std::memset(record, 0, sizeof *record);
    record->EventType = CMPP_EVENT_SUBMIT_RESULT;
    SubmitResultEvent& result = record->Payload.SubmitResult;
    result.UserRef1 = slot.UserRef1;
    result.UserRef2 = slot.UserRef2;
    CopyText(result.Msg_src, reinterpret_cast<const uint8_t*>(slot.MsgSrc), sizeof slot.MsgSrc - 1);
    const bool v30 = version == ProtocolVersion::V30;
    CopyText(result.Src_Id, slot.Packet + (v30 ? kSubmitSrcIdOffset30 : kSubmitSrcIdOffset), kSubmitTerminalIdWidth);
    CopyText(result.Dest_terminal_Id, slot.Packet + (v30 ? kSubmitDestTerminalIdOffset30 : kSubmitDestTerminalIdOffset),
             kSubmitTerminalIdWidth);
    result.ErrorCode = errorCode;
}

int32_t SubmitWindow::Store(SubmitRequest& request, const SubmitDefaults& defaults, uint64_t tag,
                            const SubmitExtras* extras, int waitMs, ResultBatch& overdue, bool* moreOverdue) {
    *moreOverdue = false;
    if (!windowSemaphore_.Wait(waitMs)) {
        // No place: collect what is overdue, so the caller's next try finds room.
        *moreOverdue = CollectOverdue(overdue);
        request.ErrorCode = ERR_WINDOW_FULL;
        return -1;
    }
    int32_t index = -1;
    {
        platform::LockGuard hold(windowLock_);
        if (!accepting_) {
            // Closed while this call waited: the drain has run, and nothing would report it.
            GiveBackPlace();
            request.ErrorCode = ERR_NOT_STARTED;
            return -1;
        }
        index = book_.LowestFree();
        if (index < 0) {
            // Not expected: every place is given back no earlier than its slot is freed. Should
            // the two ever disagree, the place goes back rather than being lost for good.
            GiveBackPlace();
            request.ErrorCode = ERR_WINDOW_FULL;
            return -1;
        }
        // Out of the free set, still in phase Free: no other thread looks at the slot, so it is
        // encoded without the lock, which the sender and the receiver then need not wait for.
        book_.Reserve(index);
    }
    SubmitSlot& slot = slots_[index];
    const bool encoded = EncodeSubmit(slot, request, defaults, extras) == 0;
    platform::LockGuard hold(windowLock_);
    if (!encoded || !accepting_) {
        MarkSlotFree(slot);
        book_.Unreserve(index);
        GiveBackPlace();
        if (encoded) request.ErrorCode = ERR_NOT_STARTED;  // closed during the encoding
        return -1;
    }
    slot.Attempts = 0;
    slot.SubmitTime = settings_.calendarSeconds();
    book_.Occupy(index, wire::ReadU32(slot.Packet + wire::kSequenceIdOffset));
    books_[index].tag = tag;
    books_[index].requeueAfterWrite = false;
    LinkCounters::Add(settings_.counters->submitted);
    freePlaces.fetch_sub(1);
    QueueToSend(index);
    return 0;
}

bool SubmitWindow::CollectOverdue(ResultBatch& batch) {
    platform::LockGuard hold(windowLock_);
    if (!accepting_) return false;  // the drain reports everything left
    const uint32_t now = settings_.calendarSeconds();
    for (int32_t i = 0; i < settings_.size; ++i) {
        if (books_[i].phase != Phase::Sent || !Overdue(i, now)) continue;
        if (batch.Full()) return true;
        BuildResult(i, ERR_RESPONSE_TIMEOUT, batch.events[batch.count++]);
        LinkCounters::Add(settings_.counters->timedOut);
        FreeSlot(i);
        GiveBackPlace();
    }
    return false;
}

int32_t SubmitWindow::Gather(int32_t allowance) {
    platform::LockGuard hold(windowLock_);
    int32_t count = 0;
    size_t used = 0;
    const int64_t nowUs = NowMicros();
    // Copied out under the lock and sent from the copy: a slot may be answered, freed and
    // refilled by other threads while the write is under way.
    while (count < allowance && count < gatherSlots_ && !book_.NoneWaiting()) {
        const int32_t index = book_.FirstWaiting();
        SubmitSlot& slot = slots_[index];
        size_t length = SlotPacketLength(slot);
        if (length > wire::kPacketBufferSize) length = wire::kPacketBufferSize;
        DropFromSendQueue(index);
        SetPhase(index, Phase::Writing);
        books_[index].writtenAtUs = nowUs;
        if (slot.Attempts > 0) LinkCounters::Add(settings_.counters->resent);
        ++slot.Attempts;
        std::memcpy(gatherBuffer_ + used, slot.Packet, length);
        used += length;
        gathered_[count++] = GatheredPacket{index, book_.Generation(index), used};
    }
    return count;
}

void SubmitWindow::Settle(int32_t count, size_t accepted) {
    platform::LockGuard hold(windowLock_);
    const uint32_t now = settings_.calendarSeconds();
    for (int32_t i = 0; i < count; ++i) {
        const GatheredPacket& packet = gathered_[i];
        // Still this submission, still being written? An answer may have freed it during the
        // write (two slots with one Sequence_Id, or an answer faster than this bookkeeping), and
        // a new message may fill the slot since.
        if (book_.Generation(packet.index) != packet.generation || books_[packet.index].phase != Phase::Writing)
            continue;
        if (packet.end <= accepted) {
            if (books_[packet.index].requeueAfterWrite) {
                books_[packet.index].requeueAfterWrite = false;
                QueueToSend(packet.index);
            } else {
                books_[packet.index].sentAtSeconds = now;
                SetPhase(packet.index, Phase::Sent);
            }
        } else {
            books_[packet.index].requeueAfterWrite = false;
            book_.Hold(packet.index);  // counted once the pause is over
            SetPhase(packet.index, Phase::Held);
        }
    }
}

bool SubmitWindow::RetryOrGiveUpHeld(ResultBatch& givenUp) {
    // A failed send counts after the pause: the slot goes back to the front of the queue, in its
    // order, or past maxRetries it is given up.
    platform::LockGuard hold(windowLock_);
    int32_t lastRequeued = -1;
    for (;;) {
        const int32_t index = book_.FirstHeld();
        if (index < 0) return false;
        SubmitSlot& slot = slots_[index];
        if (slot.Attempts++ > settings_.maxRetries) {
            if (givenUp.Full()) {
                --slot.Attempts;
                return true;
            }
            BuildResult(index, ERR_SEND_FAILED, givenUp.events[givenUp.count++]);
            LinkCounters::Add(settings_.counters->unsent);
            FreeSlot(index);
            GiveBackPlace();
            continue;
        }
        book_.RemoveWaiting(index);
        RequeueAtFront(index, &lastRequeued);
    }
}

bool SubmitWindow::FlowRequeue(int32_t index, uint32_t result) {
    SubmitSlot& slot = slots_[index];
    SlotBook& book = books_[index];
    // Attempts counts the sends so far; each resend for flow control spends one retry.
    if (!settings_.retryFlowControl || result != kFlowControlResult || slot.Attempts - 1 >= settings_.maxRetries)
        return false;
    switch (book.phase) {
        case Phase::Sent:
            QueueToSend(index);
            break;
        case Phase::Writing:
            book.requeueAfterWrite = true;  // Settle queues it once the write is accounted for
            break;
        default:
            return false;  // not sent yet (another slot's answer): reported like any answer
    }
    flowPauseUntilMs_.store(settings_.monotonicMs() + settings_.flowControlPauseMs, std::memory_order_relaxed);
    return true;
}

int32_t SubmitWindow::MatchAnswers(const SubmitAnswer* answers, int32_t count, ResultBatch& batch) {
    int32_t taken = 0;
    int32_t freed = 0;
    LinkCounters& counters = *settings_.counters;
    const int64_t nowUs = NowMicros();
    {
        platform::LockGuard hold(windowLock_);
        for (; taken < count && !batch.Full(); ++taken) {
            const SubmitAnswer& answer = answers[taken];
            // The first occupied slot with this Sequence_Id, compared as the bytes on the wire.
            const int32_t index = accepting_ ? book_.FindBySequence(answer.sequenceId) : -1;
            if (index < 0) continue;
            if (books_[index].phase == Phase::Sent || books_[index].phase == Phase::Writing)
                counters.responseTimes.Record(nowUs / 1000, nowUs - books_[index].writtenAtUs);
            if (answer.result == kFlowControlResult) LinkCounters::Add(counters.flowControlled);
            if (FlowRequeue(index, answer.result)) continue;
            if (answer.result == 0) {
                LinkCounters::Add(counters.accepted);
            } else {
                counters.CountRefusal(answer.result);
            }
            batch.answers[batch.count] = answer;
            EngineEvent& event = batch.events[batch.count++];
            BuildResult(index, AnsweredErrorCode(answer.result, settings_.version), event);
            event.answered = true;
            event.gatewayResult = answer.result;
            event.record.Payload.SubmitResult.Result = static_cast<int32_t>(answer.result);
            FreeSlot(index);
            ++freed;
        }
    }
    // Places go back once windowLock is left, so a submitter woken by one does not wait for it,
    // and all of them at once: one wake-up for the read's answers.
    if (freed > 0) {
        const int32_t previous = windowSemaphore_.Release(freed);
        if (previous >= 0) freePlaces.store(previous + freed - 1);
    }
    return taken;
}

bool SubmitWindow::Drain(ResultBatch& batch) {
    platform::LockGuard hold(windowLock_);
    accepting_ = false;
    for (int32_t i = 0; i < settings_.size; ++i) {
        if (books_[i].phase == Phase::Free) continue;
        if (batch.Full()) return true;
        BuildResult(i, ERR_RESPONSE_TIMEOUT, batch.events[batch.count++]);
        LinkCounters::Add(settings_.counters->timedOut);
        FreeSlot(i);  // the place is not given back: Close resets the window
    }
    return false;
}

void SubmitWindow::WakeSubmitters() {
    // Each woken submitter finds the window closed and returns its place; enough places for
    // every waiter there can be.
    for (int32_t i = 0; i < settings_.size; ++i) windowSemaphore_.Release();
}

}  // namespace brenvik
