// The Redis store opened from the relay's configuration: its address and password, this run's
// instance id, and the accounts' settings that the store's scripts need.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "sending/link_status.h"
#include "store/redis/redis_store.h"

namespace brenvik::relay {

// nullptr and the reason when Redis cannot be reached; a weak durability setting is printed.
std::unique_ptr<RedisStore> OpenRedisStore(const Config& config, std::string& error);

// For /metrics, on a shared store: this instance's leases, the live instances, and the Redis
// round trips and commands so far. Empty on a store of one machine.
std::string RenderInstanceMetrics(Store& store);
// For /healthz: every configured link up on one machine; on a shared store, every link this
// instance holds a lease for (an instance with a smaller share is not unhealthy).
bool LinksHealthy(LinkStatus& status, Store& store);
// For the status call: the live instances with their leases (an empty array on one machine).
std::string InstancesJson(Store& store);

}  // namespace brenvik::relay
