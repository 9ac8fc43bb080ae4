// Settings for the Redis store from the configuration.
#include "store/redis/redis_open.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "log.h"

namespace brenvik::relay {

namespace {

// Unique per run: a restarted instance is a new one, and what the old one held is taken over
// after claim_after like any dead instance's.
std::string InstanceId() {
    char host[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even when a long name is
    // cut short.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
    std::random_device random;
    char id[320];
    // The random part tells apart runs that share host name and process id. The longest result,
    // 255 + 1 + 11 + 1 + 8 characters and the terminator, fits in 320.
    std::snprintf(id, sizeof id, "%s-%d-%08x", host, static_cast<int>(getpid()), random());
    return id;
}

}  // namespace

std::unique_ptr<RedisStore> OpenRedisStore(const Config& config, std::string& error) {
    RedisSettings settings;
    if (!ParseRedisUrl(config.storePath, settings.address, error)) {
        error = "store: " + error;
        return nullptr;
    }
    // Set after the parse, so the configuration's values stand whatever the parse left in these
    // fields.
    settings.address.password = config.storePassword;
    settings.address.replicasToAck = config.replicasToAck;
    settings.claimAfter = config.claimAfter;
    settings.leaseTtl = config.leaseTtl;
    settings.retention = config.retention;
    settings.idempotencyTtl = config.idempotencyTtl;
    settings.eventsKept = config.eventsKept;
    settings.instance = InstanceId();
    // The report wait is handed over in milliseconds, as the settle script uses it for PX: 2 s
    // becomes 2000. A max_links of zero or less counts as 1, so an account has at least one lease.
    for (const AccountConfig& account : config.accounts)
        settings.accounts.push_back(
            {account.name, account.resendUnknown,
             std::chrono::duration_cast<std::chrono::milliseconds>(account.reportWait).count(),
             std::max(account.maxLinks, 1)});
    std::string warning;
    std::unique_ptr<RedisStore> store = RedisStore::Open(std::move(settings), error, warning);
    if (store == nullptr) {
        error = "store: " + error;
        return nullptr;
    }
    // A warning does not stop the opening; only a null store does.
    if (!warning.empty()) Logf(LogLevel::Warning, "store: %s", warning.c_str());
    // The id is read back from the store because settings was moved into it.
    Logf(LogLevel::Info, "instance %s on the Redis store", store->Settings().instance.c_str());
    return store;
}

}  // namespace brenvik::relay
