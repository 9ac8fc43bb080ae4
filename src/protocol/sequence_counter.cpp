#include "protocol/sequence_counter.h"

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

}  // namespace brenvik
