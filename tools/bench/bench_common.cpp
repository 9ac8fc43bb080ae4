// Clocks and process figures for brenvik-bench.
#include "bench_common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "allocation_counter.h"

namespace bench {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

long ResidentKb() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return -1;
    long size = 0, resident = -1;
    if (std::fscanf(file, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(file);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

ProcessSample Sample() {
    ProcessSample sample;
    sample.allocations = AllocationCount();  // first: the figures below must not count
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    sample.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    sample.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
    sample.residentKb = ResidentKb();
    sample.atNs = NowNs();
    sample.allocationsAfter = AllocationCount();
    return sample;
}

long PeakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace bench
