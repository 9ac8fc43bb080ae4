// The one place where the C++ interface's links get their driver.
#include "cxx/link_driver.h"

#include <cstdlib>
#include <cstring>

#include "cxx/loop_driver.h"
#include "cxx/threaded_driver.h"

namespace brenvik {

namespace {

bool ThreadsChosen() {
    static const bool threads = [] {
        const char* choice = std::getenv("BRENVIK_LINK_DRIVER");
        return choice != nullptr && std::strcmp(choice, "threads") == 0;
    }();
    return threads;
}

}  // namespace

std::unique_ptr<LinkDriver> MakeLinkDriver(const Timing& timing) {
    if (ThreadsChosen()) return std::make_unique<ThreadedDriver>(timing);
    return std::make_unique<LoopDriver>(timing);
}

}  // namespace brenvik
