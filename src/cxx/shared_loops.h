// The event loops that serve the C++ interface's links in this process: one group, made when the
// first link starts and ended, its threads joined, when the last link using it closes, so that
// nothing of the library runs once no link is open (and an unloaded library leaves no thread).
#pragma once

#include <cstddef>

#include "engine/loop/event_loop.h"

namespace brenvik {

class SharedLoops {
public:
    // The loop for a new link: the group is made with `threads` loops (at least one) when none
    // runs; otherwise the running group serves, whatever its size. The loop with the fewest
    // links is chosen. nullptr when the group could not start.
    static engine::loop::EventLoop* Acquire(size_t threads);
    // The link on this loop is gone; the last one ends the group. Never from a loop's thread.
    static void Release(engine::loop::EventLoop* loop);
};

}  // namespace brenvik
