// Counts per wall-clock minute for the last hour, in memory: the status page's chart and its
// answer times. A fixed ring of 60 minutes, each slot taken over by the minute that next falls
// on it, so nothing grows and nothing needs a timer to roll over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brenvik::relay {

template <size_t N>
class MinuteRing {
public:
    static constexpr int64_t kMinuteMs = 60000;
    static constexpr int kMinutes = 60;

    struct Minute {
        int64_t startMs = 0;
        std::array<uint64_t, N> counts{};
    };

    void Add(size_t index, int64_t nowMs, uint64_t count = 1) {
        const int64_t minute = nowMs / kMinuteMs;
        std::lock_guard<std::mutex> hold(mutex_);
        Slot& slot = slots_[static_cast<size_t>(minute % kMinutes)];
        if (slot.minute != minute) slot = Slot{minute, {}};
        slot.counts[index] += count;
    }

    // The 60 minutes up to and including now's, oldest first; a minute with nothing counted is
    // all zeros. A slot from a later minute (the clock was set back) counts as empty.
    std::vector<Minute> LastHour(int64_t nowMs) const {
        const int64_t current = nowMs / kMinuteMs;
        std::vector<Minute> minutes(kMinutes);
        std::lock_guard<std::mutex> hold(mutex_);
        for (int i = 0; i < kMinutes; ++i) {
            const int64_t minute = current - (kMinutes - 1) + i;
            Minute& out = minutes[static_cast<size_t>(i)];
            out.startMs = minute * kMinuteMs;
            const Slot& slot = slots_[static_cast<size_t>(((minute % kMinutes) + kMinutes) % kMinutes)];
            if (slot.minute == minute) out.counts = slot.counts;
        }
        return minutes;
    }

private:
    struct Slot {
        int64_t minute = -1;
        std::array<uint64_t, N> counts{};
    };
    mutable std::mutex mutex_;
    std::array<Slot, kMinutes> slots_{};
};

}  // namespace brenvik::relay
