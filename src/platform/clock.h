// Calendar and local time.
#pragma once

#include <cstdint>

namespace brenvik::platform {

struct LocalTime {
    int year;         // e.g. 2026
    int month;        // 1 to 12
    int day;          // 1 to 31
    int hour;         // 0 to 23
    int minute;       // 0 to 59
    int second;       // 0 to 60
    int millisecond;  // 0 to 999
};

// Seconds since the epoch, truncated to 32 bits: ages are computed in unsigned 32-bit arithmetic.
uint32_t CalendarSeconds();

// The current local time, by the process's time-zone rules.
LocalTime LocalNow();

// A monotonic clock in milliseconds, for deadlines inside the library.
int64_t MonotonicMs();

// The same clock in microseconds, for pacing sends within a millisecond.
int64_t MonotonicUs();

}  // namespace brenvik::platform
