// The connection numbers.
#include "engine/connection_number.h"

#include <atomic>

namespace brenvik {

uint64_t NextConnectionNumber() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace brenvik
