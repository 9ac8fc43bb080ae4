// The one place where the C++ interface's links get their driver.
#include "cxx/link_driver.h"

#include "cxx/threaded_driver.h"

namespace brenvik {

std::unique_ptr<LinkDriver> MakeLinkDriver(const Timing& timing) {
    return std::make_unique<ThreadedDriver>(timing);
}

}  // namespace brenvik
