// An account's links on a shared Redis store: the leases this instance holds (its share of
// max_links), each link's claims made under its lease's token, and a link allowed to write for
// two thirds of the lease after the renewal was asked, so that a paused process finds its time
// gone and closes the link before another instance's login could meet it.
#pragma once

#include <set>
#include <string>

#include "sending/link_ownership.h"
#include "store/redis/redis_link_leases.h"
#include "store/redis/redis_store.h"

namespace brenvik::relay {

class LeasedLinks final : public LinkOwnership {
public:
    LeasedLinks(RedisStore& store, std::string account, int maxLinks);

    int Slots() const override { return maxLinks_; }
    bool Whole() const override { return false; }
    std::chrono::milliseconds ReviewEvery() const override;
    std::chrono::steady_clock::duration ValidFor() const override;
    std::optional<std::vector<bool>> Renew(const std::vector<OwnedLink>& held) override;
    int Share() override { return leases_.Share(); }
    std::optional<OwnedLink> Acquire(const std::vector<int>& held) override;
    void Release(const OwnedLink& link) override;
    void Holding(int links) override { store_.SetLeases(account_, links); }
    LinkClaim Claim(const OwnedLink& link, int max, std::vector<Submission>& out) override;
    int Unsettled() override { return store_.Unsettled(account_); }
    bool WaitSettled(const OwnedLink& link, std::chrono::steady_clock::time_point until) override {
        return store_.WaitSettled(account_, link.token, until);
    }

private:
    RedisStore& store_;
    std::string account_;
    int maxLinks_;
    LinkLeases leases_;
    // Tokens whose last claim went unanswered: what it may have taken is pending under the token
    // unseen, and goes back to the queue before that link claims again.
    std::set<std::string> unseen_;
};

}  // namespace brenvik::relay
