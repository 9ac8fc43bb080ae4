// What the C++ interface needs of whatever runs one of its links: start with its settings and
// learn the login's outcome, hand a submission over with a wait, answer a delivery, read the
// counters and the state, take queued events, close. brenvik::Client and LinkGroup reach their
// links' engine only through this; MakeLinkDriver is the one place where the driver is chosen.
//
// What every driver guarantees:
// - Events reach the callbacks of LinkStart on a thread of the driver, with no lock of the
//   library held, so a callback may submit to any link, this one included, and may take its
//   time. A kind without a callback is queued for TakeEvent instead.
// - Every callback runs inside a LinkDriver::CallbackScope; on a thread inside one (the
//   driver's, or one of the C++ layer's that marked itself), Close returns -1 at once and
//   closes nothing.
// - Each submission that Submit accepted (returned 0) gets exactly one outcome, as a
//   CMPP_EVENT_SUBMIT_RESULT carrying the tag it was given: answered, given up or unsent, and
//   also when Close comes while it waits. One that Submit refused gets none.
// - Close returns only once no thread of the driver runs and no callback of this link is
//   running or will run (from inside a callback it returns at once instead, as above).
// - FreeWindowPlaces, LoggedIn, HasRoom and Counters take no lock and make no system call: a
//   LinkGroup reads them for each placement, from any thread.
//
// Cost: Submit and HasRoom are one virtual call each per submission, Acknowledge one per
// delivery answered by the application; events come through plain function pointers, not
// through this class.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "brenvik.h"
#include "brenvik/client.hpp"
#include "engine/engine_event.h"
#include "engine/event_delivery.h"
#include "engine/link_counters.h"
#include "engine/link_events.h"
#include "engine/timing.h"
#include "protocol/protocol_version.h"
#include "protocol/submit_encoding.h"

namespace brenvik {

// A link's settings, checked already by the C++ layer; the texts are NUL-terminated and stay
// valid during Start only.
struct LinkStart {
    bool receiveOnly = false;  // no submissions, deliveries only
    const char* account = "";
    const char* secret = "";
    const char* msgSrc = "";
    const char* srcId = "";
    const char* address = "127.0.0.1";  // dotted IPv4, resolved already
    uint32_t port = 7890;
    int32_t window = 16;
    uint32_t responseTimeoutSeconds = 60;
    int32_t maxRetries = 3;
    uint32_t deliverTag = 0;
    uint32_t maxPerSecond = 0;  // 0: no limit
    uint32_t sendBurst = 1;
    ProtocolVersion version = ProtocolVersion::V20;
    int32_t unansweredLinkTests = 0;  // 0: an unanswered link test never rebuilds the link
    bool retryFlowControl = false;    // Result 8 sent again after a pause instead of reported
    int32_t manualAcks = 0;           // above 0: DELIVERs left for Acknowledge, at most this many
    // Message content is handed on as received (no conversion of UCS-2 to GBK).
    void* user = nullptr;
    EngineCallback onDeliver = nullptr;  // null: queued for TakeEvent
    EngineCallback onReport = nullptr;
    EngineCallback onSubmitResult = nullptr;
    LinkEventHook onLinkEvent = nullptr;  // what the link does; may be null
    // The loop driver: loop threads of the process's loops, when this link is the one that makes them.
    uint32_t loopThreads = 1;
};

class LinkDriver {
public:
    static constexpr int32_t kMaxWindow = 65536;
    using CallbackScope = EventDelivery::CallbackScope;

    explicit LinkDriver(const Timing& timing) : timing_(timing) {}
    virtual ~LinkDriver() = default;
    LinkDriver(const LinkDriver&) = delete;
    LinkDriver& operator=(const LinkDriver&) = delete;

    // Connects and logs in, and returns once the login has an outcome: Accepted, Refused (with
    // the Status as sent), OtherVersion (with its Status), TimedOut (connected, no answer in
    // time), Unreachable or Failed. Whatever the outcome, the link keeps trying to log in (as
    // the engine's re-login does) until Close, which must follow every Start.
    virtual StartOutcome Start(const LinkStart& start) = 0;
    // 0; -1 at once inside a CallbackScope. Afterwards Start may be called again.
    virtual int32_t Close() = 0;

    // Stores request (a 2.0 record; extras holds what 3.0 adds) for sending, waiting up to
    // waitMs for a place in the window. 0, or -1 with the cause (ERR_NOT_STARTED,
    // ERR_WINDOW_FULL, ERR_ENCODE_FAILED) in request.ErrorCode. tag comes back in the outcome.
    virtual int32_t Submit(SubmitRequest& request, int waitMs, uint64_t tag, const SubmitExtras& extras) = 0;
    // A queued event within waitMs, or false.
    virtual bool TakeEvent(EngineEvent* event, int waitMs) = 0;

    // Answers a DELIVER left unanswered, on the connection it came on: true once written; false
    // when answered before, its connection is gone, or the write failed.
    virtual bool Acknowledge(const DeliveryAck& ack) = 0;
    // Several at once, the answers of one connection in one write; how many were written.
    virtual int Acknowledge(std::span<const DeliveryAck> acks) = 0;
    virtual int32_t UnacknowledgedDeliveries() = 0;

    virtual int32_t FreeWindowPlaces() const = 0;
    virtual bool LoggedIn() const = 0;
    // Logged in with a place free: what a LinkGroup looks for.
    virtual bool HasRoom() const = 0;
    // Cumulative over the driver's life, restarts included.
    virtual const LinkCounters& Counters() const = 0;

    const Timing& timing() const { return timing_; }

private:
    const Timing timing_;
};

// The loop driver, unless the environment's BRENVIK_LINK_DRIVER (read once per process) says
// "threads": the benchmark compares the two that way.
std::unique_ptr<LinkDriver> MakeLinkDriver(const Timing& timing);

}  // namespace brenvik
