// Test access to a CmppClient's internals, and the settings integration tests start clients with.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "client/cmpp_client.h"
#include "support/fake_gateway.h"

namespace brenvik {

class CmppClientTestPeer {
public:
    explicit CmppClientTestPeer(CmppClient& client) : c(client) {}

    const SubmitSlot& Slot(int index) { return c.window.Slot(index); }
    int32_t PendingSends() { return c.window.PendingSends(); }
    int32_t FreePlaces() { return c.window.FreePlaces() - 1; }
    int32_t SemaphoreCount() { return c.window.SemaphoreCount(); }
    bool SendWakeSet() { return c.window.SendWake().IsSet(); }
    bool Started() { return c.startedFlag.load(); }
    bool SenderRunning() { return c.sender.Running(); }
    platform::SocketHandle Socket() { return c.link.Socket(); }
    SequenceCounter& Sequence() { return c.sequence; }
    const char* SharedSecret();
    platform::Lock& WindowLock() { return c.window.WindowLock(); }
    int32_t QueueCount() {
        platform::LockGuard hold(c.delivery.Queue().queueLock);
        return c.delivery.Queue().count;
    }
    int32_t QueueCapacity() {
        platform::LockGuard hold(c.delivery.Queue().queueLock);
        return c.delivery.Queue().capacity;
    }
    // Lets a receive-only client (mode 1, no sender thread) store messages all the same, so a
    // test can hold submissions in the window that nothing ever sends.
    void StoreWithoutSender() { c.acceptsSubmissions = true; }
    // Hands a record on as a producer would (callback or queue).
    void Post(EventRecord& record) {
        EngineEvent event;
        event.record = record;
        c.delivery.Post(event);
    }

private:
    CmppClient& c;
};

namespace test {

// Time constants short enough for tests; the order of events they produce is the real one.
Timing FastTiming();

StartupArguments ArgumentsFor(const FakeGateway& gateway);

// A zero-filled request with a destination and a short text.
SubmitRequest MakeRequest(const char* text = "hello", int32_t userRef1 = 0);

}  // namespace test
}  // namespace brenvik

namespace brenvik::test {

// A calendar clock the test sets by hand (Timing::calendarSeconds = &ManualClock::Now).
struct ManualClock {
    static std::atomic<uint32_t>& Value() {
        static std::atomic<uint32_t> value{1'800'000'000u};
        return value;
    }
    static uint32_t Now() { return Value().load(); }
    static void Set(uint32_t seconds) { Value().store(seconds); }
    static void Advance(int32_t seconds) { Value().fetch_add(static_cast<uint32_t>(seconds)); }
};

// FastTiming on the manual clock, set back to its starting second.
inline Timing ManualClockTiming() {
    ManualClock::Set(1'800'000'000u);
    Timing timing = FastTiming();
    timing.calendarSeconds = &ManualClock::Now;
    return timing;
}

// Collects SubmitResultEvents from a SubmitResultCallback, with the thread each came on.
class ResultCollector {
public:
    static void BRENVIK_CALL Callback(void* self, const void* payload) {
        static_cast<ResultCollector*>(self)->Add(*static_cast<const SubmitResultEvent*>(payload));
    }
    void Add(const SubmitResultEvent& event);
    std::vector<SubmitResultEvent> Results();
    std::vector<std::thread::id> Threads();
    size_t Count();
    bool WaitForCount(size_t count, int timeoutMs = 5000);
    // Arguments that send SubmitResultEvents here.
    void Attach(StartupArguments& arguments) {
        arguments.userData = this;
        arguments.SubmitResultCallback = &Callback;
    }

private:
    std::mutex mutex_;
    std::vector<SubmitResultEvent> results_;
    std::vector<std::thread::id> threads_;
};

}  // namespace brenvik::test
