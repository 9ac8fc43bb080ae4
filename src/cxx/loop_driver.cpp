// The C++ interface's links on the shared event loops: a link's settings as a session's, the
// session's events as the callbacks and the queue, and the first login as Start's outcome.
#include "cxx/loop_driver.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "cxx/shared_loops.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/sequence_counter.h"

namespace brenvik {

namespace {

void CopyText(char* to, size_t size, const char* from) {
    std::memset(to, 0, size);
    if (from != nullptr) std::strncpy(to, from, size - 1);
}

CalendarTime LocalCalendar(void*) {
    const platform::LocalTime now = platform::LocalNow();
    return CalendarTime{now.month, now.day, now.hour, now.minute, now.second};
}

uint32_t CalendarSecondsOf(void* timing) { return static_cast<const Timing*>(timing)->calendarSeconds(); }

}  // namespace

// A call from another thread that may use the link: Close waits for it to leave.
class LoopDriver::Entered {
public:
    explicit Entered(LoopDriver& driver) : driver_(driver) {
        driver_.callers_.fetch_add(1);
        link_ = driver_.live_.load();
    }
    ~Entered() { driver_.callers_.fetch_sub(1); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    engine::loop::LoopLink* link() const { return link_; }

private:
    LoopDriver& driver_;
    engine::loop::LoopLink* link_;
};

LoopDriver::~LoopDriver() { Close(); }

StartOutcome LoopDriver::Start(const LinkStart& start) {
    if (link_) return {StartResult::Failed, 0};
    uint32_t address = 0;
    if (!platform::ParseIpv4(start.address, &address)) return {StartResult::Unreachable, 0};

    engine::loop::LoopLinkSettings s;
    SessionSettings& session = s.session;
    CopyText(session.sourceAddr, sizeof session.sourceAddr, start.account);
    CopyText(session.sharedSecret, sizeof session.sharedSecret, start.secret);
    CopyText(session.defaultMsgSrc, sizeof session.defaultMsgSrc, start.msgSrc);
    CopyText(session.defaultSrcId, sizeof session.defaultSrcId, start.srcId);
    session.version = start.version;
    session.windowSize = start.window;
    session.responseTimeout = start.responseTimeoutSeconds;
    session.maxRetries = start.maxRetries;
    session.retryFlowControl = start.retryFlowControl;
    session.maxPerSecond = start.maxPerSecond;
    session.sendBurst = start.sendBurst;
    session.unansweredLinkTests = start.unansweredLinkTests;
    session.manualAcks = start.manualAcks;
    session.deliverTag = start.deliverTag;
    session.rawDeliverContent = true;
    session.timing = SessionTimingFrom(timing());
    // Close sends CMPP_TERMINATE and does not wait for its answer, as the threaded engine: the
    // link ends once the packet is written (at the end of the loop's turn).
    session.timing.closeGraceMs = 0;
    // Streams far apart for links made together, as the threaded engine's clients get.
    session.firstSequence = SequenceCounter::SeedForNewClient();
    session.localTime = &LocalCalendar;
    session.calendarSeconds = &CalendarSecondsOf;
    session.clockContext = const_cast<Timing*>(&timing());
    session.counters = &counters_;
    s.address = address;
    s.port = static_cast<uint16_t>(start.port & 0xFFFFu);
    s.acceptsSubmissions = !start.receiveOnly;
    s.connectTimeoutMs = timing().connectTimeoutMs;
    s.sendStallMs = timing().sendStallMs;
    s.clockUs = timing().monotonicUs;

    callbacks_[CMPP_EVENT_DELIVER] = start.onDeliver;
    callbacks_[CMPP_EVENT_REPORT] = start.onReport;
    callbacks_[CMPP_EVENT_SUBMIT_RESULT] = start.onSubmitResult;
    onLinkEvent_ = start.onLinkEvent;
    user_ = start.user;
    {
        std::lock_guard<std::mutex> hold(queueMutex_);
        queue_.clear();
        queueHead_ = 0;
        queueLimit_ = 2 * static_cast<size_t>(start.window > 16 ? start.window : 16);
        readingHeld_ = false;
    }
    {
        std::lock_guard<std::mutex> hold(startMutex_);
        outcomeKnown_ = false;
        connected_ = false;
    }

    loop_ = SharedLoops::Acquire(start.loopThreads);
    if (loop_ == nullptr) return {StartResult::Failed, 0};
    link_ = std::make_unique<engine::loop::LoopLink>(*loop_, static_cast<Sink&>(*this), readings_);
    if (!link_->Start(s)) {
        link_.reset();
        SharedLoops::Release(loop_);
        loop_ = nullptr;
        return {StartResult::Failed, 0};
    }
    live_.store(link_.get(), std::memory_order_release);
    // From a callback on the link's own loop the outcome could only come once this returns.
    if (loop_->InLoopThread()) return {StartResult::TimedOut, 0};

    // The connect, then the login answer; the loop ends each in its time, and this bound only
    // guards against a loop that stopped answering.
    const auto bound = std::chrono::milliseconds(timing().connectTimeoutMs + timing().loginAnswerMs + 5000);
    std::unique_lock<std::mutex> hold(startMutex_);
    if (!startKnown_.wait_for(hold, bound, [this] { return outcomeKnown_; }))
        return {connected_ ? StartResult::TimedOut : StartResult::Unreachable, 0};
    return outcome_;
}

int32_t LoopDriver::Close() {
    if (EventDelivery::InsideCallback()) return -1;
    if (!link_) return 0;
    {
        // TakeEvent resumes reading under this lock.
        std::lock_guard<std::mutex> hold(queueMutex_);
        live_.store(nullptr);
    }
    link_->Close();
    // Calls that found the link before are on their way out: the close made them refuse.
    while (callers_.load() != 0) std::this_thread::yield();
    link_.reset();
    SharedLoops::Release(loop_);
    loop_ = nullptr;
    {
        std::lock_guard<std::mutex> hold(queueMutex_);
        queue_.clear();
        queueHead_ = 0;
    }
    queueFilled_.notify_all();
    return 0;
}

int32_t LoopDriver::Submit(SubmitRequest& request, int waitMs, uint64_t tag, const SubmitExtras& extras) {
    const Entered entered(*this);
    if (entered.link() == nullptr) {
        request.ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    return entered.link()->Submit(request, waitMs, tag, &extras);
}

bool LoopDriver::Acknowledge(const DeliveryAck& ack) {
    return Acknowledge(std::span<const DeliveryAck>(&ack, 1)) == 1;
}

int LoopDriver::Acknowledge(std::span<const DeliveryAck> acks) {
    const Entered entered(*this);
    if (entered.link() == nullptr) return 0;
    // In slices of a stack buffer, each carried out in one go on the loop.
    constexpr size_t kSlice = 256;
    engine::loop::LoopAck slice[kSlice];
    int queued = 0;
    for (size_t at = 0; at < acks.size(); at += kSlice) {
        const size_t n = acks.size() - at < kSlice ? acks.size() - at : kSlice;
        for (size_t i = 0; i < n; ++i)
            slice[i] = {acks[at + i].connection, acks[at + i].sequenceId, acks[at + i].msgId};
        queued += entered.link()->Acknowledge(slice, static_cast<int32_t>(n));
    }
    return queued;
}

int32_t LoopDriver::UnacknowledgedDeliveries() {
    return live_.load(std::memory_order_acquire) != nullptr
               ? readings_.unanswered.load(std::memory_order_relaxed)
               : 0;
}

int32_t LoopDriver::FreeWindowPlaces() const {
    return live_.load(std::memory_order_acquire) != nullptr ? readings_.FreePlaces() : 0;
}

bool LoopDriver::LoggedIn() const {
    return live_.load(std::memory_order_acquire) != nullptr && readings_.LoggedIn();
}

bool LoopDriver::HasRoom() const {
    return live_.load(std::memory_order_acquire) != nullptr && readings_.LoggedIn() &&
           readings_.FreePlaces() > 0;
}

// --- Events, on the loop's thread --------------------------------------------------------------

void LoopDriver::OnSessionEvent(engine::loop::LoopLink& link, const SessionEvent& event) {
    if (event.kind == SessionEvent::Kind::Link) {
        StartOutcomeFrom(event.link);
        if (onLinkEvent_ != nullptr) {
            const CallbackScope inCallback;
            onLinkEvent_(user_, event.link);
        }
        return;
    }
    const int32_t kind = event.engine.record.EventType;
    if (kind >= 0 && kind < 3 && callbacks_[kind] != nullptr) {
        const CallbackScope inCallback;
        callbacks_[kind](user_, event.engine);
        return;
    }
    Queue(event.engine, link);
}

void LoopDriver::StartOutcomeFrom(const LinkEvent& event) {
    StartOutcome outcome;
    {
        std::lock_guard<std::mutex> hold(startMutex_);
        if (outcomeKnown_) return;
        switch (event.state) {
            case LinkEventKind::Connecting:
            case LinkEventKind::ReconnectScheduled:
                return;
            case LinkEventKind::LoggedIn:
                outcome = {StartResult::Accepted, 0};
                break;
            case LinkEventKind::Refused:
                outcome = {StartResult::Refused, event.status};
                break;
            case LinkEventKind::Lost:
                if (event.reason == LinkLossReason::OtherVersion) {
                    outcome = {StartResult::OtherVersion, event.status};
                } else if (event.reason == LinkLossReason::ConnectFailed) {
                    outcome = {StartResult::Unreachable, 0};
                } else {
                    // Connected, and no answer that logged in.
                    outcome = {StartResult::TimedOut, 0};
                }
                break;
        }
        outcome_ = outcome;
        outcomeKnown_ = true;
    }
    startKnown_.notify_all();
}

void LoopDriver::Queue(const EngineEvent& event, engine::loop::LoopLink& link) {
    bool wake;
    bool hold;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        wake = queueHead_ == queue_.size() && queueWaiters_ > 0;
        queue_.push_back(event);
        hold = queue_.size() - queueHead_ >= queueLimit_ && !readingHeld_;
        if (hold) readingHeld_ = true;
    }
    // A queue nobody takes from stops the reading, not the loop: outcomes still come.
    if (hold) link.HoldReading();
    if (wake) queueFilled_.notify_one();
}

bool LoopDriver::TakeEvent(EngineEvent* event, int waitMs) {
    {
        std::unique_lock<std::mutex> hold(queueMutex_);
        if (queueHead_ == queue_.size() && waitMs > 0) {
            ++queueWaiters_;
            queueFilled_.wait_for(hold, std::chrono::milliseconds(waitMs),
                                  [this] { return queueHead_ < queue_.size() || !live_.load(); });
            --queueWaiters_;
        }
        if (queueHead_ == queue_.size()) return false;
        *event = queue_[queueHead_++];
        const size_t left = queue_.size() - queueHead_;
        if (left == 0) {
            queue_.clear();
            queueHead_ = 0;
        } else if (queueHead_ >= queueLimit_) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
            queueHead_ = 0;
        }
        if (readingHeld_ && left <= queueLimit_ / 2) {
            readingHeld_ = false;
            // Under the lock: Close clears live_ under it before the link goes.
            if (engine::loop::LoopLink* link = live_.load()) link->ResumeReading();
        }
    }
    return true;
}

}  // namespace brenvik
