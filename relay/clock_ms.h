// The relay's clocks in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace brenvik::relay {

// Wall time: for timestamps that are stored, shared between instances or shown.
inline int64_t WallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Steady time: for pauses and deadlines, which a step of the wall clock must not stretch.
inline int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace brenvik::relay
