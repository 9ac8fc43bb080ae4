// Taking, renewing and giving back link leases.
#include "store/redis/redis_link_leases.h"

#include <algorithm>

#include "store/redis/redis_keys.h"
#include "store/redis/redis_scripts.h"

namespace brenvik::relay {

// Shares an account's link numbers, 0 to maxLinks - 1, among instances as leases kept in Redis.
// Share says how many this instance should hold, Acquire takes one more, Renew prolongs those
// held, and Release gives one back. The caller keeps the Held list and must renew within leaseTtl,
// or the key expires and another instance can take it. maxLinks must be above zero, as next_ is
// taken modulo it.
LinkLeases::LinkLeases(RedisStore& store, std::string account, int maxLinks)
    : store_(store), account_(std::move(account)), maxLinks_(maxLinks) {
    // Instances start looking at different leases, so that they rarely race for the same one.
    next_ =
        static_cast<int>(std::hash<std::string>{}(store.Settings().instance) % static_cast<size_t>(maxLinks));
}

// Instances that see the same live list agree without talking, as each sorts the ids: with 8 links
// and 3 instances, ranks 0 and 1 get 3 and rank 2 gets 2.
int LinkLeases::Share() const {
    std::vector<InstanceRecord> live = store_.LiveInstances();
    std::vector<std::string> ids;
    for (const InstanceRecord& record : live) ids.push_back(record.id);
    std::sort(ids.begin(), ids.end());
    auto self = std::find(ids.begin(), ids.end(), store_.Settings().instance);
    if (self == ids.end()) return 0;
    int count = static_cast<int>(ids.size()), rank = static_cast<int>(self - ids.begin());
    return maxLinks_ / count + (rank < maxLinks_ % count ? 1 : 0);
}

std::optional<LinkLeases::Held> LinkLeases::Acquire(const std::vector<int>& held) {
    const RedisSettings& settings = store_.Settings();
    RedisPool::Lease connection = store_.Pool().Take();
    for (int tried = 0; tried < maxLinks_; ++tried) {
        int index = (next_ + tried) % maxLinks_;
        if (std::find(held.begin(), held.end(), index) != held.end()) continue;
        // The counter makes each token new, so an earlier lease on the same index can't pass for
        // this one.
        std::string token = std::to_string(index) + "|" + settings.instance + "|" + std::to_string(++taken_);
        RedisReply reply = connection->Run({"SET", redis_keys::Lease(account_, index), token, "NX", "PX",
                                            std::to_string(settings.leaseTtl.count())});
        if (!reply) return std::nullopt;
        if (reply->type == REDIS_REPLY_STATUS) {
            next_ = (index + 1) % maxLinks_;
            return Held{index, token};
        }
    }
    return std::nullopt;
}

// nullopt means Redis gave no full answer, so the leases may still be held; false for an entry
// means the script did not confirm that one.
std::optional<std::vector<bool>> LinkLeases::Renew(const std::vector<Held>& held) {
    if (held.empty()) return std::vector<bool>{};
    const RedisSettings& settings = store_.Settings();
    std::vector<Command> commands;
    for (const Held& lease : held)
        commands.push_back(store_.Script(redis_scripts::kLeaseRenew,
                                         {redis_keys::Lease(account_, lease.index)},
                                         {lease.token, std::to_string(settings.leaseTtl.count())}));
    RedisPool::Lease connection = store_.Pool().Take();
    std::vector<RedisReply> replies = connection->Pipeline(commands);
    if (replies.size() != commands.size()) return std::nullopt;
    std::vector<bool> kept;
    for (const RedisReply& reply : replies)
        kept.push_back(reply->type == REDIS_REPLY_INTEGER && reply->integer == 1);
    return kept;
}

// The reply is not looked at: if the command fails, the key still expires after its leaseTtl.
void LinkLeases::Release(const Held& lease) {
    RedisPool::Lease connection = store_.Pool().Take();
    connection->Run(store_.Script(redis_scripts::kLeaseRelease, {redis_keys::Lease(account_, lease.index)},
                                  {lease.token}));
}

}  // namespace brenvik::relay
