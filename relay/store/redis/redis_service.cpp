// Settings for the Redis store from the configuration.
#include "store/redis/redis_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "log.h"

namespace brenvik::relay {

namespace {

// Unique per run: a restarted instance is a new one, and what the old one held is taken over
// after claim_after like any dead instance's.
std::string InstanceId() {
    char host[256] = {};
    // The buffer starts zeroed and one byte is held back from gethostname, so even a name cut at
    // 255 characters ends in a zero. A failed call or an empty name gives the plain word host
    // instead.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
    std::random_device random;
    char id[320];
    // Gives for example relay1-4711-0badcafe. The random part tells runs apart where host and
    // process id repeat, as they do in restarted containers.
    std::snprintf(id, sizeof id, "%s-%d-%08x", host, static_cast<int>(getpid()), random());
    return id;
}

}  // namespace

// Parses the address, fills in the rest of the settings, then lets RedisStore::Open check the
// server. Either failure returns nullptr with the reason prefixed by "store: ".
std::unique_ptr<RedisStore> OpenRedisStore(const Config& config, std::string& error) {
    RedisSettings settings;
    if (!ParseRedisUrl(config.storePath, settings.address, error)) {
        error = "store: " + error;
        return nullptr;
    }
    settings.address.password = config.storePassword;
    settings.address.replicasToAck = config.replicasToAck;
    settings.claimAfter = config.claimAfter;
    settings.leaseTtl = config.leaseTtl;
    settings.retention = config.retention;
    settings.idempotencyTtl = config.idempotencyTtl;
    settings.eventsKept = config.eventsKept;
    settings.instance = InstanceId();
    // A maxLinks of 0 or less becomes 1, so ClaimFor has at least one lease key to name. The
    // report wait is turned into milliseconds, the unit the scripts are given.
    for (const AccountConfig& account : config.accounts)
        settings.accounts.push_back(
            {account.name, account.resendUnknown,
             std::chrono::duration_cast<std::chrono::milliseconds>(account.reportWait).count(),
             std::max(account.maxLinks, 1)});
    std::string warning;
    // The settings are moved away here, so what is needed later is read back through
    // store->Settings().
    std::unique_ptr<RedisStore> store = RedisStore::Open(std::move(settings), error, warning);
    if (store == nullptr) {
        error = "store: " + error;
        return nullptr;
    }
    if (!warning.empty()) Logf(LogLevel::Warning, "store: %s", warning.c_str());
    Logf(LogLevel::Info, "instance %s on the Redis store", store->Settings().instance.c_str());
    return store;
}

std::string RenderInstanceMetrics(Store& store) {
    std::vector<InstanceRecord> instances = store.Instances();
    if (instances.empty()) return "";
    std::string out =
        "# HELP brenvik_relay_leases Link leases this instance holds.\n# TYPE brenvik_relay_leases gauge\n";
    for (const auto& [account, held] : instances.front().leases)
        out += "brenvik_relay_leases{account=\"" + account + "\"} " + std::to_string(held) + "\n";
    // The Redis store puts this instance first in Instances() whether or not its heartbeat got
    // through, so this gauge is at least 1 on a shared store.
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

// Compares, per account, the links that are up with the leases held. With 2 leases and 1 link up
// the answer is false; with 1 lease and 1 of 4 links up the account passes. An account missing
// from the leases needs 0 links.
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
    // The leases map turns into a JSON object of account to count, so an instance that holds none
    // shows an empty object or null-free list entry.
    for (const InstanceRecord& instance : store.Instances())
        list.push_back({{"id", instance.id},
                        {"listen", instance.listen},
                        {"seen_ms", instance.seenMs},
                        {"leases", instance.leases}});
    return list.dump();
}

}  // namespace brenvik::relay
