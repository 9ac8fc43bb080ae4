// What a LinkSession is configured with: the account, the window, the version's options and
// every time it keeps. The times are those of the threaded engine (Timing), in the shape a
// session needs them; SessionTimingFrom takes them from a Timing so both drivers agree.
#pragma once

#include <cstdint>

#include "engine/link_counters.h"
#include "engine/timing.h"
#include "protocol/protocol_version.h"

namespace brenvik {

// The local calendar time a login's timestamp is made of. The session reads no clock: the
// driver injects where this comes from.
struct CalendarTime {
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

struct SessionTiming {
    int64_t loginAnswerMs = 3000;  // for the whole CMPP_CONNECT_RESP after the CMPP_CONNECT
    int64_t loginWaitMs = 1000;  // submissions waiting on a link not logged in count a failed try after this
    int64_t sendRetryPauseMs = 1000;  // after a failed write, before anything is sent again
    int64_t linkTestIdleMs = 60000;  // idle time (logged in, nothing waiting to go) before a CMPP_ACTIVE_TEST
    int64_t flowControlPauseMs = 200;      // after a Result 8, before the resend
    int64_t closeGraceMs = 2000;           // after CMPP_TERMINATE, for its answer or the gateway's close
    int64_t reconnectFirstDelayMs = 1000;  // the back-off after a link that did no work, doubling ...
    int64_t reconnectMaxDelayMs = 30000;   // ... up to this
    int64_t linkProvenMs = 10000;          // logged in this long, a link counts as having worked
    int64_t packetCompleteMs = 30000;      // a packet that has begun must be complete within this
};

// The engine's times, so a session behaves as the threads do.
inline SessionTiming SessionTimingFrom(const Timing& timing) {
    SessionTiming t;
    t.loginAnswerMs = timing.loginAnswerMs;
    t.loginWaitMs = timing.senderWaitMs;
    t.sendRetryPauseMs = timing.sendRetryPauseMs;
    t.linkTestIdleMs = static_cast<int64_t>(timing.keepAliveTickMs) * timing.keepAliveIdleTicks;
    t.flowControlPauseMs = timing.flowControlPauseMs;
    t.reconnectFirstDelayMs = timing.reconnectFirstDelayMs;
    t.reconnectMaxDelayMs = timing.reconnectMaxDelayMs;
    t.linkProvenMs = timing.linkProvenMs;
    t.packetCompleteMs = timing.packetCompleteMs;
    return t;
}

struct SessionSettings {
    // The account: NUL-terminated texts of at most 11 and 19 characters.
    char sourceAddr[12] = {};
    char sharedSecret[20] = {};
    char defaultMsgSrc[12] = {};  // Msg_src of submissions without one, and of delivered events
    char defaultSrcId[24] = {};   // Src_Id of submissions without one
    ProtocolVersion version = ProtocolVersion::V20;

    int32_t windowSize = 16;  // 1 to 65536
    uint32_t responseTimeout =
        60;  // seconds from a submission's write to its answer (unsigned: "negative" is never)
    int32_t maxRetries = 3;  // failed writes of a submission, and answers of a CMPP_DELIVER after the first
    bool retryFlowControl = false;    // Result 8: sent again after flowControlPauseMs instead of reported
    uint32_t maxPerSecond = 0;        // 0: no limit
    uint32_t sendBurst = 1;           // sends that may go at once after a pause
    int32_t unansweredLinkTests = 0;  // link tests in a row unanswered before the link is given up; 0: never
    // Above 0: CMPP_DELIVERs are left for the application to answer (LinkSession::Acknowledge),
    // at most this many unanswered on the connection; then nothing more is read until one is.
    int32_t manualAcks = 0;
    uint32_t deliverTag = 0;
    bool rawDeliverContent = false;  // content as received, TP_udhi in the event
    // For a driver whose own window holds the submissions (the threads' SubmitWindow): each
    // CMPP_SUBMIT_RESP is handed out as its SubmitAnswer (LinkSession::TakeAnswers) instead of
    // being matched in the session's window.
    bool answersToDriver = false;
    // False where the driver's keep-alive sends the link tests on its own ticks: the session
    // sends none, and only answers the gateway's and counts the answers to the driver's.
    bool sendsLinkTests = true;

    SessionTiming timing;

    // Sequence_Ids: drawn from the driver's counter (shared with GetSeqid) when given, otherwise
    // from the session's own, which starts after firstSequence.
    uint32_t (*nextSequence)(void* context) = nullptr;
    void* sequenceContext = nullptr;
    uint32_t firstSequence = 1;
    // The login timestamp's local time, and the calendar seconds stamped into a stored slot.
    // Null: January 1st 00:00:00, and 0.
    CalendarTime (*localTime)(void* context) = nullptr;
    uint32_t (*calendarSeconds)(void* context) = nullptr;
    void* clockContext = nullptr;
    // Counted into when given (relaxed atomics, readable from any thread); outlives the session.
    LinkCounters* counters = nullptr;
};

}  // namespace brenvik
