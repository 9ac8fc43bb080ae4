// The relay's own count of what it handed a link, held to the link's rate the way the library
// holds its writes: evenly paced (a bucket refilled at perSecond, holding at most burst) and at
// most perSecond in any second, counted per millisecond over a window a little longer than the
// library's: the library counts a write when it is made, a moment after
// the hand-off counted here, and must have room when it comes. The sender claims no more than
// this lets go now, so whatever it marks sending is written at once instead of waiting in the
// library behind the rate: after a crash, unknown means written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brenvik::relay {

class SendPace {
public:
    // 0: no limit. burst: the most handed on at once, as the link's sendBurst lets it go.
    void Configure(uint32_t perSecond, int64_t burst = 1);
    bool Limited() const { return perSecond_ != 0; }
    // How many the link may take at nowMs (a large number when not limited); below 0 when more
    // was handed on than the rate allowed (a long text's parts). nowMs must not go backwards.
    int64_t Room(int64_t nowMs);
    // Counts n handed on at nowMs.
    void Count(int64_t n, int64_t nowMs);
    // Milliseconds from nowMs until Room is at least 1 (0: now).
    int64_t WaitMs(int64_t nowMs);

private:
    // The library's second and the time it may take to write what it was handed.
    static constexpr int64_t kWindowMs = 1010;
    void Advance(int64_t nowMs);
    static size_t SlotOf(int64_t ms) {
        return static_cast<size_t>(((ms % kWindowMs) + kWindowMs) % kWindowMs);
    }

    void Refill(int64_t nowMs);

    uint32_t perSecond_ = 0;
    int64_t burst_ = 1;
    double tokens_ = 0;      // what the even pace lets go now
    int64_t tokensMs_ = 0;   // when tokens_ was last brought up to date
    bool begun_ = false;
    int64_t lastMs_ = 0;
    int64_t inWindow_ = 0;  // handed on in (lastMs_ - 1000, lastMs_]
    std::array<int64_t, kWindowMs> counts_{};
};

}  // namespace brenvik::relay
