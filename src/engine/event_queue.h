// The bounded ring of EventRecords between the library's threads, which produce events, and the
// application's thread that takes them with CMPP_Deliver. notFull and notEmpty are manual-reset
// events that always reflect count, changed only under queueLock; waits happen before the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "brenvik.h"
#include "platform/sync.h"

namespace brenvik {

class EventQueue {
public:
    explicit EventQueue(const std::atomic<bool>& stopFlag) : stopFlag_(stopFlag) {}
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Storage for capacity records, at CMPP_Startup. False when it cannot be had.
    bool Allocate(int32_t capacity);
    // At CMPP_Close, with no producer or consumer left: drops every record, frees the storage
    // and puts the events back in their initial states.
    void Release();
    // Lets producers waiting for room see the stop flag at once.
    void WakeProducers() { notFull.Set(); }

    // One try: waits up to waitMs for room, then stores a copy of the record.
    bool TryPushEvent(const EventRecord& record, int waitMs);
    // Tries every tryMs until stored; false (the record dropped) once the client is stopping.
    bool PushEvent(const EventRecord& record, int tryMs);
    // Waits up to waitMs for a record and copies the oldest one out.
    bool TryPopEvent(EventRecord* record, int waitMs);

private:
    friend class CmppClientTestPeer;

    const std::atomic<bool>& stopFlag_;
    int32_t capacity = 0;
    EventRecord* entries = nullptr;
    int32_t readIndex = 0;
    int32_t writeIndex = 0;
    int32_t count = 0;
    platform::Lock queueLock;
    platform::ManualResetEvent notFull{true};
    platform::ManualResetEvent notEmpty{false};
};

}  // namespace brenvik
