// The keep-alive thread.
#include "engine/keep_alive.h"

#include "engine/session/session_link_test.h"

namespace brenvik {

bool KeepAlive::Start() {
    return thread_.Start([](void* self) { static_cast<KeepAlive*>(self)->Run(); }, this);
}

void KeepAlive::Run() {
    // The idle count is the link session's, kept in ticks: tick k stands for the time from k - 1
    // to k, idle when no submission was waiting at it. Unanswered tests are counted by the link,
    // since the receiver sees their answers.
    LinkTestClock idle;
    idle.Configure(timing_.keepAliveIdleTicks, 0);
    idle.Stop();
    int64_t tick = 0;
    bool counting = false;
    if (Stopping()) return;
    for (;;) {
        if (stopEvent_.Wait(timing_.keepAliveTickMs)) return;  // the sleep, cut short by a stop
        ++tick;
        // A link not logged in (reconnecting, or waiting for its login answer) is not tested:
        // nothing but the login may go out on it, and its idle time starts at the login.
        if (!link_.LoggedIn()) {
            idle.Stop();
            counting = false;
            continue;
        }
        if (!counting) {
            idle.Start();
            counting = true;
        }
        idle.Update(tick - 1, window_.PendingSends() > 0);
        if (Stopping()) return;
        if (tick < idle.DueAt()) continue;
        idle.TestDue(tick);
        // Each test is answered within an idle period, or the link counts as dead: a half-open
        // connection would otherwise wait for TCP's own retransmission time-out, many minutes.
        if (unansweredLimit_ > 0 && link_.LinkTestSent() > unansweredLimit_) {
            link_.GiveUpUnanswered();
            continue;
        }
        uint8_t packet[wire::kHeaderSize];
        wire::WriteHeader(packet, wire::kHeaderSize, wire::kActiveTest, sequence_.Next());
        // A failed link test is not repeated.
        if (link_.SendPacket(packet, sizeof packet) > 0) LinkCounters::Add(counters_.linkTestsSent);
    }
}

}  // namespace brenvik
