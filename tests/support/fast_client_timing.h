// FastTiming for clients of the C++ interface, which keep the pointer they are given: one object
// for the whole test program, shared by its files.
#pragma once

#include "cxx/engine_timing.h"
#include "support/client_peer.h"

namespace brenvik::test {

inline const detail::EngineTiming kFast{FastTiming()};

}  // namespace brenvik::test
