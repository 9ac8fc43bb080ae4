// The keep-alive thread: a CMPP_ACTIVE_TEST after every 60 one-second ticks at which no
// submission was waiting to be sent. Ticks with waiting submissions pause the count.
#include "client/cmpp_client.h"

namespace brenvik {

void CmppClient::KeepAliveLoop() {
    int idleTicks = 0;
    if (Stopping()) return;
    for (;;) {
        if (stopEvent.Wait(timing_.keepAliveTickMs)) return;  // the sleep, cut short by a stop
        if (pendingSends.load(std::memory_order_relaxed) == 0) {
            if (Stopping()) return;
            if (++idleTicks >= timing_.keepAliveIdleTicks) {
                idleTicks = 0;
                uint8_t packet[wire::kHeaderSize];
                wire::WriteHeader(packet, wire::kHeaderSize, wire::kActiveTest, NextSequence());
                SendPacket(packet, sizeof packet);  // a failed link test is not repeated
            }
        }
        if (Stopping()) return;
    }
}

}  // namespace brenvik
