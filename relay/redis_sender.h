// The sender of one account when several instances share a Redis store: a link for each lease
// this instance holds (its share of max_links), each a brenvik::Client of its own, so that links
// open and close one by one as leases come and go. Submissions go to the open link with the most
// free window; outcomes, reports and incoming messages go to the store as with one machine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brenvik/client.hpp"
#include "config.h"
#include "link_status.h"
#include "redis_link_leases.h"
#include "redis_store.h"
#include "send_pace.h"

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
    struct Link {
        int lease = 0;
        std::unique_ptr<Client> client;
        std::thread starter;  // Start blocks until the first login's outcome
        int64_t renewedMs = 0;
        int64_t drainingSinceMs = 0;  // 0: in use
        SendPace pace;                // what it was handed, against its rate
        int64_t room = 0;             // what it takes now (SendBatch's)
    };

    void Run();
    void ManageLeases();
    void Open(int lease);
    void CloseLink(size_t index, bool release);
    // Why SendBatch stopped: nothing (more) to send, the windows full, room in them that waits
    // for outcomes to be stored, or the rates reached (for paceWaitMs_).
    enum class Halt { Idle, WindowsFull, OutcomesPending, Paced };
    Halt SendBatch();
    void OnSubmitResult(const SubmitResultView& view);
    Link* FreestLink();
    // Sets each link's room (free window within its rate); their sum.
    int64_t LinkRooms();
    int64_t paceWaitMs_ = 0;
    int64_t burst_ = 0;  // the most handed to one link at once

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
