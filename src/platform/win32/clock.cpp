// Calendar, local and monotonic time on Windows.
#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace brenvik::platform {

uint32_t CalendarSeconds() { return static_cast<uint32_t>(::time(nullptr)); }

LocalTime LocalNow() {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return LocalTime{local.wYear,   local.wMonth,  local.wDay,         local.wHour,
                     local.wMinute, local.wSecond, local.wMilliseconds};
}

int64_t MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

int64_t MonotonicUs() {
    // The counter's frequency is fixed at boot; whole seconds and the rest apart, so that the
    // product cannot overflow.
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const int64_t ticks = static_cast<int64_t>(now.QuadPart);
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

}  // namespace brenvik::platform
