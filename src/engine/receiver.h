// The receiver thread: the only reader of the gateway connection, and the thread that connects.
// It connects when the link session wants a connection, feeds it what it reads (the session
// logs in, cuts the packets, answers CMPP_DELIVER and CMPP_ACTIVE_TEST, reads CMPP_SUBMIT_RESP
// and follows a late login answer or a CMPP_TERMINATE), writes what the session queued, matches
// the answers in the submit window, hands the events on, mirrors the login state into the link
// for the sender and the keep-alive, and tells the session when the link broke.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/event_delivery.h"
#include "engine/link.h"
#include "engine/session/session_events.h"
#include "engine/submit_outcome.h"
#include "engine/submit_window.h"
#include "engine/timing.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace brenvik {

class ThreadedSession;

class Receiver {
public:
    Receiver(const Timing& timing, const std::atomic<bool>& stopFlag, platform::ManualResetEvent& stopEvent,
             Link& link, SubmitWindow& window, EventDelivery& delivery, ThreadedSession& session)
        : timing_(timing),
          stopFlag_(stopFlag),
          stopEvent_(stopEvent),
          link_(link),
          window_(window),
          delivery_(delivery),
          session_(session) {}

    // Before Start, with no thread running.
    void Prepare();
    // A connection attempt as the session asks for one (Startup's first, on its own thread):
    // the connect, then the CMPP_CONNECT the session queued written.
    void Connect();
    bool Start();
    void Join() { thread_.Join(); }

private:
    void Run();
    // Whether reading must wait: bytes read are left over, or the session takes no more now.
    bool Blocked();
    // Feeds what was read to the session, handing on and writing between feeds, until it is
    // taken or the session takes no more: true when the link must be rebuilt, *loss saying why.
    bool Feed(LinkLossReason* loss);
    // Hands on what the session's calls left and writes what it queued, until nothing is left:
    // true when the link must be rebuilt, *loss saying why.
    bool HandOn(LinkLossReason* loss);
    // The answers and events taken from the session handed on, the link's state mirrored and its
    // events raised (raise): true when they tell of the link lost (lost_ says why).
    bool HandOnEvents(bool raise);
    void HandOnAnswers();
    // The link is gone: the session told, the socket closed; the session schedules the next one.
    void Drop(LinkLossReason reason);
    bool Stopping() const { return stopFlag_.load(std::memory_order_acquire); }

    const Timing& timing_;
    const std::atomic<bool>& stopFlag_;
    platform::ManualResetEvent& stopEvent_;
    Link& link_;
    SubmitWindow& window_;
    EventDelivery& delivery_;
    ThreadedSession& session_;
    // The thread's own: what was read, and what the session handed out.
    uint8_t buffer_[4096];
    size_t offered_ = 0;  // of buffer_, taken by the session
    size_t read_ = 0;     // of buffer_, filled
    std::vector<SubmitAnswer> answers_;
    std::vector<SessionEvent> events_;
    uint64_t linkTestAnswers_ = 0;
    LinkLossReason lost_ = LinkLossReason::None;
    platform::Thread thread_;
};

}  // namespace brenvik
