// The sender thread: puts stored CMPP_SUBMIT packets on the wire, retries failed sends, gives a
// packet up after too many, reports answers that never came, and at stop reports every
// submission still in the window. It never reads from the socket and never reconnects.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/event_delivery.h"
#include "engine/link.h"
#include "engine/send_rate.h"
#include "engine/submit_window.h"
#include "engine/timing.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace brenvik {

class Sender {
public:
    Sender(const Timing& timing, const std::atomic<bool>& stopFlag, platform::ManualResetEvent& stopEvent,
           SubmitWindow& window, Link& link, EventDelivery& delivery)
        : timing_(timing),
          stopFlag_(stopFlag),
          stopEvent_(stopEvent),
          window_(window),
          link_(link),
          delivery_(delivery) {}

    // 0 sends per second: no limit; burst: how many may go at once after a pause.
    void Configure(uint32_t maxPerSecond, uint32_t burst) { sendRate_.Configure(maxPerSecond, burst); }
    bool Start();
    void Join() { thread_.Join(); }
    bool Running() { return thread_.Started(); }

private:
    void Run();
    void SendWaiting();
    // Waits, before a send, for the link's send rate and any flow-control pause.
    void PaceSend();
    // Of the packets the gathered write holds, how many the send rate lets go now.
    int32_t Allowance();
    void SweepOverdue();
    void RetryOrGiveUpHeld();
    void DrainWindow();
    bool Stopping() const { return stopFlag_.load(std::memory_order_acquire); }

    const Timing& timing_;
    const std::atomic<bool>& stopFlag_;
    platform::ManualResetEvent& stopEvent_;
    SubmitWindow& window_;
    Link& link_;
    EventDelivery& delivery_;
    SendRate sendRate_;  // this thread's alone
    platform::Thread thread_;
};

}  // namespace brenvik
