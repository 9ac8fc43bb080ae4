// CmppClient: the client object behind the exported functions. It keeps the settings given to
// CMPP_Startup, composes the parts that do the work, each owning its state, and runs the
// lifecycle of start and close:
//   Link           the socket, sendLock, connect, terminate, the login state for the sender
//   SubmitWindow   the slots and their phases, the window semaphore, pendingSends, windowLock
//   ThreadedSession  the link session the receiver drives: the login and reconnect pacing, the
//                  packets read, answers to CMPP_DELIVER (or the application's, with manual
//                  acknowledgements)
//   Sender, Receiver, KeepAlive   the three worker threads
//   EventDelivery  callbacks and the event queue (queueLock)
//
// Locks: windowLock, sessionLock, sendLock, sequenceLock and queueLock are each held alone, never
// one inside another (the session's writeLock is held around a write of its output, taking
// sessionLock and sendLock in turn inside it); no packet is sent while windowLock or sessionLock
// is held, and no application callback runs while any of the library's locks is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "brenvik.h"
#include "engine/event_delivery.h"
#include "engine/keep_alive.h"
#include "engine/link.h"
#include "engine/link_counters.h"
#include "engine/link_events.h"
#include "engine/receiver.h"
#include "engine/sender.h"
#include "engine/submit_window.h"
#include "engine/timing.h"
#include "platform/sync.h"
#include "protocol/sequence_counter.h"

namespace brenvik {

class ThreadedSession;

// The eighteen arguments of CMPP_Startup, and what the C++ interface adds to them.
struct StartupArguments {
    int32_t mode = 0;
    const char* sourceAddr = "";
    const char* sharedSecret = "";
    const char* defaultMsgSrc = "";
    const char* defaultSrcId = "";
    const char* auxText = "";
    const char* gatewayAddress = "127.0.0.1";
    uint32_t gatewayPort = 7890;
    const char* auxAddress = "";
    uint32_t auxPort = 0;
    int32_t windowSize = 16;
    uint32_t responseTimeout = 60;
    int32_t maxRetries = 3;
    uint32_t deliverTag = 0;
    void* userData = nullptr;
    CmppCallback DeliverCallback = nullptr;
    CmppCallback ReportCallback = nullptr;
    CmppCallback SubmitResultCallback = nullptr;
    // For the C++ interface: callbacks that receive the whole EngineEvent (they take the place
    // of the C callback of their kind), message content as received (no UCS-2 to GBK
    // conversion), at most maxPerSecond sends per second (0: no limit), evenly spaced with at
    // most sendBurst at once, and a submission
    // answered with Result 8 sent again after a pause instead of being reported.
    EngineCallback engineCallbacks[3] = {};
    LinkEventHook linkEvents = nullptr;  // what the link does, with linkEventsUser
    void* linkEventsUser = nullptr;
    bool rawDeliverContent = false;
    uint32_t maxPerSecond = 0;
    uint32_t sendBurst = 1;
    bool retryFlowControl = false;
    // The C interface speaks 2.0; the C++ interface may choose 3.0.
    ProtocolVersion version = ProtocolVersion::V20;
    // Link tests in a row left unanswered before the link is rebuilt; 0 (the C interface): never.
    int32_t unansweredLinkTests = 0;
    // Above 0: CMPP_DELIVERs are left for the application to answer (Acknowledge), at most this
    // many at a time on the link. 0 (the C interface): each is answered before it is handed on.
    int32_t manualAcks = 0;
};

class CmppClient {
public:
    static constexpr int32_t kMaxWindowSize = 65536;

    explicit CmppClient(const Timing& timing = Timing{});
    // Closes a client still started. (The exported interface's own client is never destroyed,
    // so unloading the library waits for no thread.)
    ~CmppClient();
    CmppClient(const CmppClient&) = delete;
    CmppClient& operator=(const CmppClient&) = delete;

    // --- Lifecycle -------------------------------------------------------------------------
    // Result: 0 accepted or already started; the refusal Status; -1 failed or bad arguments.
    int32_t Startup(const StartupArguments& arguments);
    // 0; -1 at once when called from inside one of the library's callbacks.
    int32_t Close();

    // --- Calls of the application ----------------------------------------------------------
    int32_t SubmitToWindow(SubmitRequest* request, int waitMs, uint64_t tag = 0,
                           const SubmitExtras* extras = nullptr);
    int32_t Deliver(int32_t* eventType, void* deliverBuf, void* reportBuf, void* submitResultBuf, int waitMs);
    // The C++ layer's take of a queued event, with its own fields.
    bool TakeEvent(EngineEvent* event, int waitMs);
    uint32_t NextSequence() { return sequence.Next(); }
    long SendPacket(const void* packet, size_t length) { return link.SendPacket(packet, length); }
    // Answers a CMPP_DELIVER left unanswered (StartupArguments::manualAcks), on the connection it
    // came on: true once the answer is written; false when it was answered before, its
    // connection is gone (the gateway sends it again on the next), or the write failed.
    bool Acknowledge(uint64_t connection, uint32_t sequenceId, uint64_t msgId);
    // Several at once: the answers of one connection go out together, in one write. Returns how
    // many were written.
    struct AckRef {
        uint64_t connection;
        uint32_t sequenceId;
        uint64_t msgId;
    };
    int32_t Acknowledge(const AckRef* acks, int32_t count);
    int32_t UnansweredDeliveries();

    const Timing& timing() const { return timing_; }
    // For the C++ interface's link choice: free window places now, whether the link is logged
    // in, and whether Startup's own connect succeeded (against a login that went unanswered).
    int32_t FreeWindowPlaces() const { return window.FreePlaces(); }
    bool LoggedIn() const { return link.LoggedIn(); }
    bool StartupConnected() const { return link.StartupConnected(); }
    int64_t LastLoginStatus() const { return link.LastLoginStatus(); }
    bool LoginAnsweredInOtherVersion() const { return link.AnsweredInOtherVersion(); }
    // Cumulative over the client's life, restarts included.
    const LinkCounters& Counters() const { return counters; }

private:
    friend class CmppClientTestPeer;

    bool Stopping() const { return stopFlag.load(std::memory_order_acquire); }
    // Counts a call of the application inside the client, so Close frees nothing it still uses.
    class CallScope;
    // Startup's result: 0 logged in, the refusal's Status, -1 for no answer.
    int32_t StartupResult();
    void StopWorkers();
    void WaitForCallsToLeave();

    const Timing timing_;

    // Settings from CMPP_Startup.
    char sourceAddr[12] = {};
    char sharedSecret[20] = {};
    char defaultMsgSrc[12] = {};
    char defaultSrcId[24] = {};
    char gatewayAddress[16] = {};
    uint32_t gatewayPort = 0;
    // Set at start-up for the modes that run a sender thread; CMPP_Submit refuses otherwise.
    bool acceptsSubmissions = false;
    bool socketsStarted = false;
    ProtocolVersion version = ProtocolVersion::V20;

    std::atomic<bool> startedFlag{false};
    std::atomic<bool> stopFlag{false};
    std::atomic<int32_t> callsInside{0};
    platform::ManualResetEvent stopEvent{false};  // cuts the workers' sleeps short at stop
    SequenceCounter sequence;
    LinkCounters counters;

    // The parts.
    Link link;
    // Behind a pointer: the C++ interface's headers see the client without the session's.
    const std::unique_ptr<ThreadedSession> sessionPart;
    ThreadedSession& session;
    SubmitWindow window;
    EventDelivery delivery;
    Sender sender;
    Receiver receiver;
    KeepAlive keepAlive;
};

}  // namespace brenvik
