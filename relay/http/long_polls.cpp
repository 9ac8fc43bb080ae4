// The watching thread of the long polls.
#include "http/long_polls.h"

#include <algorithm>
#include <map>

namespace brenvik::relay {

namespace {
// A poll added while the thread waits on the store is first looked at within this time; the
// request's own handler has already looked once before handing it over.
constexpr std::chrono::milliseconds kLongestWait{250};
}  // namespace

// thread_ is declared last, so the mutex, the list and the flag exist before Watch starts using
// them.
LongPolls::LongPolls(Store& store) : store_(store), thread_([this] { Watch(); }) {}

LongPolls::~LongPolls() { Stop(); }

void LongPolls::Add(Poll poll) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!stopping_) {
            polls_.push_back(std::move(poll));
            // Marks the poll as taken for the test after the lock, since a moved-from
            // std::function may still hold a target.
            poll.answer = nullptr;
        }
    }
    added_.notify_one();
    if (poll.answer) poll.answer({});  // stopping: answered at once
}

void LongPolls::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    added_.notify_one();
    // The destructor calls Stop again after an explicit one; the thread is then no longer
    // joinable.
    if (thread_.joinable()) thread_.join();
}

void LongPolls::Watch() {
    for (;;) {
        std::vector<Poll> polls;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            added_.wait(hold, [&] { return stopping_ || !polls_.empty(); });
            // Stopping with polls still waiting goes one more round, which answers them all before
            // the thread ends.
            if (stopping_ && polls_.empty()) return;
            polls.swap(polls_);
            stopping = stopping_;
        }
        // Taken before the reads, so an event stored during them lies past the cursor given to the
        // wait.
        std::string latest = store_.LatestCursor();
        std::map<std::pair<std::string, std::string>, std::vector<EventRecord>> found;
        std::map<std::pair<std::string, std::string>, int> limits;
        for (const Poll& poll : polls) {
            // Limits of 10 and 100 on one key make one read of 100; the first poll then gets at
            // most 10 of it.
            int& limit = limits[{poll.after, poll.account}];
            limit = std::max(limit, poll.limit);
        }
        for (const auto& [key, limit] : limits) found[key] = store_.EventsAfter(key.first, limit, key.second);
        auto now = std::chrono::steady_clock::now();
        std::vector<Poll> kept;
        auto nearest = now + kLongestWait;
        for (Poll& poll : polls) {
            const std::vector<EventRecord>& events = found[{poll.after, poll.account}];
            if (!events.empty())
                poll.answer({events.begin(), events.begin() + std::min<size_t>(events.size(), poll.limit)});
            else if (stopping || now >= poll.deadline)
                poll.answer({});
            else
                nearest = std::min(nearest, poll.deadline), kept.push_back(std::move(poll));
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (Poll& poll : kept) polls_.push_back(std::move(poll));
            // When stopping, the next round answers the kept polls without waiting; with none
            // kept, it sleeps on added_.
            if (stopping_ || kept.empty()) continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count();
        // A deadline 40 ms off waits 40, one 3 s off waits 250. Less than a millisecond left
        // truncates to 0, hence the minimum of 1.
        store_.WaitForEvents(latest, std::max<int64_t>(1, left));
    }
}

}  // namespace brenvik::relay
