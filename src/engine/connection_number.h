// The numbers that tell a link's connections apart.
#pragma once

#include <cstdint>

namespace brenvik {

// A number for each connection any link of the process makes, never 0 and never used twice, so
// an acknowledgement names its connection whichever client it is handed to.
uint64_t NextConnectionNumber();

}  // namespace brenvik
