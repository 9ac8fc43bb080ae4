// Worker threads on std::thread.
#include "platform/thread.h"

#include <system_error>

namespace brenvik::platform {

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

}  // namespace brenvik::platform
