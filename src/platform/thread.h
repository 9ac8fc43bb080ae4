// Worker threads. There is no forcible end: a thread's routine returns when told to stop. Each
// backend supplies the native thread behind this class in its own thread_native.h.
#pragma once

#include "thread_native.h"

namespace brenvik::platform {

class Thread {
public:
    using Routine = native::Routine;
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Starts the routine at once; false when the platform could not create the thread.
    bool Start(Routine routine, void* argument) { return native_.Start(routine, argument); }
    // Waits for the routine to return. Does nothing for a thread that was never started.
    void Join() { native_.Join(); }
    bool Started() const { return native_.Started(); }

private:
    native::Thread native_;
};

}  // namespace brenvik::platform
