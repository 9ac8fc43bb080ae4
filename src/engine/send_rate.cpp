// The send rate of a link: a due grid for evenness, the last second's sends for the bound.
#include "engine/send_rate.h"

#include <algorithm>
#include <cstdint>

namespace brenvik {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A late wake-up of the sender (its waits are whole milliseconds) is made up on the grid rather
// than lost from the rate: up to half an interval, and at least this much.
constexpr int64_t kMinSlackNs = 2'000'000;
// A send offered a little before it is due goes at once: the sender's waits are whole
// milliseconds, so waiting out a few microseconds would hold it a millisecond. Up to half an
// interval, and at most this much.
constexpr int64_t kMaxEarlyNs = 1'000'000;

}  // namespace

void SendRate::Configure(uint32_t perSecond, uint32_t burst) {
    perSecond_ = perSecond;
    begun_ = false;
    inWindow_ = 0;
    counts_.fill(0);
    if (perSecond == 0) return;
    if (burst < 1) burst = 1;
    intervalNs_ = (kNsPerSecond + perSecond - 1) / perSecond;
    earlyNs_ = static_cast<int64_t>(burst - 1) * intervalNs_ + std::min(intervalNs_ / 2, kMaxEarlyNs);
    slackNs_ = intervalNs_ / 2 > kMinSlackNs ? intervalNs_ / 2 : kMinSlackNs;
}

void SendRate::Clear(int64_t ms) {
    uint32_t& count = counts_[SlotOf(ms)];
    inWindow_ -= count;
    count = 0;
}

void SendRate::Advance(int64_t nowUs) {
    const int64_t nowMs = nowUs / 1000;
    if (!begun_) {
        begun_ = true;
        lastUs_ = nowUs;
        oldestMs_ = nowMs;
        nextDueNs_ = nowUs * 1000;
        return;
    }
    if (nowUs <= lastUs_) return;
    lastUs_ = nowUs;
    // A send in millisecond m counts until millisecond m + 1000.
    const int64_t allOut = nowMs - 1000;
    if (allOut - oldestMs_ >= static_cast<int64_t>(kSlots)) {
        counts_.fill(0);
        inWindow_ = 0;
        oldestMs_ = allOut + 1;
    }
    for (; oldestMs_ <= allOut; ++oldestMs_) Clear(oldestMs_);
}

uint32_t SendRate::DueNow(int64_t nowNs) const {
    const int64_t from = GridFrom(nowNs);
    if (nowNs + earlyNs_ < from) return 0;
    const int64_t due = (nowNs + earlyNs_ - from) / intervalNs_ + 1;
    return due < perSecond_ ? static_cast<uint32_t>(due) : perSecond_;
}

uint32_t SendRate::Room(int64_t nowUs) {
    if (perSecond_ == 0) return UINT32_MAX;
    Advance(nowUs);
    const uint32_t due = DueNow(lastUs_ * 1000);
    const uint32_t left = perSecond_ - inWindow_;
    return due < left ? due : left;
}

void SendRate::Count(uint32_t n) {
    if (perSecond_ == 0 || n == 0) return;
    const int64_t ms = lastUs_ / 1000;
    counts_[SlotOf(ms)] += n;
    inWindow_ += n;
    nextDueNs_ = GridFrom(lastUs_ * 1000) + static_cast<int64_t>(n) * intervalNs_;
}

int64_t SendRate::Take(int64_t nowUs) {
    const int64_t wait = WaitUs(nowUs);
    if (wait == 0) Count(1);
    return wait;
}

int64_t SendRate::WaitUs(int64_t nowUs) {
    if (Room(nowUs) > 0) return 0;
    const int64_t nowNs = lastUs_ * 1000;
    int64_t waitUs = 0;
    // Rounded up: at the time returned the send is due.
    if (DueNow(nowNs) == 0) waitUs = (GridFrom(nowNs) - earlyNs_ - nowNs + 999) / 1000;
    if (inWindow_ >= perSecond_) {
        // Full: room comes when the oldest millisecond with sends leaves the window.
        for (int64_t ms = oldestMs_; ms <= lastUs_ / 1000; ++ms) {
            if (counts_[SlotOf(ms)] == 0) continue;
            const int64_t leavesUs = (ms + 1000) * 1000 - lastUs_;
            if (leavesUs > waitUs) waitUs = leavesUs;
            break;
        }
    }
    return waitUs > 0 ? waitUs : 1;
}

}  // namespace brenvik
