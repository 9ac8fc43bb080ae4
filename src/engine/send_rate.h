// Pacing a link's submissions to an agreed rate: at most perSecond sends in any window of one
// second. A count per millisecond over the last second (4 KB), so the bound holds exactly on a
// millisecond clock, whatever the pattern of sends; only the sender thread uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brenvik {

class SendRate {
public:
    // 0: no limit.
    void Configure(uint32_t perSecond);
    bool Limited() const { return perSecond_ != 0; }
    // How many sends may go at nowMs (all when not limited). nowMs must not go backwards.
    uint32_t Room(int64_t nowMs);
    // Counts n sends at the time of the last Room or WaitMs.
    void Count(uint32_t n);
    // 0 when a send may go at nowMs, otherwise the milliseconds until one may.
    int64_t WaitMs(int64_t nowMs);
    // Room for one at nowMs taken and counted: 0; otherwise as WaitMs.
    int64_t Take(int64_t nowMs);

private:
    static constexpr int64_t kWindowMs = 1000;
    void Advance(int64_t nowMs);
    static size_t SlotOf(int64_t ms) {
        return static_cast<size_t>(((ms % kWindowMs) + kWindowMs) % kWindowMs);
    }

    uint32_t perSecond_ = 0;
    bool begun_ = false;
    int64_t lastMs_ = 0;
    uint32_t inWindow_ = 0;  // sends in (lastMs_ - 1000, lastMs_]
    std::array<uint32_t, kWindowMs> counts_{};
};

}  // namespace brenvik
