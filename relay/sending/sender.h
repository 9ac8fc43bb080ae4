// The sender of one account, whatever the store: it feeds the links its ownership lets it hold
// (every configured link on one machine, this instance's leases on a shared store), claiming
// queued messages (marked sending, durably, before they are handed on) as the links' windows free
// up and their rates let them go. A link is handed only what it writes at once, so nothing marked
// sending waits behind the rate, and only while its ownership is recent: a link that may have
// lost it (a pause of the process) renews first and closes when that fails, and what was claimed
// for it and not written goes back to the queue.
// Outcomes, reports and incoming messages come back on the library's threads and go to the
// store from there; a report's or message's CMPP_DELIVER is answered only once the store has it.
// The links and their paces are the Run thread's own (Stop's once it has ended); inFlight_ and
// the flags under mutex_.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brenvik/client.hpp"
#include "config.h"
#include "sending/delivery_answers.h"
#include "sending/link_ownership.h"
#include "sending/link_status.h"
#include "sending/send_pace.h"
#include "store/store.h"

namespace brenvik::relay {

class Sender {
public:
    // ownership: where the links come from; every configured link when none is given.
    Sender(const AccountConfig& account, Store& store, LinkStatus& status,
           std::unique_ptr<LinkOwnership> ownership = nullptr);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Logs the links in (in the background) and starts feeding them.
    void Start();
    // Lets the windows drain a little while, closes the links and gives them back; what they
    // still held unanswered becomes unknown.
    void Stop();
    // New messages are queued: look now rather than at the next tick.
    void Nudge();

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    // The clients behind links: one group of every link (a whole ownership: they share one
    // numbering of long-message references), or one leased link's own client.
    struct Clients {
        std::unique_ptr<LinkGroup> group;
        std::unique_ptr<Client> client;
        // Its reports' and messages' answers, once stored; stopped after the clients close.
        std::unique_ptr<DeliveryAnswers> answers;
        std::thread starter;  // Start blocks until the first logins' outcomes
        void Close();
    };
    struct Link {
        OwnedLink owned;
        Client* client = nullptr;
        std::unique_ptr<Clients> own;  // none for a link of the group
        SteadyTime validUntil;
        int64_t drainingSinceMs = 0;  // 0: in use
        SendPace pace;
        const char* lost = nullptr;  // its ownership is gone: closed after this turn, with this problem
    };
    // Why SendBatch stopped: nothing (more) to send now (or no link up, or the store refused),
    // the windows full, room in them that waits for outcomes to be stored, or the rates reached
    // (for paceWaitMs).
    enum class Halt { Idle, WindowsFull, OutcomesPending, Paced };

    // A link's options; index -1 for the group, whose links the library numbers. answers takes
    // its deliveries' answers.
    Options LinkOptions(int index, DeliveryAnswers* answers);
    void Run();
    // Renews what is held, closes what was lost, and drains or opens links to the share.
    void ReviewLinks(bool stopping);
    void Open(const OwnedLink& owned, SteadyTime validUntil);
    // Closes it (a link of the group only with the group, in Stop); release gives it back.
    void CloseLink(size_t index, bool release, const char* problem = nullptr);
    Halt SendBatch(int64_t& paceWaitMs);
    // Claims for the links (one claim for them all) and hands each what it writes at once.
    Halt Feed(const std::vector<size_t>& links, int64_t& paceWaitMs);
    // Hands each submission to the first link from nextLink_ with room left (room[k] for
    // links[k], in parts); what finds none goes back to the queue unsent.
    void Place(const std::vector<size_t>& links, std::vector<int64_t>& room, std::vector<Submission>& batch);
    // What posts took through the room in their own commits (on a store thread).
    void TakeHanded(std::vector<Submission> submissions);
    // False when the link may not write (its ownership could not be renewed in time).
    bool MayWrite(Link& link);
    void OnSubmitResult(const SubmitResultView& view);
    // Claiming again once the windows are a quarter empty keeps them full while a claim commits.
    int RefillLevel() const { return capacity_ - std::max(1, capacity_ / 4); }              // under mutex_
    bool RefillDue() const { return static_cast<int>(inFlight_.size()) <= RefillLevel(); }  // under mutex_

    const AccountConfig& account_;
    Store& store_;
    LinkStatus& status_;
    AccountCounts& counts_;
    std::unique_ptr<LinkOwnership> ownership_;
    int64_t burst_ = 0;               // the most handed to one link at once
    std::unique_ptr<Clients> group_;  // a whole ownership's links
    std::vector<std::unique_ptr<Link>> links_;
    size_t nextLink_ = 0;          // where the next claim begins to fill the links
    bool storeWasHealthy_ = true;  // a pause is told once, not at every tick

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool nudged_ = false;
    int capacity_ = 0;                                  // the usable links' windows together
    std::unordered_map<int64_t, Submission> inFlight_;  // by recipient id (the userRef)
    // The room posts may take while nothing is queued (null when the store has none for us), and
    // what they took, to be written by the Run thread (mutex_).
    std::shared_ptr<DirectClaims> direct_;
    std::vector<Submission> handed_;
    std::thread thread_;
};

}  // namespace brenvik::relay
