// Counts every malloc-family and operator new call of the process, so a run can show how many
// allocations each message costs once the client has started.
#pragma once

#include <cstdint>

namespace bench {

// False when the build cannot hook allocations (under a sanitizer, which owns malloc).
bool AllocationCountingAvailable();
uint64_t AllocationCount();

}  // namespace bench
