// Every fixed time of the library in one place. The exported functions always run with these
// defaults; tests construct a CmppClient with shorter ones.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace brenvik {

struct Timing {
    int submitWaitMs = 1000;           // CMPP_Submit's wait for a free window place
    int deliverWaitMs = 1000;          // CMPP_Deliver's wait for an event
    int senderWaitMs = 1000;           // the sender's wait for work before an idle sweep
    int sendRetryPauseMs = 1000;       // the sender's pause after a failed send
    int queueTryMs = 1000;             // each try of storing an event into a full queue
    int keepAliveTickMs = 1000;        // one tick of the keep-alive count
    int keepAliveIdleTicks = 60;       // idle ticks before a CMPP_ACTIVE_TEST
    int loginAnswerMs = 3000;          // for the whole CMPP_CONNECT_RESP at start-up
    int receiverWaitMs = 1000;         // the receiver's wait for data before it looks at the stop flag
    int connectTimeoutMs = 10000;      // for one TCP connection attempt
    int sendStallMs = 5000;            // a packet that makes no progress for this long fails the link,
                                       // as does a write not done twice this after the socket filled
    int packetCompleteMs = 30000;      // a packet that has begun must be complete within this
    int reconnectFirstDelayMs = 1000;  // pause after the first failed reconnect, doubling ...
    int reconnectMaxDelayMs = 30000;   // ... up to this
    int linkProvenMs = 10000;          // logged in this long, a link counts as having worked
    int stopPollMs = 100;              // slice of the waits that also watch the stop flag
    int flowControlPauseMs = 200;      // pause before a submission answered with Result 8 goes again
    // The calendar clock used for submission ages; tests replace it to make time jump.
    uint32_t (*calendarSeconds)() = &platform::CalendarSeconds;
    // The millisecond clock of the flow-control pause; tests replace it to make time jump.
    int64_t (*monotonicMs)() = &platform::MonotonicMs;
    // The microsecond clock of the send rate; tests replace it to count sends per second exactly.
    int64_t (*monotonicUs)() = &platform::MonotonicUs;
};

}  // namespace brenvik
