// CmppClient: the one object behind the exported functions. It holds the settings, the gateway
// socket, the submit window, the event queue, the sequence counter, the worker threads and the
// locks and signals they share. Its operations are defined in the file of their concern:
//   client/    construction, Startup, Close
//   protocol/  transport (ConnectGateway, SendPacket, ReceiveBytes), login, submit encoding
//   engine/    submit window, sender, receiver and keep-alive threads, event delivery
//
// Lock order: windowLock before sequenceLock and before queueLock; nothing is taken inside
// sendLock, and no packet is sent while windowLock is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brenvik.h"
#include "client/timing.h"
#include "engine/event_queue.h"
#include "engine/window_book.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/frame_reader.h"
#include "protocol/sequence_counter.h"
#include "protocol/submit_slot.h"

namespace brenvik {

// The eighteen arguments of CMPP_Startup.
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
};

// How a gathered read ended.
enum class IoResult { Complete, Closed, Failed, TimedOut, Stopped };

class CmppClient {
public:
    static constexpr int32_t kMaxWindowSize = 65536;
    // Most packets in one gathered write (about 57 KB of buffer at most).
    static constexpr int32_t kMaxGathered = 128;

    explicit CmppClient(const Timing& timing = Timing{});
    ~CmppClient();
    CmppClient(const CmppClient&) = delete;
    CmppClient& operator=(const CmppClient&) = delete;

    // --- Lifecycle -------------------------------------------------------------------------
    // Result: 0 accepted or already started; the refusal Status; -1 failed or bad arguments.
    int32_t Startup(const StartupArguments& arguments);
    int32_t Close();

    // --- Calls of the application ----------------------------------------------------------
    int32_t SubmitToWindow(SubmitRequest* request, int waitMs);
    int32_t Deliver(int32_t* eventType, void* deliverBuf, void* reportBuf, void* submitResultBuf, int waitMs);
    uint32_t NextSequence() { return sequence.Next(); }

    const Timing& timing() const { return timing_; }

    // --- Transport -------------------------------------------------------------------------
    // A new connection into gatewaySocket: 0, or -1 with gatewaySocket invalid.
    int ConnectGateway();
    // The whole packet under sendLock: length, or -1 (the link is then shut down).
    long SendPacket(const void* packet, size_t length);
    // Several whole packets laid end to end, in one write under sendLock: the number of bytes
    // the socket accepted, all of them or, when the link failed or stalled, fewer (the link is
    // then shut down).
    size_t SendGathered(const void* bytes, size_t length);
    // Exactly wanted bytes within timeoutMs.
    IoResult ReceiveBytes(void* buffer, size_t wanted, int timeoutMs);
    // Closes gatewaySocket (under sendLock, so no sender writes to a reused descriptor).
    void CloseGatewaySocket();

    // --- Login -----------------------------------------------------------------------------
    void MakeTimestamp(char timestamp[11]);
    void MakeAuthenticator(uint8_t digest[16], char timestamp[11]);
    int32_t Login();
    long Relogin();
    long SendTerminate();

    // --- Submit window ---------------------------------------------------------------------
    int EncodeSubmit(SubmitSlot& slot, SubmitRequest& request);
    void FreeSlot(SubmitSlot& slot);
    void BuildSlotResult(const SubmitSlot& slot, int32_t errorCode, EventRecord* record);
    // Reports and frees every sent slot whose response is overdue; windowLock held throughout.
    void SweepOverdue();
    bool SlotOverdue(const SubmitSlot& slot) const;

    // --- Worker threads --------------------------------------------------------------------
    void SenderLoop();
    void DrainWindow();
    void ReceiverLoop();
    void KeepAliveLoop();

    // --- Events ----------------------------------------------------------------------------
    // To the callback of the record's kind, or into the queue (dropped once stopping).
    void PostEvent(EventRecord& record);

private:
    friend class CmppClientTestPeer;

    bool Stopping() const { return stopFlag.load(std::memory_order_acquire); }
    int Slice(int64_t leftMs) const;
    bool StartWorkers(int32_t mode);
    void StopWorkers();
    void ReleaseWindowAndQueue();
    // Receiver steps. What a handled packet leaves behind: the same link, a new one (whatever
    // was buffered from the old one is void), or a client that is stopping.
    enum class AfterPacket { SameLink, NewLink, Stop };
    struct PassResult {
        AfterPacket after = AfterPacket::SameLink;
        bool broken = false;        // the link must be rebuilt
        bool completedAny = false;  // at least one packet was taken whole
    };
    PassResult ReadAndHandle(platform::SocketHandle socket, FrameReader& reader);
    void Reconnect();
    AfterPacket HandlePacket(const uint8_t (&packet)[wire::kPacketBufferSize]);
    AfterPacket AnswerDeliver(const uint8_t (&packet)[wire::kPacketBufferSize]);
    void LowerPendingSends();
    // Sender steps: one gathered write of what waits, and the bookkeeping of its outcome.
    struct GatheredPacket {
        int32_t index;        // the slot
        uint32_t generation;  // the submission in it when it was copied out
        size_t end;           // where the packet ends in the gathered write
    };
    void SendWaiting();
    int32_t SendAllowance();
    int32_t SettleGathered(int32_t count, size_t accepted, EventRecord* reports);
    // Waiting-list changes; sendWakeEvent is set exactly while the list is not empty.
    void QueueToSend(int32_t index, bool atFront);
    void DropFromSendQueue(int32_t index);
    // Receiver step: the CMPP_SUBMIT_RESPs of one read are matched in one windowLock hold and
    // their results handed on after it.
    struct ResultBatch;
    void MatchSubmitResp(const uint8_t (&packet)[wire::kPacketBufferSize], ResultBatch& batch);
    void HandOnResults(ResultBatch& batch);

    const Timing timing_;

    // Settings from CMPP_Startup.
    CmppCallback DeliverCallback = nullptr;
    CmppCallback ReportCallback = nullptr;
    CmppCallback SubmitResultCallback = nullptr;
    std::atomic<platform::SocketHandle> gatewaySocket{platform::kInvalidSocket};
    std::atomic<bool> startedFlag{false};
    std::atomic<bool> stopFlag{false};
    char sourceAddr[12] = {};
    char sharedSecret[20] = {};
    char defaultMsgSrc[12] = {};
    char defaultSrcId[24] = {};
    char gatewayAddress[16] = {};
    uint32_t gatewayPort = 0;
    int32_t windowSize = 0;
    uint32_t responseTimeout = 0;
    int32_t maxRetries = 0;
    uint32_t deliverTag = 0;
    void* userData = nullptr;
    // Set at start-up for the modes that run a sender thread; CMPP_Submit refuses otherwise.
    bool acceptsSubmissions = false;

    // Submit window.
    std::atomic<int32_t> freePlaces{0};    // one below the free places; read by the sender's idle test
    std::atomic<int32_t> pendingSends{0};  // stored submissions not yet sent or given up
    SubmitSlot* slots = nullptr;
    WindowBook book;
    // The sender's gathered write: copies of the waiting packets, laid end to end.
    uint8_t* gatherBuffer = nullptr;
    GatheredPacket* gathered = nullptr;
    EventRecord* gatherReports = nullptr;
    int32_t gatherSlots = 0;
    platform::Semaphore windowSemaphore;
    platform::ManualResetEvent sendWakeEvent{false};
    platform::Lock windowLock;

    platform::Lock sendLock;
    SequenceCounter sequence;

    // Worker threads, and the event that cuts their sleeps short when the client stops.
    platform::Thread senderThread;
    platform::Thread receiverThread;
    platform::Thread keepAliveThread;
    platform::ManualResetEvent stopEvent{false};

    // Receiver's pacing of reconnects: at once after a working link, then 1 s doubling to 30 s.
    bool linkAccepted = false;
    int reconnectDelayMs = 0;

    EventQueue queue;
};

}  // namespace brenvik
