// GET /v1/events?wait=N while nothing is there: the request waits here, holding no thread, until
// an event past its cursor is durable or its time is up. One thread watches the store for all of
// them; waiters on the same cursor and account share one read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace brenvik::relay {

class LongPolls {
public:
    struct Poll {
        std::string after;
        std::string account;
        int limit = 100;
        std::chrono::steady_clock::time_point deadline;
        // Called once, from the watching thread: the events (empty when the time ran out).
        std::function<void(std::vector<EventRecord>)> answer;
    };

    explicit LongPolls(Store& store);
    ~LongPolls();
    void Add(Poll poll);
    // Answers every waiting poll with what there is, and ends the watching thread.
    void Stop();

private:
    void Watch();

    Store& store_;
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<Poll> polls_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace brenvik::relay
