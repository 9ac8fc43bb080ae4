// Pacing a link's submissions to an agreed rate. Sends are due one interval (1 s / perSecond)
// apart, on a grid that a late send does not move: a send that went late, or a pause of the
// application's, leaves the grid behind, and the sends missed (at most those of kCreditMs) are
// made up at twice the rate, so a message offered at the rate never stays late. No two sends are
// closer than half an interval, except that after a pause up to burst may go at once (and above
// 500 a second, where the sender's millisecond sleeps set the pace, up to 2 ms of them). On top of
// the grids, the sends of the last second counted per millisecond (4 KB) keep the bound exact on
// the millisecond clock: never more than perSecond in any 1000 consecutive milliseconds, whatever
// the pattern of sends. A bound finer than the millisecond would carry each late wake-up of the
// sender (its waits are whole milliseconds) into every later second. Only the sender thread uses
// it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brenvik {

class SendRate {
public:
    // perSecond 0: no limit. burst: sends that may go at once after a pause, at least 1.
    void Configure(uint32_t perSecond, uint32_t burst = 1);
    bool Limited() const { return perSecond_ != 0; }
    // How many sends may go at nowUs (all when not limited). nowUs must not go backwards.
    uint32_t Room(int64_t nowUs);
    // Counts n sends at the time of the last Room or WaitUs.
    void Count(uint32_t n);
    // 0 when a send may go at nowUs, otherwise the microseconds until one may.
    int64_t WaitUs(int64_t nowUs);
    // Room for one at nowUs taken and counted: 0; otherwise as WaitUs.
    int64_t Take(int64_t nowUs);

private:
    // A second's milliseconds, and room to spare.
    static constexpr size_t kSlots = 1024;
    // Sends missed further back than this are not made up.
    static constexpr int64_t kCreditMs = 100;
    void Advance(int64_t nowUs);
    void Clear(int64_t ms);
    // Sends due at nowNs on a grid whose next send is due at next, one every interval, and the
    // nanoseconds until one is when none is.
    struct Due {
        uint32_t count;
        int64_t waitNs;
    };
    static Due DueOn(int64_t next, int64_t intervalNs, int64_t earlyNs, int64_t nowNs);
    uint32_t DueNow(int64_t* waitNs) const;
    // Where the rate's grid stands at nowNs: at most kCreditMs behind.
    int64_t RateFrom(int64_t nowNs) const;
    // Where the making-up grid stands: a little behind while sends keep coming, at nowNs after a
    // pause.
    int64_t PeakFrom(int64_t nowNs) const {
        return nextPeakNs_ >= nowNs - peakSlackNs_ ? nextPeakNs_ : nowNs;
    }
    static size_t SlotOf(int64_t ms) { return static_cast<size_t>(ms) % kSlots; }

    uint32_t perSecond_ = 0;
    // The grids in nanoseconds, so that the interval of any rate is exact enough; rounded up,
    // never faster than perSecond.
    int64_t intervalNs_ = 0;
    int64_t creditNs_ = 0;     // how far behind the rate's grid may fall and be made up
    int64_t earlyNs_ = 0;      // how far ahead of the rate's grid a send may go
    int64_t peakNs_ = 0;       // half an interval: the pace of making up
    int64_t peakEarlyNs_ = 0;  // burst - 1 half intervals: a burst after a pause
    int64_t peakSlackNs_ = 0;
    bool begun_ = false;
    int64_t nextDueNs_ = 0;   // when the next send is due at the agreed rate
    int64_t nextPeakNs_ = 0;  // ... and at twice it
    int64_t lastUs_ = 0;      // the time of the last Room or WaitUs
    int64_t oldestMs_ = 0;    // the oldest millisecond still counted
    uint32_t inWindow_ = 0;   // sends counted, from oldestMs_ on
    std::array<uint32_t, kSlots> counts_{};
};

}  // namespace brenvik
