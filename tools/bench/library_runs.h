// The library's side of the benchmark, through the public header only: submissions from one or
// more threads with their results by callback or by polling CMPP_Deliver, deliveries from the
// gateway, and a started client with nothing to do.
#pragma once

#include <cstdint>

#include "bench_common.h"

namespace bench {

struct SubmitSetup {
    uint16_t port = 0;
    int32_t window = 16;
    int32_t threads = 1;   // submitting threads
    bool polling = false;  // results through CMPP_Deliver instead of a SubmitResultCallback
    int32_t warmUp = 2000;
    int32_t messages = 100000;
};

struct RunFigures {
    bool complete = false;
    double seconds = 0;
    long rejected = 0;  // results other than 0, and events of an unexpected kind
    long windowFull = 0;
    ProcessSample before, after;
};

RunFigures RunLibrarySubmit(const SubmitSetup& setup);

class GatewayProcess;
// CMPP_DELIVER from the gateway to a DeliverCallback or to CMPP_Deliver polling.
RunFigures RunLibraryInbound(GatewayProcess& gateway, bool polling, int32_t warmUp, int32_t delivers);

// A started client left alone for this long: what it costs doing nothing.
RunFigures RunLibraryIdle(uint16_t port, int milliseconds);

}  // namespace bench
