// The counting hook: malloc, calloc and realloc are defined here and forward to glibc's own
// entry points, so calls from libbrenvik and from the C++ runtime (operator new allocates through
// malloc) are counted too. A sanitizer build leaves malloc to the sanitizer.
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

#if defined(BRENVIK_BENCH_COUNT_ALLOCATIONS)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}
#endif

namespace bench {

bool AllocationCountingAvailable() {
#if defined(BRENVIK_BENCH_COUNT_ALLOCATIONS)
    return true;
#else
    return false;
#endif
}

uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace bench
