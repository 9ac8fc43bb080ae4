// What every part of brenvik-bench shares: the few CMPP constants the peers need, big-endian
// access, clocks, and the process figures (CPU, context switches, resident memory) of a run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/wire.h"

namespace bench {

constexpr uint32_t kConnect = 0x00000001;
constexpr uint32_t kConnectResp = 0x80000001;
constexpr uint32_t kSubmit = 0x00000004;
constexpr uint32_t kSubmitResp = 0x80000004;
constexpr uint32_t kDeliver = 0x00000005;
constexpr uint32_t kDeliverResp = 0x80000005;
constexpr size_t kHeaderSize = 12;
constexpr size_t kConnectLength = 39;
constexpr size_t kConnectRespLength = 30;
constexpr size_t kSubmitRespLength = 21;
constexpr uint32_t kMaxTotalLength = 4096;  // anything longer means the stream lost its framing
constexpr size_t kContentLength = 20;
constexpr char kSubmitContent[] = "outbound bench 01234";
constexpr char kDeliverContent[] = "inbound bench 012345";
static_assert(sizeof kSubmitContent == kContentLength + 1 && sizeof kDeliverContent == kContentLength + 1);
constexpr size_t kDeliverLength = kHeaderSize + 8 + 21 + 10 + 1 + 1 + 1 + 21 + 1 + 1 + kContentLength + 8;
constexpr int kStallMs = 15000;  // no progress for this long: the run is reported broken

// Big-endian access as the library itself does it.
using brenvik::wire::ReadU32;
using brenvik::wire::WriteHeader;
using brenvik::wire::WriteU32;

int64_t NowNs();

// Figures of this process (the gateway runs in a child process and is not in them).
struct ProcessSample {
    double cpuSeconds = 0;     // user + sys of every thread
    long contextSwitches = 0;  // voluntary and involuntary, every thread
    long residentKb = 0;
    uint64_t allocations = 0;       // malloc and operator new calls before the sample was taken
    uint64_t allocationsAfter = 0;  // ... and after (taking it reads a /proc file)
    int64_t atNs = 0;
};
ProcessSample Sample();
// Allocations made between two samples, not counting those of taking the first.
inline double AllocationsBetween(const ProcessSample& before, const ProcessSample& after) {
    return static_cast<double>(after.allocations - before.allocationsAfter);
}
long PeakResidentKb();

}  // namespace bench
