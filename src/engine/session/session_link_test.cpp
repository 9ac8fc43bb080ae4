// The link test's idle count.
#include "engine/session/session_link_test.h"

namespace brenvik {

void LinkTestClock::Update(int64_t nowMs, bool sendsWaiting) {
    if (!running_) return;
    if (sendsWaiting && idleSince_ >= 0) {
        bankMs_ += nowMs - idleSince_;
        idleSince_ = -1;
    } else if (!sendsWaiting && idleSince_ < 0) {
        idleSince_ = nowMs;
    }
}

bool LinkTestClock::TestDue(int64_t nowMs) {
    bankMs_ = 0;
    idleSince_ = nowMs;
    // Each test is answered within an idle period, or the link counts as dead: a half-open
    // connection would otherwise wait for TCP's own retransmission time-out, many minutes.
    return !(unansweredLimit_ > 0 && ++unanswered_ > unansweredLimit_);
}

}  // namespace brenvik
