// The leases that let an instance open an account's links when several share a Redis store:
// max_links keys per account, each taken with SET NX PX by one instance and renewed while its
// link is up. An instance opens a link only while it holds its lease, and closes it when the
// lease cannot be renewed, so the gateway never sees more than max_links logins. Each taking
// has a token of its own, which every claim and outcome of the link carries: once the lease is
// someone else's, what the old holder writes is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/redis/redis_store.h"

namespace brenvik::relay {

class LinkLeases {
public:
    LinkLeases(RedisStore& store, std::string account, int maxLinks);

    // This instance's share of the links: max_links spread over the live instances, in the order
    // of their ids; 0 until the first heartbeat told who is live.
    int Share() const;
    struct Held {
        int index = 0;
        std::string token;
    };
    // Takes one free lease (not one of held); nullopt when none is free or Redis is away.
    std::optional<Held> Acquire(const std::vector<int>& held);
    // Renews the held leases: true for each still its token's; nullopt when Redis is away.
    std::optional<std::vector<bool>> Renew(const std::vector<Held>& held);
    void Release(const Held& lease);

private:
    RedisStore& store_;
    std::string account_;
    int maxLinks_;
    int next_ = 0;  // where the next Acquire starts looking
    uint64_t taken_ = 0;
};

}  // namespace brenvik::relay
