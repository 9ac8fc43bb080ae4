// The client object's lifecycle: construction, CMPP_Startup and CMPP_Close, and the guard that
// keeps Close from freeing what a racing call of the application still uses.
#include "client/cmpp_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/hand_on.h"
#include "engine/threaded_session.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "protocol/packet_codec.h"
#include "protocol/secure_zero.h"

namespace brenvik {

namespace {

// Copies a caller's text into a fixed buffer, zero-padded to its end (the wire takes fixed-width
// prefixes of some of them); false for a null text or one that does not fit with its terminator.
template <size_t N>
bool CopyArgument(char (&buffer)[N], const char* text) {
    if (text == nullptr) return false;
    const size_t length = ::strnlen(text, N);
    if (length == N) return false;
    std::memset(buffer, 0, N);
    std::memcpy(buffer, text, length);
    return true;
}

}  // namespace

// The count is raised before the flags are read and Close sets the stop flag before it waits
// for the count (both sequentially consistent), so a call either sees the client stopping or is
// counted, and waited for, by Close.
class CmppClient::CallScope {
public:
    explicit CallScope(CmppClient& client) : client_(client) { client_.callsInside.fetch_add(1); }
    ~CallScope() { client_.callsInside.fetch_sub(1); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CmppClient& client_;
};

// Construction only creates locks and events: on Windows the exported interface's client is
// built under the loader lock, where starting the sockets layer or a thread can deadlock.
CmppClient::CmppClient(const Timing& timing)
    : timing_(timing),
      sequence(SequenceCounter::SeedForNewClient()),
      link(timing_, stopFlag, sequence),
      sessionPart(new ThreadedSession),
      session(*sessionPart),
      delivery(stopFlag, timing_.queueTryMs),
      sender(timing_, stopFlag, stopEvent, window, link, delivery),
      receiver(timing_, stopFlag, stopEvent, link, window, delivery, session),
      keepAlive(timing_, stopFlag, stopEvent, link, window, sequence, counters) {}

CmppClient::~CmppClient() { Close(); }

int32_t CmppClient::Startup(const StartupArguments& a) {
    stopFlag.store(false);
    if (startedFlag.load()) return 0;

    // Arguments out of contract are refused before anything is allocated or started. auxText
    // and auxAddress are never read, so they may be null or of any length.
    uint32_t address = 0;
    if (a.windowSize < 1 || a.windowSize > kMaxWindowSize || !platform::ParseIpv4(a.gatewayAddress, &address) ||
        !CopyArgument(sourceAddr, a.sourceAddr) || !CopyArgument(sharedSecret, a.sharedSecret) ||
        !CopyArgument(defaultMsgSrc, a.defaultMsgSrc) || !CopyArgument(defaultSrcId, a.defaultSrcId) ||
        !CopyArgument(gatewayAddress, a.gatewayAddress)) {
        // The secret may already have been copied before a later argument failed.
        SecureZero(sharedSecret, sizeof sharedSecret);
        return -1;
    }
    gatewayPort = a.gatewayPort & 0xFFFFu;
    // Without a sender thread (receive-only mode) nothing would ever send a stored message or
    // report its outcome, so CMPP_Submit refuses at once instead of storing it.
    acceptsSubmissions = a.mode == 0 || a.mode == 2;

    SubmitWindow::Settings windowSettings;
    windowSettings.size = a.windowSize;
    windowSettings.responseTimeout = a.responseTimeout;
    windowSettings.maxRetries = a.maxRetries;
    windowSettings.retryFlowControl = a.retryFlowControl;
    windowSettings.flowControlPauseMs = timing_.flowControlPauseMs;
    windowSettings.calendarSeconds = timing_.calendarSeconds;
    windowSettings.monotonicMs = timing_.monotonicMs;
    windowSettings.counters = &counters;
    windowSettings.version = a.version;
    version = a.version;
    EventHandlers handlers;
    handlers.callbacks[CMPP_EVENT_DELIVER] = a.DeliverCallback;
    handlers.callbacks[CMPP_EVENT_REPORT] = a.ReportCallback;
    handlers.callbacks[CMPP_EVENT_SUBMIT_RESULT] = a.SubmitResultCallback;
    for (int kind = 0; kind < 3; ++kind) handlers.engineCallbacks[kind] = a.engineCallbacks[kind];
    handlers.userData = a.userData;
    SessionSettings sessionSettings;
    std::memcpy(sessionSettings.sourceAddr, sourceAddr, sizeof sourceAddr);
    std::memcpy(sessionSettings.sharedSecret, sharedSecret, sizeof sharedSecret);
    sessionSettings.localTime = [](void*) {
        const platform::LocalTime now = platform::LocalNow();
        return CalendarTime{now.month, now.day, now.hour, now.minute, now.second};
    };
    sessionSettings.version = a.version;
    sessionSettings.windowSize = 1;  // the submissions are the submit window's
    sessionSettings.answersToDriver = true;
    sessionSettings.sendsLinkTests = false;  // the keep-alive's, on its ticks
    sessionSettings.maxRetries = a.maxRetries;
    sessionSettings.manualAcks = a.manualAcks > 0 ? a.manualAcks : 0;
    sessionSettings.deliverTag = a.deliverTag;
    sessionSettings.rawDeliverContent = a.rawDeliverContent;
    std::memcpy(sessionSettings.defaultMsgSrc, defaultMsgSrc, sizeof defaultMsgSrc);
    sessionSettings.timing = SessionTimingFrom(timing_);
    sessionSettings.counters = &counters;
    sessionSettings.nextSequence = [](void* self) { return static_cast<CmppClient*>(self)->NextSequence(); };
    sessionSettings.sequenceContext = this;
    const bool configured = session.Configure(sessionSettings);
    SecureZero(sessionSettings.sharedSecret, sizeof sessionSettings.sharedSecret);
    if (!window.Allocate(windowSettings) || !delivery.Allocate(2 * a.windowSize, handlers) || !configured) {
        window.Release();
        delivery.Release();
        SecureZero(sharedSecret, sizeof sharedSecret);
        return -1;
    }
    sender.Configure(a.maxPerSecond, a.sendBurst);
    keepAlive.Configure(a.unansweredLinkTests);
    stopEvent.Reset();

    // A started client keeps the library loaded: unloading it under live threads would unmap
    // their code.
    platform::PinThisModule();
    // Cleaned up by Close only when it started: the application's own reference stays intact.
    socketsStarted = platform::SocketLayerStartup();
    link.Configure(address, static_cast<uint16_t>(gatewayPort));
    link.Observe(a.linkEvents, a.linkEventsUser);
    session.LoginSettled().Reset();
    receiver.Prepare();
    // The first connection on this thread; its login is answered to the receiver, which is the
    // connection's only reader from here on.
    receiver.Connect();
    link.SetStartupConnected(link.Socket() != platform::kInvalidSocket);

    bool running = true;
    if (a.mode == 0 || a.mode == 2) running = sender.Start();
    running = running && receiver.Start();
    running = running && keepAlive.Start();
    if (!running) {
        // Never a half-started client: stop what did start and report the failure.
        startedFlag.store(true);
        Close();
        return -1;
    }
    // Started once the login has its outcome, as when Startup read the answer itself: until
    // then CMPP_Submit refuses.
    const int32_t result = StartupResult();
    startedFlag.store(true);
    return result;
}

int32_t CmppClient::StartupResult() {
    if (!link.StartupConnected()) return -1;
    // The receiver tells the login's outcome; the session's own login time bounds the wait.
    session.LoginSettled().Wait(timing_.loginAnswerMs + timing_.receiverWaitMs);
    int64_t status = -1;
    bool otherVersion = false;
    session.With([&](LinkSession& s) {
        status = s.LastLoginStatus();
        otherVersion = s.AnsweredInOtherVersion();
    });
    if (status < 0 || otherVersion) return -1;
    // The exported interface has always read the 2.0 Status byte as a signed number.
    if (version == ProtocolVersion::V20) return static_cast<int8_t>(static_cast<uint32_t>(status));
    return static_cast<int32_t>(static_cast<uint32_t>(status) & 0x7FFFFFFF);
}

int32_t CmppClient::Close() {
    if (!startedFlag.load()) return 0;
    // From a callback, Close would wait for the thread it runs on (or for a call of the
    // application that this very thread is inside).
    if (EventDelivery::InsideCallback()) return -1;
    stopFlag.store(true);
    link.SendTerminate();
    StopWorkers();
    // Without a sender thread, whatever is in the window is reported here.
    HandOnAll(delivery, [&](ResultBatch& batch) { return window.Drain(batch); });
    WaitForCallsToLeave();

    link.CloseSocket();
    if (socketsStarted) platform::SocketLayerCleanup();
    socketsStarted = false;
    window.Release();
    delivery.Release();
    // The secret was kept only for logging in again; the next start brings it anew.
    session.With([](LinkSession& s) { s.ForgetSecret(); });
    SecureZero(sharedSecret, sizeof sharedSecret);
    startedFlag.store(false);
    return 0;
}

void CmppClient::StopWorkers() {
    // Every wait a worker can be in ends now: sleeps on stopEvent, the sender's wait for work,
    // producers waiting for room in the queue, and the receiver's wait on the socket.
    stopEvent.Set();
    window.SendWake().Set();
    link.WakeLoginWaiters();
    delivery.WakeAll();
    session.ReadRoom().Set();
    session.LoginSettled().Set();
    link.ShutDown();
    sender.Join();
    receiver.Join();
    keepAlive.Join();
}

void CmppClient::WaitForCallsToLeave() {
    // Submitters waiting for a place and pollers waiting for an event return at once now; a
    // call inside the window or the queue leaves within one hold of its lock.
    for (;;) {
        window.WakeSubmitters();
        delivery.WakeAll();
        if (callsInside.load() == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int32_t CmppClient::SubmitToWindow(SubmitRequest* request, int waitMs, uint64_t tag, const SubmitExtras* extras) {
    if (request == nullptr) return -1;
    CallScope inside(*this);
    if (!startedFlag.load() || Stopping() || !acceptsSubmissions) {
        request->ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    SubmitDefaults defaults{defaultMsgSrc, defaultSrcId,
                            [](void* self) { return static_cast<CmppClient*>(self)->NextSequence(); }, this,
                            version};
    ResultBatch overdue;
    bool more = false;
    const int32_t result = window.Store(*request, defaults, tag, extras, waitMs, overdue, &more);
    // What the wait found overdue is reported here, on the caller's thread, with no lock held.
    delivery.Post(overdue);
    if (more) HandOnAll(delivery, [&](ResultBatch& batch) { return window.CollectOverdue(batch); });
    return result;
}

int32_t CmppClient::Deliver(int32_t* eventType, void* deliverBuf, void* reportBuf, void* submitResultBuf,
                            int waitMs) {
    CallScope inside(*this);
    return delivery.Deliver(eventType, deliverBuf, reportBuf, submitResultBuf, waitMs);
}

bool CmppClient::Acknowledge(uint64_t connection, uint32_t sequenceId, uint64_t msgId) {
    const AckRef ack{connection, sequenceId, msgId};
    return Acknowledge(&ack, 1) == 1;
}

int32_t CmppClient::Acknowledge(const AckRef* acks, int32_t count) {
    CallScope inside(*this);
    if (acks == nullptr || count <= 0 || !startedFlag.load() || Stopping()) return 0;
    // The session queues the answers of its connection (one of a connection since replaced is
    // not written: the gateway sends that DELIVER again on the next), and they go out together.
    constexpr int32_t kPerWrite = 64;
    DeliveryAck batch[kPerWrite];
    int32_t written = 0;
    for (int32_t done = 0; done < count;) {
        const int32_t n = count - done < kPerWrite ? count - done : kPerWrite;
        for (int32_t i = 0; i < n; ++i)
            batch[i] =
                DeliveryAck{acks[done + i].connection, acks[done + i].sequenceId, acks[done + i].msgId};
        done += n;
        const int64_t now = platform::MonotonicMs();
        platform::LockGuard writing(session.WriteLock());
        uint64_t connection = 0;
        const int32_t queued = session.With([&](LinkSession& s) {
            connection = s.Connection();
            return s.Acknowledge(batch, n, now);
        });
        if (queued == 0) continue;
        if (session.WriteOutput(link, &platform::MonotonicMs, connection)) written += queued;
        // A place in the table: the receiver reads on.
        session.ReadRoom().Set();
    }
    return written;
}

int32_t CmppClient::UnansweredDeliveries() {
    return session.With([](LinkSession& s) { return s.UnansweredDeliveries(); });
}

bool CmppClient::TakeEvent(EngineEvent* event, int waitMs) {
    CallScope inside(*this);
    return delivery.Take(event, waitMs);
}

}  // namespace brenvik
