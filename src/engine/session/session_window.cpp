// The session's window: every change of a slot's phase is made here.
#include "engine/session/session_window.h"

#include <new>

#include "protocol/renderings.h"

namespace brenvik {

bool SessionWindow::Allocate(const Settings& settings) {
    settings_ = settings;
    if (settings_.writingCapacity < 1) settings_.writingCapacity = 1;
    const auto size = static_cast<size_t>(settings.size);
    slots_.reset(new (std::nothrow) SubmitSlot[size]());
    books_.reset(new (std::nothrow) SlotBook[size]());
    writing_.reset(new (std::nothrow) WritingPacket[static_cast<size_t>(settings_.writingCapacity)]);
    if (!slots_ || !books_ || !writing_ || !book_.Allocate(settings.size)) return false;
    writingHead_ = writingCount_ = 0;
    sentHead_ = sentTail_ = -1;
    occupied_ = pendingSends_ = 0;
    accepting_ = true;
    return true;
}

void SessionWindow::Release() {
    slots_.reset();
    books_.reset();
    writing_.reset();
    book_.Release();
    writingHead_ = writingCount_ = 0;
    sentHead_ = sentTail_ = -1;
    occupied_ = pendingSends_ = 0;
    accepting_ = false;
}

size_t SessionWindow::PacketLength(int32_t index) const {
    const size_t length = SlotPacketLength(slots_[index]);
    return length > wire::kPacketBufferSize ? wire::kPacketBufferSize : length;
}

void SessionWindow::SetPhase(int32_t index, Phase phase) {
    SlotBook& book = books_[index];
    if (book.phase == Phase::Sent && phase != Phase::Sent) UnlinkSent(index);
    const bool was = CountsAsPending(book.phase);
    const bool is = CountsAsPending(phase);
    pendingSends_ += static_cast<int32_t>(is) - static_cast<int32_t>(was);
    if (book.phase != Phase::Sent && phase == Phase::Sent) LinkSent(index);
    book.phase = phase;
    slots_[index].State = phase == Phase::Sent ? kSlotSent : kSlotQueued;
}

void SessionWindow::LinkSent(int32_t index) {
    SlotBook& book = books_[index];
    book.sentPrevious = sentTail_;
    book.sentNext = -1;
    if (sentTail_ >= 0) {
        books_[sentTail_].sentNext = index;
    } else {
        sentHead_ = index;
    }
    sentTail_ = index;
}

void SessionWindow::UnlinkSent(int32_t index) {
    SlotBook& book = books_[index];
    if (book.sentPrevious >= 0) {
        books_[book.sentPrevious].sentNext = book.sentNext;
    } else {
        sentHead_ = book.sentNext;
    }
    if (book.sentNext >= 0) {
        books_[book.sentNext].sentPrevious = book.sentPrevious;
    } else {
        sentTail_ = book.sentPrevious;
    }
    book.sentPrevious = book.sentNext = -1;
}

void SessionWindow::FreeSlot(int32_t index) {
    SetPhase(index, Phase::Free);
    books_[index].requeueAfterWrite = false;
    MarkSlotFree(slots_[index]);
    book_.Free(index);  // out of the waiting or held list and the Sequence_Id index
    --occupied_;
}

EngineEvent& SessionWindow::AddResult(int32_t index, int32_t errorCode, OutcomeSink& events) const {
    EngineEvent& event = events.AddEngine();
    BuildSlotResult(slots_[index], errorCode, &event.record, settings_.version);
    event.tag = books_[index].tag;
    return event;
}

int32_t SessionWindow::Store(SubmitRequest& request, const SubmitDefaults& defaults, uint64_t tag,
                             const SubmitExtras* extras, uint32_t calendarSeconds) {
    if (!accepting_) {
        request.ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    const int32_t index = Reserve();
    if (index < 0) {
        request.ErrorCode = ERR_WINDOW_FULL;
        return -1;
    }
    if (EncodeSubmit(slots_[index], request, defaults, extras) != 0) {
        Unreserve(index);
        return -1;  // ErrorCode 5006, set by the encoding
    }
    Occupy(index, tag, calendarSeconds);
    return 0;
}

int32_t SessionWindow::Reserve() {
    const int32_t index = book_.LowestFree();
    if (index >= 0) book_.Reserve(index);
    return index;
}

void SessionWindow::Unreserve(int32_t index) {
    MarkSlotFree(slots_[index]);
    book_.Unreserve(index);
}

void SessionWindow::Occupy(int32_t index, uint64_t tag, uint32_t calendarSeconds) {
    SubmitSlot& slot = slots_[index];
    slot.Attempts = 0;
    slot.SubmitTime = calendarSeconds;
    book_.Occupy(index, wire::ReadU32(slot.Packet + wire::kSequenceIdOffset));
    books_[index].tag = tag;
    books_[index].requeueAfterWrite = false;
    ++occupied_;
    Count(&LinkCounters::submitted);
    book_.PushWaitingBack(index);
    SetPhase(index, Phase::Queued);
}

void SessionWindow::CountTry(int32_t index) {
    SubmitSlot& slot = slots_[index];
    if (slot.Attempts > 0) Count(&LinkCounters::resent);
    ++slot.Attempts;
}

void SessionWindow::MarkWriting(int32_t index, uint64_t end) {
    book_.RemoveWaiting(index);
    CountTry(index);
    SetPhase(index, Phase::Writing);
    const int32_t at = (writingHead_ + writingCount_) % settings_.writingCapacity;
    writing_[at] = WritingPacket{index, book_.Generation(index), end};
    ++writingCount_;
}

bool SessionWindow::StillWriting(const WritingPacket& packet) const {
    // An answer may have freed the slot meanwhile (two slots with one Sequence_Id), and a new
    // submission may fill it since.
    return book_.Generation(packet.index) == packet.generation &&
           books_[packet.index].phase == Phase::Writing;
}

void SessionWindow::Settle(uint64_t written, int64_t nowMs, uint32_t calendarSeconds) {
    while (writingCount_ > 0 && writing_[writingHead_].end <= written) {
        const WritingPacket packet = writing_[writingHead_];
        writingHead_ = (writingHead_ + 1) % settings_.writingCapacity;
        --writingCount_;
        if (!StillWriting(packet)) continue;
        SlotBook& book = books_[packet.index];
        if (book.requeueAfterWrite) {
            book.requeueAfterWrite = false;
            book_.PushWaitingBack(packet.index);
            SetPhase(packet.index, Phase::Queued);
        } else {
            book.sentAtMs = nowMs;
            book.sentAtSeconds = calendarSeconds;
            SetPhase(packet.index, Phase::Sent);
        }
    }
}

bool SessionWindow::CutWrites() {
    bool any = false;
    for (; writingCount_ > 0; --writingCount_) {
        const WritingPacket packet = writing_[writingHead_];
        writingHead_ = (writingHead_ + 1) % settings_.writingCapacity;
        if (!StillWriting(packet)) continue;
        books_[packet.index].requeueAfterWrite = false;
        book_.Hold(packet.index);  // counted once the pause is over
        SetPhase(packet.index, Phase::Held);
        any = true;
    }
    writingHead_ = 0;
    return any;
}

bool SessionWindow::HoldWaiting() {
    bool any = false;
    for (int32_t index; (index = book_.FirstWaiting()) >= 0;) {
        book_.RemoveWaiting(index);
        CountTry(index);
        book_.Hold(index);
        SetPhase(index, Phase::Held);
        any = true;
    }
    return any;
}

bool SessionWindow::RetryOrGiveUpHeld(OutcomeSink& events, int32_t maxGivenUp) {
    // A failed try counts after the pause: Attempts rises once before each try and once after
    // each failed one, so maxRetries m allows (m + 1) / 2 + 1 tries.
    int32_t lastRequeued = -1;
    int32_t givenUp = 0;
    for (int32_t index; (index = book_.FirstHeld()) >= 0;) {
        const bool giveUp = slots_[index].Attempts > settings_.maxRetries;
        if (giveUp && givenUp == maxGivenUp) return true;
        ++slots_[index].Attempts;
        if (giveUp) {
            AddResult(index, ERR_SEND_FAILED, events);
            Count(&LinkCounters::unsent);
            FreeSlot(index);
            ++givenUp;
            continue;
        }
        book_.RemoveWaiting(index);
        book_.InsertWaitingAfter(lastRequeued, index);
        lastRequeued = index;
        SetPhase(index, Phase::Queued);
    }
    return false;
}

SessionWindow::Matched SessionWindow::Answer(const SubmitAnswer& answer, int64_t nowMs, OutcomeSink& events) {
    // The first occupied slot with this Sequence_Id, compared as the bytes on the wire.
    const int32_t index = accepting_ ? book_.FindBySequence(answer.sequenceId) : -1;
    if (index < 0) return Matched::None;
    SubmitSlot& slot = slots_[index];
    SlotBook& book = books_[index];
    if (settings_.counters != nullptr && settings_.recordResponseTimes &&
        (book.phase == Phase::Sent || book.phase == Phase::Writing)) {
        // Whole milliseconds on both ends: the upper bound of the time, as the histogram's
        // buckets are read (an answer within the write's millisecond counts as 1 ms).
        const int64_t ms = book.phase == Phase::Sent ? nowMs - book.sentAtMs + 1 : 1;
        settings_.counters->responseTimes.Record(nowMs, ms * 1000);
    }
    if (answer.result == kFlowControlResult) {
        Count(&LinkCounters::flowControlled);
        // Attempts counts the tries so far; each resend for flow control spends one retry.
        if (settings_.retryFlowControl && slot.Attempts - 1 < settings_.maxRetries) {
            if (book.phase == Phase::Sent) {
                book_.PushWaitingBack(index);
                SetPhase(index, Phase::Queued);
                return Matched::Resend;
            }
            if (book.phase == Phase::Writing) {
                book.requeueAfterWrite = true;
                return Matched::Resend;
            }
            // Not sent yet (the answer was another slot's): reported like any answer.
        }
    }
    if (answer.result == 0) {
        Count(&LinkCounters::accepted);
    } else if (settings_.counters != nullptr) {
        settings_.counters->CountRefusal(answer.result);
    }
    EngineEvent& event = AddResult(index, AnsweredErrorCode(answer.result, settings_.version), events);
    event.answered = true;
    event.gatewayResult = answer.result;
    SubmitResultEvent& result = event.record.Payload.SubmitResult;
    result.Result = static_cast<int32_t>(answer.result);
    // The Msg_Id text first, then the Sequence_Id's.
    RenderUnsigned(result.Msg_Id, sizeof result.Msg_Id, answer.msgId);
    RenderSigned(result.Sequence_Id, sizeof result.Sequence_Id, static_cast<int32_t>(answer.sequenceId));
    FreeSlot(index);
    return Matched::Reported;
}

void SessionWindow::CollectOverdue(int64_t nowMs, OutcomeSink& events) {
    // The sent list is in the order of the writes, so the overdue ones are at its front.
    while (sentHead_ >= 0 && NextOverdueAt() <= nowMs) {
        const int32_t index = sentHead_;
        AddResult(index, ERR_RESPONSE_TIMEOUT, events);
        Count(&LinkCounters::timedOut);
        FreeSlot(index);
    }
}

bool SessionWindow::CollectOverdueBySeconds(uint32_t nowSeconds, OutcomeSink& events, int32_t most) {
    int32_t freed = 0;
    for (int32_t index = sentHead_; index >= 0;) {
        const int32_t next = books_[index].sentNext;
        // Unsigned: a clock set back gives a huge age, and a "negative" responseTimeout a huge limit.
        if (nowSeconds - books_[index].sentAtSeconds > settings_.responseTimeout) {
            if (freed == most) return true;
            AddResult(index, ERR_RESPONSE_TIMEOUT, events);
            Count(&LinkCounters::timedOut);
            FreeSlot(index);
            ++freed;
        }
        index = next;
    }
    return false;
}

int64_t SessionWindow::NextOverdueAt() const {
    if (sentHead_ < 0) return kNever;
    // Overdue once more than responseTimeout seconds have passed: an age of exactly the limit is
    // not yet. responseTimeout is unsigned, so a "negative" one is a limit of years.
    return books_[sentHead_].sentAtMs + static_cast<int64_t>(settings_.responseTimeout) * 1000 + 1;
}

bool SessionWindow::Drain(OutcomeSink& events, int32_t most) {
    accepting_ = false;
    writingHead_ = writingCount_ = 0;
    if (!books_) return false;  // released: nothing is left
    int32_t freed = 0;
    for (int32_t i = 0; i < settings_.size; ++i) {
        if (books_[i].phase == Phase::Free) continue;
        if (freed == most) return true;
        AddResult(i, ERR_RESPONSE_TIMEOUT, events);
        Count(&LinkCounters::timedOut);
        FreeSlot(i);
        ++freed;
    }
    return false;
}

}  // namespace brenvik
