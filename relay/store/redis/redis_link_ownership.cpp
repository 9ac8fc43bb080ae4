// Leased links and their fenced claims.
#include "store/redis/redis_link_ownership.h"

#include <algorithm>

namespace brenvik::relay {

namespace {

std::vector<LinkLeases::Held> Leases(const std::vector<OwnedLink>& links) {
    std::vector<LinkLeases::Held> held;
    for (const OwnedLink& link : links) held.push_back({link.index, link.token});
    return held;
}

}  // namespace

// leases_ is built from the member account_, since the parameter has been moved from by then; this
// relies on account_ being declared before leases_.
LeasedLinks::LeasedLinks(RedisStore& store, std::string account, int maxLinks)
    : store_(store), account_(std::move(account)), maxLinks_(maxLinks), leases_(store, account_, maxLinks) {}

std::chrono::milliseconds LeasedLinks::ReviewEvery() const {
    // A 12 s lease is reviewed every 3 s, so two reviews fit into the 8 s that ValidFor grants;
    // below 200 ms the 50 ms floor applies.
    return std::max(store_.Settings().leaseTtl / 4, std::chrono::milliseconds(50));
}

std::chrono::steady_clock::duration LeasedLinks::ValidFor() const {
    // A third short of the lease: room for the renewal's own time and for clocks that drift.
    return store_.Settings().leaseTtl * 2 / 3;
}

std::optional<std::vector<bool>> LeasedLinks::Renew(const std::vector<OwnedLink>& held) {
    return leases_.Renew(Leases(held));
}

std::optional<OwnedLink> LeasedLinks::Acquire(const std::vector<int>& held) {
    std::optional<LinkLeases::Held> lease = leases_.Acquire(held);
    if (!lease) return std::nullopt;
    return OwnedLink{lease->index, lease->token};
}

void LeasedLinks::Release(const OwnedLink& link) {
    unseen_.erase(link.token);
    leases_.Release({link.index, link.token});
}

LinkClaim LeasedLinks::Claim(const OwnedLink& link, int max, std::vector<Submission>& out) {
    // Entries taken by an unanswered claim stay pending under this token, and the claim script
    // takes over neither its own entries nor those of a held lease. They must be put back first,
    // or they would wait as long as the lease is held. If that fails, the token stays in the set
    // and the next claim tries again.
    if (unseen_.count(link.token)) {
        if (store_.RecoverUnseen(account_, link.token) != StoreStatus::Ok) return LinkClaim::Failed;
        unseen_.erase(link.token);
    }
    switch (store_.ClaimFor(account_, link.index, link.token, max, out)) {
        case ClaimStatus::Ok:
            return LinkClaim::Ok;
        case ClaimStatus::LeaseLost:
            // Nothing to recover here: once the lease is gone, another link's claim can take over
            // the entries when they have idled long enough.
            unseen_.erase(link.token);
            return LinkClaim::LeaseLost;
        case ClaimStatus::Unknown:
            unseen_.insert(link.token);
            return LinkClaim::Failed;
        case ClaimStatus::Failed:
            break;
    }
    return LinkClaim::Failed;
}

}  // namespace brenvik::relay
