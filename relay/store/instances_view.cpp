// The instances sharing a store, shown.
#include "store/instances_view.h"

#include <nlohmann/json.hpp>

#include "store/redis/redis_connection.h"

namespace brenvik::relay {

std::string RenderInstanceMetrics(Store& store) {
    std::vector<InstanceRecord> instances = store.Instances();
    if (instances.empty()) return "";
    std::string out =
        "# HELP brenvik_relay_leases Link leases this instance holds.\n# TYPE brenvik_relay_leases gauge\n";
    for (const auto& [account, held] : instances.front().leases)
        out += "brenvik_relay_leases{account=\"" + account + "\"} " + std::to_string(held) + "\n";
    out +=
        "# HELP brenvik_relay_live_instances Relays with a live heartbeat on the shared store.\n"
        "# TYPE brenvik_relay_live_instances gauge\nbrenvik_relay_live_instances " +
        std::to_string(instances.size()) + "\n";
    out +=
        "# HELP brenvik_relay_redis_round_trips_total Round trips to Redis (a pipeline counts once).\n"
        "# TYPE brenvik_relay_redis_round_trips_total counter\nbrenvik_relay_redis_round_trips_total " +
        std::to_string(RedisConnection::roundTrips.load()) + "\n";
    out +=
        "# HELP brenvik_relay_redis_commands_total Commands sent to Redis.\n"
        "# TYPE brenvik_relay_redis_commands_total counter\nbrenvik_relay_redis_commands_total " +
        std::to_string(RedisConnection::commands.load()) + "\n";
    return out;
}

bool LinksHealthy(LinkStatus& status, Store& store) {
    std::vector<InstanceRecord> instances = store.Instances();
    if (instances.empty()) return status.AllLinksUp();
    const std::map<std::string, int>& held = instances.front().leases;
    for (const auto& account : status.Snapshot()) {
        int up = 0;
        for (const LinkState& link : account.links) up += link.up ? 1 : 0;
        auto found = held.find(account.account);
        if (up < (found == held.end() ? 0 : found->second)) return false;
    }
    return true;
}

std::string InstancesJson(Store& store) {
    nlohmann::json list = nlohmann::json::array();
    for (const InstanceRecord& instance : store.Instances())
        list.push_back({{"id", instance.id},
                        {"listen", instance.listen},
                        {"seen_ms", instance.seenMs},
                        {"leases", instance.leases}});
    return list.dump();
}

}  // namespace brenvik::relay
