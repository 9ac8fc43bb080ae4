// The sender of one account when several instances share a Redis store: a link for each lease
// this instance holds (its share of max_links), each a brenvik::Client of its own, so that links
// open and close one by one as leases come and go. Each link claims for itself, under its
// lease's token, and submits only while a steady-clock "valid until" (set at each renewal, a
// third of the lease short of its end) has not passed: a link whose lease may be gone, after a
// pause of the process for example, is closed before it writes again, and what it had claimed
// and not submitted goes back. The rate is paced here, not in the library, so that the library's
// window holds only what is written. Outcomes, reports and incoming messages go to the store as
// with one machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brenvik/client.hpp"
#include "config.h"
#include "sending/delivery_answers.h"
#include "sending/link_status.h"
#include "store/redis/redis_link_leases.h"
#include "store/redis/redis_store.h"

namespace brenvik::relay {

class RedisSender {
public:
    RedisSender(const AccountConfig& account, RedisStore& store, LinkStatus& status);
    ~RedisSender();
    RedisSender(const RedisSender&) = delete;
    RedisSender& operator=(const RedisSender&) = delete;

    void Start();
    // Lets the windows drain, closes the links and gives their leases back.
    void Stop();
    void Nudge();

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct Link {
        LinkLeases::Held lease;
        // Its reports' and messages' answers, once stored; stopped after the client closes.
        std::unique_ptr<DeliveryAnswers> answers;
        std::unique_ptr<Client> client;
        std::thread starter;  // Start blocks until the first login's outcome
        SteadyTime validUntil;
        int64_t drainingSinceMs = 0;     // 0: in use
        std::deque<Submission> claimed;  // claimed under its lease, not yet submitted
        SteadyTime nextSend;             // the pace's next place
        bool unseen = false;             // a claim went unanswered: recovered before the next one
    };

    void Run();
    void ManageLeases();
    void Open(const LinkLeases::Held& lease, SteadyTime validUntil);
    // Closes it; what it had claimed and not submitted goes back to the queue.
    void CloseLink(size_t index, bool release, const char* problem = nullptr);
    // Why SendBatch stopped: nothing (more) to send, the windows full, room in them that waits
    // for outcomes to be stored, or the pace (until paceUntil).
    enum class Halt { Idle, WindowsFull, OutcomesPending, Paced };
    Halt SendBatch(SteadyTime& paceUntil);
    void OnSubmitResult(const SubmitResultView& view);
    std::chrono::milliseconds ValidFor() const;

    const AccountConfig& account_;
    RedisStore& store_;
    LinkStatus& status_;
    AccountCounts& counts_;
    LinkLeases leases_;
    Options options_;
    std::vector<std::unique_ptr<Link>> links_;  // the Run thread's own
    std::atomic<int> capacity_{0};              // the open links' windows together
    bool storeWasHealthy_ = true;               // a pause is told once, not at every tick

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool nudged_ = false;
    std::unordered_map<int64_t, Submission> inFlight_;
    std::thread thread_;
};

}  // namespace brenvik::relay
