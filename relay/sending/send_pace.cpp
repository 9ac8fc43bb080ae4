// A link's rate as the relay counts it.
#include "sending/send_pace.h"

namespace brenvik::relay {

namespace {
constexpr int64_t kUnlimited = int64_t{1} << 40;
}

// Starts with a full bucket and an empty window. A burst under 1 is raised to 1, or tokens_ could
// never reach the whole token Room needs. tokensMs_ at -1 makes the first Refill only set its
// clock.
void SendPace::Configure(uint32_t perSecond, int64_t burst) {
    perSecond_ = perSecond;
    burst_ = burst < 1 ? 1 : burst;
    tokens_ = static_cast<double>(burst_);
    tokensMs_ = -1;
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
    // Each new millisecond reuses the slot of the one kWindowMs before it, whose count leaves
    // inWindow_, which stays the sum of counts_. After a longer gap one round clears every slot.
    const int64_t steps = nowMs - lastMs_ < kWindowMs ? nowMs - lastMs_ : kWindowMs;
    for (int64_t i = 1; i <= steps; ++i) {
        int64_t& count = counts_[SlotOf(lastMs_ + i)];
        inWindow_ -= count;
        count = 0;
    }
    lastMs_ = nowMs;
}

void SendPace::Refill(int64_t nowMs) {
    if (tokensMs_ >= 0 && nowMs > tokensMs_) {
        // Fractions are kept: at 50 per second, 10 ms add 0.5.
        tokens_ += static_cast<double>(nowMs - tokensMs_) * perSecond_ / 1000.0;
        if (tokens_ > static_cast<double>(burst_)) tokens_ = static_cast<double>(burst_);
    }
    if (nowMs > tokensMs_) tokensMs_ = nowMs;
}

int64_t SendPace::Room(int64_t nowMs) {
    if (perSecond_ == 0) return kUnlimited;
    Advance(nowMs);
    Refill(nowMs);
    // The cast rounds toward zero, so a debt of -0.5 would read as 0; any debt gives -1 instead.
    const int64_t even = tokens_ < 0 ? -1 : static_cast<int64_t>(tokens_);
    const int64_t second = static_cast<int64_t>(perSecond_) - inWindow_;
    return even < second ? even : second;
}

void SendPace::Count(int64_t n, int64_t nowMs) {
    if (perSecond_ == 0 || n <= 0) return;
    Advance(nowMs);
    Refill(nowMs);
    counts_[SlotOf(lastMs_)] += n;
    inWindow_ += n;
    // May go below zero: 2 tokens less 5 parts leave -3, repaid by Refill before Room opens again.
    tokens_ -= static_cast<double>(n);
}

int64_t SendPace::WaitMs(int64_t nowMs) {
    if (Room(nowMs) > 0) return 0;
    // The even pace's next one, and the second's room as its oldest milliseconds leave the window.
    int64_t evenMs = 0;
    // The added 1 covers the fraction cut off: 0.5 tokens at 200 per second need 2.5 ms, so 3.
    if (tokens_ < 1) evenMs = static_cast<int64_t>((1 - tokens_) * 1000.0 / perSecond_) + 1;
    int64_t room = static_cast<int64_t>(perSecond_) - inWindow_;
    int64_t secondMs = 0;
    if (room <= 0) {
        secondMs = kWindowMs;
        // Oldest first, until enough has left: a count made 1000 ms ago leaves in 10.
        for (int64_t ms = lastMs_ - kWindowMs + 1; ms <= lastMs_; ++ms) {
            room += counts_[SlotOf(ms)];
            if (room > 0) {
                secondMs = ms + kWindowMs - lastMs_;
                break;
            }
        }
    }
    return evenMs > secondMs ? evenMs : secondMs;
}

}  // namespace brenvik::relay
