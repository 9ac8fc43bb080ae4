// Construction of the client, CMPP_Startup and CMPP_Close.
#include "client/cmpp_client.h"

#include <cstring>
#include <new>

#include "protocol/secure_zero.h"

namespace brenvik {

namespace {

// Copies a caller's text into a fixed buffer, zero-padded to its end (the wire takes fixed-width
// prefixes of some of them); false for a null text or one that does not fit with its terminator.
template <size_t N>
bool CopyArgument(char (&buffer)[N], const char* text) {
    if (text == nullptr) return false;
    size_t length = ::strnlen(text, N);
    if (length == N) return false;
    std::memset(buffer, 0, N);
    std::memcpy(buffer, text, length);
    return true;
}

}  // namespace

// Construction only creates locks and events: on Windows the global client is built under the
// loader lock, where starting the sockets layer or a thread can deadlock.
CmppClient::CmppClient(const Timing& timing)
    : timing_(timing), sequence(SequenceCounter::SeedFromLocalTime()), queue(stopFlag) {}

CmppClient::~CmppClient() { Close(); }

int32_t CmppClient::Startup(const StartupArguments& a) {
    stopFlag.store(false);
    if (startedFlag.load()) return 0;

    // Arguments out of contract are refused before anything is allocated or started. auxText
    // and auxAddress are never read, so they may be null or of any length.
    uint32_t address = 0;
    if (a.windowSize < 1 || a.windowSize > kMaxWindowSize ||
        !platform::ParseIpv4(a.gatewayAddress, &address) || !CopyArgument(sourceAddr, a.sourceAddr) ||
        !CopyArgument(sharedSecret, a.sharedSecret) || !CopyArgument(defaultMsgSrc, a.defaultMsgSrc) ||
        !CopyArgument(defaultSrcId, a.defaultSrcId) || !CopyArgument(gatewayAddress, a.gatewayAddress)) {
        // The secret may already have been copied before a later argument failed.
        SecureZero(sharedSecret, sizeof sharedSecret);
        return -1;
    }
    gatewayPort = a.gatewayPort & 0xFFFFu;
    windowSize = a.windowSize;
    responseTimeout = a.responseTimeout;
    maxRetries = a.maxRetries;
    deliverTag = a.deliverTag;
    userData = a.userData;
    DeliverCallback = a.DeliverCallback;
    ReportCallback = a.ReportCallback;
    SubmitResultCallback = a.SubmitResultCallback;
    rawDeliverContent = a.rawDeliverContent;
    retryFlowControl = a.retryFlowControl;
    sendRate.Configure(a.maxPerSecond);
    flowPauseUntilMs.store(0);
    // Without a sender thread (receive-only mode) nothing would ever send a stored message or
    // report its outcome, so CMPP_Submit refuses at once instead of storing it.
    acceptsSubmissions = a.mode == 0 || a.mode == 2;
    freePlaces.store(windowSize - 1);

    slots = new (std::nothrow) SubmitSlot[static_cast<size_t>(windowSize)]();
    gatherSlots = windowSize < kMaxGathered ? windowSize : kMaxGathered;
    gatherBuffer = new (std::nothrow) uint8_t[static_cast<size_t>(gatherSlots) * wire::kPacketBufferSize];
    gathered = new (std::nothrow) GatheredPacket[static_cast<size_t>(gatherSlots)];
    gatherReports = new (std::nothrow) EventRecord[static_cast<size_t>(gatherSlots)];
    if (slots == nullptr || gatherBuffer == nullptr || gathered == nullptr || gatherReports == nullptr ||
        !book.Allocate(windowSize) || !queue.Allocate(2 * windowSize)) {
        ReleaseWindowAndQueue();
        return -1;
    }
    windowSemaphore.Reset(windowSize, windowSize);
    stopEvent.Reset();

    // Every start that gets this far counts as started, so its Close ends the sockets layer again.
    platform::SocketLayerStartup();
    startupConnected = ConnectGateway() == 0;
    int32_t result = Login();
    linkAccepted = result == 0;
    reconnectDelayMs = timing_.reconnectFirstDelayMs;

    bool running = StartWorkers(a.mode);
    startedFlag.store(true);
    if (!running) {
        // Never a half-started client: stop what did start and report the failure.
        Close();
        return -1;
    }
    return result;
}

bool CmppClient::StartWorkers(int32_t mode) {
    bool started = true;
    if (mode == 0 || mode == 2) {
        started = senderThread.Start(
            [](void* self) {
                auto* client = static_cast<CmppClient*>(self);
                client->SenderLoop();
                client->DrainWindow();
            },
            this);
    }
    started = started &&
              receiverThread.Start([](void* self) { static_cast<CmppClient*>(self)->ReceiverLoop(); }, this);
    started = started && keepAliveThread.Start(
                             [](void* self) { static_cast<CmppClient*>(self)->KeepAliveLoop(); }, this);
    return started;
}

int32_t CmppClient::Close() {
    if (!startedFlag.load()) return 0;
    stopFlag.store(true, std::memory_order_release);
    SendTerminate();
    StopWorkers();

    platform::SocketClose(gatewaySocket.exchange(platform::kInvalidSocket));
    platform::SocketLayerCleanup();
    pendingSends.store(0);
    sendWakeEvent.Reset();
    ReleaseWindowAndQueue();
    // The secret was kept only for logging in again; the next start brings it anew.
    SecureZero(sharedSecret, sizeof sharedSecret);
    startedFlag.store(false);
    return 0;
}

void CmppClient::StopWorkers() {
    // Every wait a worker can be in ends now: sleeps on stopEvent, the sender's wait for work,
    // producers waiting for room in the queue, and the receiver's wait on the socket.
    stopEvent.Set();
    sendWakeEvent.Set();
    queue.WakeProducers();
    {
        platform::LockGuard hold(sendLock);
        platform::SocketShutdown(gatewaySocket.load());
    }
    senderThread.Join();
    receiverThread.Join();
    keepAliveThread.Join();
}

void CmppClient::ReleaseWindowAndQueue() {
    queue.Release();
    delete[] slots;
    slots = nullptr;
    book.Release();
    delete[] gatherBuffer;
    delete[] gathered;
    delete[] gatherReports;
    gatherBuffer = nullptr;
    gathered = nullptr;
    gatherReports = nullptr;
    gatherSlots = 0;
    windowSemaphore.Reset(0, 0);
}

}  // namespace brenvik
