// What the relays sharing a store tell of themselves, as the API shows it: for /metrics,
// /healthz and the status call. On a store of one machine there are none, and the links are
// every configured one.
#pragma once

#include <string>

#include "sending/link_status.h"
#include "store/store.h"

namespace brenvik::relay {

// For /metrics, on a shared store: this instance's leases, the live instances, and the Redis
// round trips and commands so far. Empty on a store of one machine.
std::string RenderInstanceMetrics(Store& store);
// For /healthz: every configured link up on one machine; on a shared store, every link this
// instance holds a lease for (an instance with a smaller share is not unhealthy).
bool LinksHealthy(LinkStatus& status, Store& store);
// For the status call: the live instances with their leases (an empty array on one machine).
std::string InstancesJson(Store& store);

}  // namespace brenvik::relay
