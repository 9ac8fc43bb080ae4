// The status call's JSON (accounts and links, queue depth by state, the last problems) and the
// page at / that shows it.
#pragma once

#include <string>

#include "sending/link_status.h"
#include "http/metrics.h"
#include "store/store.h"

namespace brenvik::relay {

// answers: the API's answer times, for the last hour's p50 and p99.
std::string StatusJson(LinkStatus& status, Store& store, const LatencyHistogram& answers);
// relay/status/index.html, built into the program.
const std::string& StatusPageHtml();

}  // namespace brenvik::relay
