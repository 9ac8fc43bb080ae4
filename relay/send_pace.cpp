// A link's rate as the relay counts it.
#include "send_pace.h"

namespace brenvik::relay {

namespace {
constexpr int64_t kUnlimited = int64_t{1} << 40;
}

void SendPace::Configure(uint32_t perSecond) {
    perSecond_ = perSecond;
    begun_ = false;
    inWindow_ = 0;
    counts_.fill(0);
}

void SendPace::Advance(int64_t nowMs) {
    if (!begun_) {
        begun_ = true;
        lastMs_ = nowMs;
        return;
    }
    if (nowMs <= lastMs_) return;
    const int64_t steps = nowMs - lastMs_ < kWindowMs ? nowMs - lastMs_ : kWindowMs;
    for (int64_t i = 1; i <= steps; ++i) {
        int64_t& count = counts_[SlotOf(lastMs_ + i)];
        inWindow_ -= count;
        count = 0;
    }
    lastMs_ = nowMs;
}

int64_t SendPace::Room(int64_t nowMs) {
    if (perSecond_ == 0) return kUnlimited;
    Advance(nowMs);
    return static_cast<int64_t>(perSecond_) - inWindow_;
}

void SendPace::Count(int64_t n, int64_t nowMs) {
    if (perSecond_ == 0 || n <= 0) return;
    Advance(nowMs);
    counts_[SlotOf(lastMs_)] += n;
    inWindow_ += n;
}

int64_t SendPace::WaitMs(int64_t nowMs) {
    int64_t room = Room(nowMs);
    if (room > 0) return 0;
    // Room comes as the oldest milliseconds with sends leave the window.
    for (int64_t ms = lastMs_ - kWindowMs + 1; ms <= lastMs_; ++ms) {
        room += counts_[SlotOf(ms)];
        if (room > 0) return ms + kWindowMs - lastMs_;
    }
    return kWindowMs;
}

}  // namespace brenvik::relay
