// The link driver over the event loop: the link's LinkSession runs on one of the process's shared
// loops (SharedLoops), its events go to the LinkStart callbacks on that loop's thread, and the
// kinds without a callback wait in a queue of this driver for TakeEvent.
//
// The engine's blocking waits become waits for what the loop reports: Start waits for the first
// login's outcome (LoggedIn, Refused, or the loss that ended the attempt); Submit's wait for a
// place is a wait for the window's places to go from none to some; Close waits until the loop
// has finished the link (TERMINATE answered or its grace over, every outcome handed on).
// A Submit on a loop's thread (from a callback) never waits: the loop it would wait for is the
// one it holds up. For the same reason a Start from a callback on the loop its link is given
// returns TimedOut at once; the link logs in once the callback has returned.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cxx/link_driver.h"
#include "engine/loop/loop_link.h"

namespace brenvik {

class LoopDriver final : public LinkDriver, private engine::loop::LoopLink::Sink {
public:
    explicit LoopDriver(const Timing& timing) : LinkDriver(timing) {}
    ~LoopDriver() override;

    StartOutcome Start(const LinkStart& start) override;
    int32_t Close() override;
    int32_t Submit(SubmitRequest& request, int waitMs, uint64_t tag, const SubmitExtras& extras) override;
    bool TakeEvent(EngineEvent* event, int waitMs) override;
    bool Acknowledge(const DeliveryAck& ack) override;
    int Acknowledge(std::span<const DeliveryAck> acks) override;
    int32_t UnacknowledgedDeliveries() override;
    int32_t FreeWindowPlaces() const override;
    bool LoggedIn() const override;
    bool HasRoom() const override;
    const LinkCounters& Counters() const override { return counters_; }

private:
    void OnSessionEvent(engine::loop::LoopLink& link, const SessionEvent& event) override;
    void Queue(const EngineEvent& event, engine::loop::LoopLink& link);
    void StartOutcomeFrom(const LinkEvent& event);

    LinkCounters counters_;
    // Set by Start before the link reaches the loop, read there after.
    EngineCallback callbacks_[3] = {};
    LinkEventHook onLinkEvent_ = nullptr;
    void* user_ = nullptr;

    engine::loop::EventLoop* loop_ = nullptr;
    std::unique_ptr<engine::loop::LoopLink> link_;
    engine::loop::LoopLinkReadings readings_;
    // The link as calls from other threads find it between Start and Close, and how many such
    // calls are inside it: Close destroys it only once none is.
    std::atomic<engine::loop::LoopLink*> live_{nullptr};
    std::atomic<int> callers_{0};
    class Entered;

    // The first login's outcome.
    std::mutex startMutex_;
    std::condition_variable startKnown_;
    bool outcomeKnown_ = false;
    bool connected_ = false;
    StartOutcome outcome_{StartResult::TimedOut, 0};

    // Events without a callback, oldest first, for TakeEvent. Reading stops while it holds
    // `queueLimit_` and goes on once it is down to half.
    std::mutex queueMutex_;
    std::condition_variable queueFilled_;
    std::vector<EngineEvent> queue_;
    size_t queueHead_ = 0;
    size_t queueLimit_ = 32;
    int queueWaiters_ = 0;
    bool readingHeld_ = false;
};

}  // namespace brenvik
