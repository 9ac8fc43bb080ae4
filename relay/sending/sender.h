// The sender of one account: its LinkGroup, and a thread that claims queued messages from the
// store (marked sending, durably, before they are handed on) as the links' windows free up and
// their rates let them go: a link is handed only what it writes at once, so nothing marked
// sending waits behind the rate.
// Outcomes, reports and incoming messages come back on the library's threads and go to the
// store from there; a report's or message's CMPP_DELIVER is answered only once the store has it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brenvik/client.hpp"
#include "config.h"
#include "sending/delivery_answers.h"
#include "sending/link_status.h"
#include "sending/send_pace.h"
#include "store/store.h"

namespace brenvik::relay {

class Sender {
public:
    Sender(const AccountConfig& account, Store& store, LinkStatus& status);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Logs the links in (in the background) and starts feeding them.
    void Start();
    // Closes the links; what they held unanswered becomes unknown.
    void Stop();
    // New messages are queued: look now rather than at the next tick.
    void Nudge();

private:
    // Why SendBatch stopped: nothing (more) to send now (or no link up, or the store refused),
    // the windows full, or the rates reached (paceWaitMs_ says for how long).
    enum class Halt { Idle, WindowsFull, Paced };
    void Run();
    // Claims and submits while the windows have room and the rates allow.
    Halt SendBatch();
    void ObserveLinks();
    void OnSubmitResult(const SubmitResultView& view);
    // Claiming again once the windows are a quarter empty keeps them full while a claim commits.
    int RefillLevel() const { return capacity_ - std::max(1, capacity_ / 4); }
    bool RefillDue() const { return static_cast<int>(inFlight_.size()) <= RefillLevel(); }  // under mutex_

    const AccountConfig& account_;
    Store& store_;
    LinkStatus& status_;
    AccountCounts& counts_;
    std::unique_ptr<LinkGroup> group_;
    std::unique_ptr<DeliveryAnswers> answers_;
    int capacity_ = 0;            // submissions in flight at most: every link's window
    std::vector<SendPace> pace_;  // per link, the Run thread's own
    int64_t paceWaitMs_ = 0;
    int64_t burst_ = 0;  // the most handed to one link at once
    int nextLink_ = 0;   // where the next claim begins to fill the links

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool nudged_ = false;
    std::unordered_map<int64_t, Submission> inFlight_;  // by recipient id (the userRef)
    std::thread thread_;
};

}  // namespace brenvik::relay
