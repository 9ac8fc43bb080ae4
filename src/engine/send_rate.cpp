// The send rate of a link, and the two engine steps built on it: the sender's pacing before each
// send, and the flow-control retry of a submission the gateway answered with Result 8.
#include "engine/send_rate.h"

#include <cstdint>

#include "client/cmpp_client.h"

namespace brenvik {

void SendRate::Configure(uint32_t perSecond) {
    perSecond_ = perSecond;
    begun_ = false;
    inWindow_ = 0;
    counts_.fill(0);
}

void SendRate::Advance(int64_t nowMs) {
    if (!begun_) {
        begun_ = true;
        lastMs_ = nowMs;
        return;
    }
    if (nowMs <= lastMs_) return;
    // Milliseconds that left the window lose their sends.
    const int64_t steps = nowMs - lastMs_ < kWindowMs ? nowMs - lastMs_ : kWindowMs;
    for (int64_t i = 1; i <= steps; ++i) {
        uint32_t& count = counts_[SlotOf(lastMs_ + i)];
        inWindow_ -= count;
        count = 0;
    }
    lastMs_ = nowMs;
}

uint32_t SendRate::Room(int64_t nowMs) {
    if (perSecond_ == 0) return UINT32_MAX;
    Advance(nowMs);
    return perSecond_ - inWindow_;
}

void SendRate::Count(uint32_t n) {
    if (perSecond_ == 0) return;
    counts_[SlotOf(lastMs_)] += n;
    inWindow_ += n;
}

int64_t SendRate::Take(int64_t nowMs) {
    const int64_t wait = WaitMs(nowMs);
    if (wait == 0) Count(1);
    return wait;
}

int64_t SendRate::WaitMs(int64_t nowMs) {
    if (Room(nowMs) > 0) return 0;
    // Full: room comes when the oldest millisecond with sends leaves the window.
    for (int64_t ms = lastMs_ - kWindowMs + 1; ms <= lastMs_; ++ms) {
        if (counts_[SlotOf(ms)] != 0) return ms + kWindowMs - lastMs_;
    }
    return 1;
}

void CmppClient::PaceSend() {
    for (;;) {
        if (Stopping()) return;
        const int64_t now = timing_.monotonicMs();
        int64_t waitMs = flowPauseUntilMs.load(std::memory_order_relaxed) - now;
        if (waitMs <= 0) waitMs = sendRate.WaitMs(now);
        if (waitMs <= 0) return;
        stopEvent.Wait(Slice(waitMs));
    }
}

int32_t CmppClient::PacedAllowance(int32_t wanted) {
    if (!sendRate.Limited()) return wanted;
    const uint32_t room = sendRate.Room(timing_.monotonicMs());
    return room < static_cast<uint32_t>(wanted) ? static_cast<int32_t>(room) : wanted;
}

bool CmppClient::RequeueForFlowControl(int32_t index, int32_t result) {
    constexpr int32_t kFlowControl = 8;  // the gateway's "too fast" Result
    SubmitSlot& slot = slots[index];
    // Attempts counts the sends so far; each resend for flow control spends one retry.
    if (!retryFlowControl || result != kFlowControl || book.IsWaiting(index) ||
        slot.Attempts - 1 >= maxRetries) {
        return false;
    }
    slot.State = kSlotQueued;
    flowPauseUntilMs.store(timing_.monotonicMs() + timing_.flowControlPauseMs, std::memory_order_relaxed);
    pendingSends.fetch_add(1);
    QueueToSend(index);
    return true;
}

}  // namespace brenvik
