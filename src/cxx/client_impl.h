// The state behind a brenvik::Client: the driver that runs its link, the outcomes it tracks, the
// reassembly of long incoming messages, and what Poll hands out.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/link_driver.h"
#include "cxx/outcome_tracker.h"
#include "cxx/reassembly.h"
#include "engine/link_events.h"

namespace brenvik {

// A message put together from its parts, copied out of the reassembler so that it is handed on
// with no lock held. Its content's capacity is reserved at start.
struct DeliveryCopy {
    EngineEvent head{};
    std::vector<uint8_t> content;
    std::vector<DeliveryAck> acks;  // capacity reserved at start
    DeliveryAck single;             // the handle of a message in one part
    DeliverView Take(const Reassembler::Output& output, int32_t link);
};

struct Client::Impl {
    Impl(Options options, const Timing& timing)
        : options(std::move(options)), driver(MakeLinkDriver(timing)) {}

    StartOutcome Start();
    void Close();
    // waitMs below 0: the driver's own wait for a place. heldEntry: the group's entry for a
    // submission of a LinkGroup, whose outcome goes to heldOutcome; -1 for the application's own.
    SubmitError Submit(const Message& message, int waitMs = -1, int32_t heldEntry = -1);
    SubmitError SubmitText(std::string_view to, std::string_view utf8, const TextOptions& options,
                           int32_t heldEntry = -1);
    Event Poll(std::chrono::milliseconds timeout);

    // What the link does, as the driver raises it: to onLinkState and onLog.
    static void OnLinkEvent(void* self, const LinkEvent& event);
    void Log(LogLevel level, std::string_view line) const;
    // Reports counted by their Stat, for the counters.
    void CountReport(std::string_view stat);

    // The driver's callbacks (user is the Impl).
    static void OnDeliver(void* self, const EngineEvent& event);
    static void OnReport(void* self, const EngineEvent& event);
    static void OnSubmitResult(void* self, const EngineEvent& event);

    // A delivered message as the view the application sees; false when it was a part held back
    // for reassembly. Called with reassemblyMutex held; a message put together is copied into
    // copy, so the view outlives the lock.
    bool Deliverable(const EngineEvent& event, int64_t nowMs, DeliverView* view, DeliveryCopy& copy);
    ReportView Report(const EngineEvent& event) const;
    bool Acknowledge(const DeliveryAck& ack);
    bool Manual() const { return options.acknowledgeDeliveries == Options::Acknowledgement::Manual; }
    // Hands a finished entry to onSubmitResult, or keeps it for Poll.
    void Finish(OutcomeTracker::Entry* entry);
    void Housekeeping();

    Options options;
    std::unique_ptr<LinkDriver> driver;  // never null
    OutcomeTracker tracker;
    std::atomic<bool> started{false};
    // The reference byte of the next long text; the links of a group share one, so two texts to
    // one handset over two links never carry the same reference.
    std::atomic<uint32_t> ownReference{0};
    std::atomic<uint32_t>* nextReference = &ownReference;
    int linkIndex = 0;  // in its group
    // The group's own submissions are known by their held entry, kept apart from the
    // application's userRef, so no value an application chooses can be taken for one.
    void (*heldOutcome)(void* group, int32_t heldEntry, const SubmitResultView& view) = nullptr;
    void* heldOutcomeUser = nullptr;

    // Reports by Stat: few distinct values, counted under a lock no callback runs under.
    struct StatCount {
        char stat[8] = {};
        uint64_t count = 0;
    };
    static constexpr size_t kStats = 16;  // the rest count as "other"
    mutable std::mutex statMutex;
    StatCount stats[kStats + 1];

    std::mutex reassemblyMutex;
    Reassembler reassembler;
    DeliveryCopy receiverCopy;     // the receiver thread's
    DeliveryCopy housekeeperCopy;  // the housekeeping thread's
    DeliveryCopy pollCopy;         // Poll's, valid until the next Poll
    std::thread housekeeper;
    // Lock order: reassemblyMutex before housekeepingMutex, never the other way.
    std::mutex housekeepingMutex;
    std::condition_variable housekeepingWake;
    bool housekeepingStop = false;
    bool housekeepingDue = false;  // a part is held: expiries to watch

    // Outcomes finished on a submitting thread (parts that never got into the window) while the
    // application polls; capacity reserved at start, so pushing never allocates.
    std::mutex readyMutex;
    std::vector<OutcomeTracker::Entry*> ready;
    // What the last Poll handed out, kept until the next one.
    OutcomeTracker::Entry* held = nullptr;
    EngineEvent pollEvent{};
};

}  // namespace brenvik
