// The send rate of a link: two due grids for evenness, the last second's sends for the bound.
#include "engine/send_rate.h"

#include <algorithm>
#include <cstdint>

namespace brenvik {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A send offered a little before it is due goes at once: the sender's waits are whole
// milliseconds, so waiting out a few microseconds would hold it a millisecond. Up to half an
// interval, and at most this much.
constexpr int64_t kMaxEarlyNs = 1'000'000;
// Making up at twice the rate when that is more than one send per millisecond needs a little
// credit too, or whole-millisecond sleeps would hold it to one send a wake-up.
constexpr int64_t kPeakSlackNs = 2'000'000;

}  // namespace

void SendRate::Configure(uint32_t perSecond, uint32_t burst) {
    perSecond_ = perSecond;
    begun_ = false;
    inWindow_ = 0;
    counts_.fill(0);
    if (perSecond == 0) return;
    if (burst < 1) burst = 1;
    intervalNs_ = (kNsPerSecond + perSecond - 1) / perSecond;
    creditNs_ = std::max(kCreditMs * 1'000'000, 2 * intervalNs_);
    earlyNs_ = std::min(intervalNs_ / 2, kMaxEarlyNs);
    peakNs_ = (intervalNs_ + 1) / 2;
    peakEarlyNs_ = static_cast<int64_t>(burst - 1) * peakNs_;
    peakSlackNs_ = peakNs_ <= 1'000'000 ? kPeakSlackNs : 0;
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
        nextDueNs_ = nextPeakNs_ = nowUs * 1000;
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
    // While the second is full nothing is missed: the rate's grid gathers no credit.
    if (inWindow_ >= perSecond_) nextDueNs_ = std::max(nextDueNs_, nowUs * 1000);
}

int64_t SendRate::RateFrom(int64_t nowNs) const { return std::max(nextDueNs_, nowNs - creditNs_); }

SendRate::Due SendRate::DueOn(int64_t next, int64_t intervalNs, int64_t earlyNs, int64_t nowNs) {
    if (nowNs + earlyNs < next) return Due{0, next - earlyNs - nowNs};
    const int64_t due = (nowNs + earlyNs - next) / intervalNs + 1;
    return Due{due < UINT32_MAX ? static_cast<uint32_t>(due) : UINT32_MAX, 0};
}

uint32_t SendRate::DueNow(int64_t* waitNs) const {
    const int64_t nowNs = lastUs_ * 1000;
    const Due rate = DueOn(RateFrom(nowNs), intervalNs_, earlyNs_, nowNs);
    const Due peak = DueOn(PeakFrom(nowNs), peakNs_, peakEarlyNs_, nowNs);
    *waitNs = std::max(rate.waitNs, peak.waitNs);
    return std::min({rate.count, peak.count, perSecond_});
}

uint32_t SendRate::Room(int64_t nowUs) {
    if (perSecond_ == 0) return UINT32_MAX;
    Advance(nowUs);
    int64_t waitNs = 0;
    const uint32_t due = DueNow(&waitNs);
    const uint32_t left = perSecond_ - inWindow_;
    return due < left ? due : left;
}

void SendRate::Count(uint32_t n) {
    if (perSecond_ == 0 || n == 0) return;
    const int64_t ms = lastUs_ / 1000;
    counts_[SlotOf(ms)] += n;
    inWindow_ += n;
    const int64_t nowNs = lastUs_ * 1000;
    nextDueNs_ = RateFrom(nowNs) + static_cast<int64_t>(n) * intervalNs_;
    nextPeakNs_ = PeakFrom(nowNs) + static_cast<int64_t>(n) * peakNs_;
}

int64_t SendRate::Take(int64_t nowUs) {
    const int64_t wait = WaitUs(nowUs);
    if (wait == 0) Count(1);
    return wait;
}

int64_t SendRate::WaitUs(int64_t nowUs) {
    if (Room(nowUs) > 0) return 0;
    int64_t waitNs = 0;
    DueNow(&waitNs);
    int64_t waitUs = (waitNs + 999) / 1000;  // rounded up: at the time returned the send is due
    if (inWindow_ >= perSecond_) {
        // Full: room comes when the oldest millisecond with sends leaves the window.
        for (int64_t ms = oldestMs_; ms <= lastUs_ / 1000; ++ms) {
            if (counts_[SlotOf(ms)] == 0) continue;
            waitUs = std::max(waitUs, (ms + 1000) * 1000 - lastUs_);
            break;
        }
    }
    return waitUs > 0 ? waitUs : 1;
}

}  // namespace brenvik
