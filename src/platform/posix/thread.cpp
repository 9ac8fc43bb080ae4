// Worker threads on std::thread.
#include <system_error>

#include "thread_native.h"

namespace brenvik::platform::native {

bool Thread::Start(Routine routine, void* argument) {
    try {
        thread_ = std::thread(routine, argument);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Thread::Join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace brenvik::platform::native
