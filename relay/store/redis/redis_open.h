// The Redis store opened from the relay's configuration: its address and password, this run's
// instance id, and the accounts' settings that the store's scripts need.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "store/redis/redis_store.h"

namespace brenvik::relay {

// nullptr and the reason when Redis cannot be reached; a weak durability setting is printed.
std::unique_ptr<RedisStore> OpenRedisStore(const Config& config, std::string& error);

}  // namespace brenvik::relay
