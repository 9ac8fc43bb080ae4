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

}  // namespace brenvik::platform
