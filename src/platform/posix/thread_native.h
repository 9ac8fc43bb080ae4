// POSIX backend of the worker threads: std::thread.
#pragma once

#include <thread>

namespace brenvik::platform::native {

using Routine = void (*)(void* argument);

class Thread {
public:
    bool Start(Routine routine, void* argument);
    void Join();
    bool Started() const { return thread_.joinable(); }

private:
    std::thread thread_;
};

}  // namespace brenvik::platform::native
