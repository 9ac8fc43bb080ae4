// When a session's link test is due: after linkTestIdleMs of idle time on a logged-in link, the
// idle time running only while nothing waits to be sent (time with sends waiting pauses the
// count and does not restart it); and how many tests in a row went unanswered.
#pragma once

#include <cstdint>
#include <limits>

namespace brenvik {

class LinkTestClock {
public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    void Configure(int64_t idleMs, int32_t unansweredLimit) {
        idleMs_ = idleMs;
        unansweredLimit_ = unansweredLimit;
    }
    // A new login: nothing counted yet, the idle time starts with the next Update.
    void Start() {
        running_ = true;
        idleSince_ = -1;
        bankMs_ = 0;
        unanswered_ = 0;
    }
    void Stop() { running_ = false; }
    // Whether sends wait at nowMs.
    void Update(int64_t nowMs, bool sendsWaiting);
    int64_t DueAt() const { return running_ && idleSince_ >= 0 ? idleSince_ + (idleMs_ - bankMs_) : kNever; }
    // A test is due at nowMs: false when the tests sent before went unanswered beyond the limit
    // (the link is to be given up), true when one is to be sent now.
    bool TestDue(int64_t nowMs);
    void Answered() { unanswered_ = 0; }

private:
    int64_t idleMs_ = 60000;
    int32_t unansweredLimit_ = 0;
    bool running_ = false;
    int64_t idleSince_ = -1;  // the start of the current idle stretch, or -1 while sends wait
    int64_t bankMs_ = 0;      // idle time of earlier stretches since the last test
    int32_t unanswered_ = 0;
};

}  // namespace brenvik
