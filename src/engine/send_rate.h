// Pacing a link's submissions to an agreed rate. Sends are due one interval (1 s / perSecond)
// apart, on a grid that a send gone a little late does not move, so a gateway sees them evenly
// spaced; after a pause at most burst go at once. On top of the grid, the sends of the last
// second counted per millisecond (4 KB) keep the bound exact on the millisecond clock: never more
// than perSecond in any 1000 consecutive milliseconds, whatever the pattern of sends. A bound
// finer than the millisecond would carry each late wake-up of the sender into every later second
// (a send may never go sooner than a second after the one perSecond before it), so offers at the
// full rate would wait longer and longer. Only the sender thread uses it.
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
    void Advance(int64_t nowUs);
    void Clear(int64_t ms);
    // Sends due on the grid at nowNs (at most perSecond).
    uint32_t DueNow(int64_t nowNs) const;
    // Where the grid stands at nowNs: a send due not longer ago than the slack is still due
    // there; after a longer pause the grid starts again at nowNs.
    int64_t GridFrom(int64_t nowNs) const { return nextDueNs_ >= nowNs - slackNs_ ? nextDueNs_ : nowNs; }
    static size_t SlotOf(int64_t ms) { return static_cast<size_t>(ms) % kSlots; }

    uint32_t perSecond_ = 0;
    // The grid in nanoseconds, so that the interval of any rate is exact enough; rounded up,
    // never faster than perSecond.
    int64_t intervalNs_ = 0;
    int64_t earlyNs_ = 0;  // how far ahead of the grid a send may go: burst - 1 intervals and a little
    int64_t slackNs_ = 0;  // how late a send may go without moving the grid
    bool begun_ = false;
    int64_t nextDueNs_ = 0;  // when the next send is due on the grid
    int64_t lastUs_ = 0;     // the time of the last Room or WaitUs
    int64_t oldestMs_ = 0;   // the oldest millisecond still counted
    uint32_t inWindow_ = 0;  // sends counted, from oldestMs_ on
    std::array<uint32_t, kSlots> counts_{};
};

}  // namespace brenvik
