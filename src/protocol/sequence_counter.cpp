#include "protocol/sequence_counter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

namespace brenvik {

uint32_t SequenceCounter::SeedFromLocalTime() {
    platform::LocalTime now = platform::LocalNow();
    char text[16];
    std::snprintf(text, sizeof text, "%d%d%d%d", now.hour, now.month, now.minute, now.millisecond);
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

uint32_t SequenceCounter::SeedForNewClient() {
    static std::atomic<uint32_t> made{0};  // constant-initialised: no constructor runs at load
    const uint32_t earlier = made.fetch_add(1, std::memory_order_relaxed);
    return SeedFromLocalTime() + earlier * 0x9E3779B9u;
}

}  // namespace brenvik
