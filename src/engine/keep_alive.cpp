// The keep-alive thread.
#include "engine/keep_alive.h"

namespace brenvik {

bool KeepAlive::Start() {
    return thread_.Start([](void* self) { static_cast<KeepAlive*>(self)->Run(); }, this);
}

void KeepAlive::Run() {
    int idleTicks = 0;
    if (Stopping()) return;
    for (;;) {
        if (stopEvent_.Wait(timing_.keepAliveTickMs)) return;  // the sleep, cut short by a stop
        // A link not logged in (reconnecting, or waiting for its login answer) is not tested:
        // nothing but the login may go out on it, and its idle time starts at the login.
        if (!link_.LoggedIn()) {
            idleTicks = 0;
            continue;
        }
        if (window_.PendingSends() == 0) {
            if (Stopping()) return;
            if (++idleTicks >= timing_.keepAliveIdleTicks) {
                idleTicks = 0;
                // Each test is answered within an idle period, or the link counts as dead: a
                // half-open connection would otherwise wait for TCP's own retransmission
                // time-out, many minutes.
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
        if (Stopping()) return;
    }
}

}  // namespace brenvik
