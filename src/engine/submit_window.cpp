// The threads' submit window: each operation is one hold of windowLock around the session's window.
#include "engine/submit_window.h"

#include <chrono>
#include <cstring>
#include <new>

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
    SessionWindow::Settings window;
    window.size = settings.size;
    window.responseTimeout = settings.responseTimeout;
    window.maxRetries = settings.maxRetries;
    window.retryFlowControl = settings.retryFlowControl;
    window.version = settings.version;
    window.counters = settings.counters;
    window.recordResponseTimes = false;  // MatchAnswers times them from writtenAtUs_
    window.writingCapacity = gatherSlots_;
    gatherBuffer_.reset(new (std::nothrow)
                            uint8_t[static_cast<size_t>(gatherSlots_) * wire::kPacketBufferSize]);
    writtenAtUs_.reset(new (std::nothrow) int64_t[size]());
    if (!gatherBuffer_ || !writtenAtUs_ || !window_.Allocate(window)) {
        Release();
        return false;
    }
    windowSemaphore_.Reset(settings.size, settings.size);
    freePlaces.store(settings.size - 1);
    pendingSends_.store(0);
    flowPauseUntilMs_.store(0);
    sendWakeEvent_.Reset();
    sendWakeSet_ = false;
    gatheredLength_ = 0;
    writtenBase_ = 0;
    return true;
}

void SubmitWindow::Release() {
    gatherBuffer_.reset();
    writtenAtUs_.reset();
    window_.Release();
    gatherSlots_ = 0;
    pendingSends_.store(0);
    sendWakeEvent_.Reset();
    sendWakeSet_ = false;
    windowSemaphore_.Reset(0, 0);
}

void SubmitWindow::GiveBackFreed(int32_t freeBefore) {
    for (int32_t freed = window_.FreePlaces() - freeBefore; freed > 0; --freed) GiveBackPlace();
}

void SubmitWindow::Mirror() {
    pendingSends_.store(window_.PendingSends(), std::memory_order_relaxed);
    // Only the step from nothing waiting wakes the sender; it drains the list before it waits.
    const bool waiting = window_.FirstWaiting() >= 0;
    if (waiting == sendWakeSet_) return;
    sendWakeSet_ = waiting;
    if (waiting) {
        sendWakeEvent_.Set();
    } else {
        sendWakeEvent_.Reset();
    }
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
        if (!window_.Accepting()) {
            // Closed while this call waited: the drain has run, and nothing would report it.
            GiveBackPlace();
            request.ErrorCode = ERR_NOT_STARTED;
            return -1;
        }
        // Out of the free set, still free: no other thread looks at the slot, so it is encoded
        // without the lock, which the sender and the receiver then need not wait for.
        index = window_.Reserve();
        if (index < 0) {
            // Not expected: every place is given back no earlier than its slot is freed. Should
            // the two ever disagree, the place goes back rather than being lost for good.
            GiveBackPlace();
            request.ErrorCode = ERR_WINDOW_FULL;
            return -1;
        }
    }
    const bool encoded = EncodeSubmit(window_.ReservedSlot(index), request, defaults, extras) == 0;
    platform::LockGuard hold(windowLock_);
    if (!encoded || !window_.Accepting()) {
        window_.Unreserve(index);
        GiveBackPlace();
        if (encoded) request.ErrorCode = ERR_NOT_STARTED;  // closed during the encoding
        return -1;
    }
    window_.Occupy(index, tag, settings_.calendarSeconds());
    freePlaces.fetch_sub(1);
    Mirror();
    return 0;
}

bool SubmitWindow::CollectOverdue(ResultBatch& batch) {
    platform::LockGuard hold(windowLock_);
    if (!window_.Accepting()) return false;  // the drain reports everything left
    const int32_t freeBefore = window_.FreePlaces();
    const bool more = window_.CollectOverdueBySeconds(settings_.calendarSeconds(), batch, batch.Room());
    GiveBackFreed(freeBefore);
    return more;
}

int32_t SubmitWindow::Gather(int32_t allowance) {
    platform::LockGuard hold(windowLock_);
    int32_t count = 0;
    size_t used = 0;
    const int64_t nowUs = NowMicros();
    gatheredAtMs_ = settings_.monotonicMs();
    gatheredAtSeconds_ = settings_.calendarSeconds();
    // Copied out under the lock and sent from the copy: a slot may be answered, freed and
    // refilled by other threads while the write is under way.
    while (count < allowance && !window_.WritingFull()) {
        const int32_t index = window_.FirstWaiting();
        if (index < 0) break;
        const size_t length = window_.PacketLength(index);
        std::memcpy(gatherBuffer_.get() + used, window_.Packet(index), length);
        used += length;
        window_.MarkWriting(index, writtenBase_ + used);
        writtenAtUs_[index] = nowUs;
        ++count;
    }
    gatheredLength_ = used;
    Mirror();
    return count;
}

void SubmitWindow::Settle(int32_t count, size_t accepted) {
    if (count == 0) return;
    platform::LockGuard hold(windowLock_);
    // Packets wholly accepted are Sent; the others had a failed try and are Held for the pause.
    window_.Settle(writtenBase_ + accepted, gatheredAtMs_, gatheredAtSeconds_);
    if (accepted < gatheredLength_) window_.CutWrites();
    writtenBase_ += gatheredLength_;
    gatheredLength_ = 0;
    Mirror();
}

bool SubmitWindow::RetryOrGiveUpHeld(ResultBatch& givenUp) {
    platform::LockGuard hold(windowLock_);
    const int32_t freeBefore = window_.FreePlaces();
    const bool more = window_.RetryOrGiveUpHeld(givenUp, givenUp.Room());
    GiveBackFreed(freeBefore);
    Mirror();
    return more;
}

int32_t SubmitWindow::MatchAnswers(const SubmitAnswer* answers, int32_t count, ResultBatch& batch) {
    int32_t taken = 0;
    int32_t freed = 0;
    LinkCounters& counters = *settings_.counters;
    const int64_t nowUs = NowMicros();
    {
        platform::LockGuard hold(windowLock_);
        const int32_t freeBefore = window_.FreePlaces();
        for (; taken < count && !batch.Full(); ++taken) {
            const SubmitAnswer& answer = answers[taken];
            const int32_t index = window_.Find(answer.sequenceId);
            if (index < 0) continue;
            if (window_.OnTheWire(index))
                counters.responseTimes.Record(nowUs / 1000, nowUs - writtenAtUs_[index]);
            if (window_.Answer(answer, nowUs / 1000, batch) == SessionWindow::Matched::Resend)
                flowPauseUntilMs_.store(settings_.monotonicMs() + settings_.flowControlPauseMs,
                                        std::memory_order_relaxed);
        }
        freed = window_.FreePlaces() - freeBefore;
        Mirror();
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
    // The places are not given back: Close resets the window.
    const bool more = window_.Drain(batch, batch.Room());
    Mirror();
    return more;
}

void SubmitWindow::WakeSubmitters() {
    // Each woken submitter finds the window closed and returns its place; enough places for
    // every waiter there can be.
    for (int32_t i = 0; i < settings_.size; ++i) windowSemaphore_.Release();
}

}  // namespace brenvik
