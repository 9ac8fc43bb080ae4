// Which of an account's links this instance may open, and the right to claim for each: the
// sender asks its ownership and feeds whatever links it holds, whatever the store. On one
// machine (EveryLink) every configured link is this instance's for good and the account's queue
// is its own, so one claim feeds every link. On a shared store each link is held under a lease
// that can be lost at any moment (LeasedLinks): claims are made per link under its token, and a
// link writes only while its renewal is recent enough.
// Called from the sender's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace brenvik::relay {

// A link this instance holds: its number in the account (0 .. Slots()-1) and the token that
// fences what is claimed and settled for it (empty when nothing needs fencing).
struct OwnedLink {
    int index = 0;
    std::string token;
};

// Failed: nothing taken (the store cannot be reached or refused the write); LeaseLost: the link's
// lease is another's now, so the link must close.
enum class LinkClaim { Ok, Failed, LeaseLost };

class LinkOwnership {
public:
    virtual ~LinkOwnership() = default;

    // The links the account may ever have, numbered from 0 (the status page's rows).
    virtual int Slots() const = 0;
    // Every link from the start and for good, and the account's queue this instance's alone: the
    // links open together (as one group) and one claim feeds all of them.
    virtual bool Whole() const = 0;
    // How often the held links are renewed and the share looked at again.
    virtual std::chrono::milliseconds ReviewEvery() const = 0;
    // How long after a renewal was asked a link may still write (max() when it cannot be lost).
    virtual std::chrono::steady_clock::duration ValidFor() const = 0;

    // Renews the held links: true for each still held; nullopt when the owner cannot be asked.
    virtual std::optional<std::vector<bool>> Renew(const std::vector<OwnedLink>& held) = 0;
    // How many links this instance should hold now.
    virtual int Share() = 0;
    // Takes one more (none of held); nullopt when none is free.
    virtual std::optional<OwnedLink> Acquire(const std::vector<int>& held) = 0;
    // Gives a closed link back.
    virtual void Release(const OwnedLink& link) = 0;
    // How many links are held now, for the others sharing the store.
    virtual void Holding(int links) { (void)links; }

    // Takes up to max queued recipients for the link (for every link when Whole) and marks them
    // sending.
    virtual LinkClaim Claim(const OwnedLink& link, int max, std::vector<Submission>& out) = 0;
    // Claimed recipients whose outcome is not durable yet: a crash now leaves them unknown, so the
    // sender keeps them within its windows. 0 where that is not counted.
    virtual int Unsettled() { return 0; }
    // Waits until what was claimed for the link has its outcomes stored, or the time is up;
    // whether it has. Its link goes back only then.
    virtual bool WaitSettled(const OwnedLink& link, std::chrono::steady_clock::time_point until) {
        (void)link, (void)until;
        return true;
    }
};

// One machine: every configured link, claims from the store as it is.
class EveryLink final : public LinkOwnership {
public:
    EveryLink(Store& store, std::string account, int links)
        : store_(store), account_(std::move(account)), links_(links) {}

    int Slots() const override { return links_; }
    bool Whole() const override { return true; }
    std::chrono::milliseconds ReviewEvery() const override { return std::chrono::milliseconds(1000); }
    std::chrono::steady_clock::duration ValidFor() const override { return std::chrono::hours(24 * 365); }
    std::optional<std::vector<bool>> Renew(const std::vector<OwnedLink>& held) override {
        return std::vector<bool>(held.size(), true);
    }
    int Share() override { return links_; }
    std::optional<OwnedLink> Acquire(const std::vector<int>& held) override;
    void Release(const OwnedLink&) override {}
    LinkClaim Claim(const OwnedLink&, int max, std::vector<Submission>& out) override {
        return store_.Claim(account_, max, out) == StoreStatus::Ok ? LinkClaim::Ok : LinkClaim::Failed;
    }

private:
    Store& store_;
    std::string account_;
    int links_;
};

inline std::optional<OwnedLink> EveryLink::Acquire(const std::vector<int>& held) {
    for (int index = 0; index < links_; ++index) {
        bool taken = false;
        for (int h : held) taken = taken || h == index;
        if (!taken) return OwnedLink{index, {}};
    }
    return std::nullopt;
}

}  // namespace brenvik::relay
