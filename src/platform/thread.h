// Worker threads. There is no forcible end: a thread's routine returns when told to stop.
#pragma once

#include <thread>

namespace brenvik::platform {

class Thread {
public:
    using Routine = void (*)(void* argument);
    // Starts the routine at once; false when the platform could not create the thread.
    bool Start(Routine routine, void* argument);
    // Waits for the routine to return. Does nothing for a thread that was never started.
    void Join();
    bool Started() const { return thread_.joinable(); }

private:
    std::thread thread_;
};

}  // namespace brenvik::platform
