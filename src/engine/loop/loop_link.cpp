// A link's session on the loop: connecting, reading, writing once per turn, deadlines, and the
// crossing of submissions from other threads.
#include "engine/loop/loop_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "engine/session/session.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace brenvik::engine::loop {

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Writes in one flush: the session refills its output as each write frees room.
constexpr int kWritesPerFlush = 4;
// Rounds of connect and close decisions in one Drive; each needs a change of state to repeat.
constexpr int kDriveRounds = 8;
// A submission is written on its submitter's thread only when the loop has waited this long: a
// loop that turns more often (answers streaming in) would soon find the turn taken and have to
// sleep for it, and it takes the submission in its next turn anyway.
constexpr int64_t kInTurnAfterIdleUs = 200;

// One read buffer per loop thread, made on its first read: an idle link costs none.
uint8_t* ReadBuffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new uint8_t[kReadSize]);
    return buffer.get();
}

void CopyText(char* to, size_t size, const char* from) {
    if (from == nullptr) return;
    std::strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

}  // namespace

LoopLink::LoopLink(EventLoop& loop, Sink& sink, LoopLinkReadings& readings)
    : loop_(loop),
      sink_(sink),
      readings_(readings),
      owned_(std::make_unique<LinkSession>()),
      session_(*owned_),
      handle_(loop, *this),
      timer_(loop, [this] { OnTimer(); }) {}

LoopLink::~LoopLink() = default;

bool LoopLink::Start(const LoopLinkSettings& settings) {
    settings_ = settings;
    clockUs_ = settings.clockUs != nullptr ? settings.clockUs : &platform::MonotonicUs;
    if (!session_.Configure(settings.session)) return false;
    readings_.places.store(settings.acceptsSubmissions ? settings.session.windowSize : 0,
                           std::memory_order_release);
    open_.store(true);
    {
        std::lock_guard<std::mutex> hold(crossMutex_);
        accepting_ = settings.acceptsSubmissions;
        postsClosed_ = false;
        if (!loop_.Post([this] { Drive(); })) {
            postsClosed_ = true;
            open_.store(false);
            return false;
        }
    }
    return true;
}

void LoopLink::Close() {
    open_.store(false);
    {
        // Waiters for a place give up now.
        std::lock_guard<std::mutex> hold(placeMutex_);
    }
    placeFreed_.notify_all();
    bool posted;
    {
        std::lock_guard<std::mutex> hold(crossMutex_);
        posted = PostLocked([this] { CloseOnLoop(); });
    }
    if (!posted) return;  // finished already, or never handed to the loop
    std::unique_lock<std::mutex> hold(doneMutex_);
    doneSignal_.wait(hold, [this] { return done_; });
}

bool LoopLink::PostLocked(EventLoop::Task task) {
    if (postsClosed_) return false;
    return loop_.Post(std::move(task));
}

// --- Submissions -----------------------------------------------------------------------------

bool LoopLink::TakePlace(int waitMs) {
    auto tryTake = [this] {
        int32_t places = readings_.places.load();
        while (places > 0) {
            if (readings_.places.compare_exchange_weak(places, places - 1)) return true;
        }
        return false;
    };
    if (tryTake()) return true;
    if (waitMs <= 0 || EventLoop::InAnyLoopThread()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> hold(placeMutex_);
    // Counted before the look at the places, so that GivePlaces, which looks at the places
    // before it reads the count, cannot miss this waiter.
    placeWaiters_.fetch_add(1);
    bool taken = false;
    for (;;) {
        if (tryTake()) {
            taken = true;
            break;
        }
        if (!open_.load()) break;
        if (placeFreed_.wait_until(hold, deadline) == std::cv_status::timeout) {
            taken = tryTake();
            break;
        }
    }
    placeWaiters_.fetch_sub(1);
    return taken;
}

void LoopLink::GivePlaces(int32_t count) {
    if (count <= 0) return;
    const int32_t before = readings_.places.fetch_add(count);
    // Only the transition from none to some wakes anyone.
    if (before <= 0 && placeWaiters_.load() > 0) {
        { std::lock_guard<std::mutex> hold(placeMutex_); }
        placeFreed_.notify_all();
    }
}

int32_t LoopLink::Submit(SubmitRequest& request, int waitMs, uint64_t tag, const SubmitExtras* extras) {
    if (!settings_.acceptsSubmissions || !open_.load(std::memory_order_acquire)) {
        request.ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    if (!TakePlace(waitMs)) {
        request.ErrorCode = open_.load() ? ERR_WINDOW_FULL : ERR_NOT_STARTED;
        return -1;
    }
    if (loop_.InLoopThread()) {
        // From a callback of this loop: straight into the session, whose events the hand-on
        // under way (or the Drive below) takes.
        if (closing_) {
            GivePlaces(1);
            request.ErrorCode = ERR_NOT_STARTED;
            return -1;
        }
        if (session_.Submit(request, NowMs(), tag, extras) != 0) {
            GivePlaces(1);
            return -1;
        }
        Drive();
        return 0;
    }
    if (loop_.TryEnterTurn(kInTurnAfterIdleUs)) {
        const int stored = SubmitInTurn(request, tag, extras);
        loop_.LeaveTurn();
        if (stored != 0) return stored > 0 ? 0 : -1;
    }
    std::lock_guard<std::mutex> hold(crossMutex_);
    if (!accepting_) {
        GivePlaces(1);
        request.ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    Crossing& crossing = incoming_.emplace_back();
    crossing.request = request;
    crossing.tag = tag;
    crossing.hasExtras = extras != nullptr;
    if (extras != nullptr) {
        crossing.extras = *extras;
        crossing.destTerminalId[0] = crossing.linkId[0] = '\0';
        CopyText(crossing.destTerminalId, sizeof crossing.destTerminalId, extras->destTerminalId);
        CopyText(crossing.linkId, sizeof crossing.linkId, extras->linkId);
    }
    // One wake-up for the whole batch: later submissions find the task posted.
    if (!crossingPosted_) crossingPosted_ = PostLocked([this] { TakeCrossings(); });
    return 0;
}

int LoopLink::SubmitInTurn(SubmitRequest& request, uint64_t tag, const SubmitExtras* extras) {
    // The same order as the loop's own turn: the turn, then the crossing.
    std::lock_guard<std::mutex> hold(crossMutex_);
    if (!accepting_) {
        GivePlaces(1);
        request.ErrorCode = ERR_NOT_STARTED;
        return -1;
    }
    // Submissions crossing already go first; a link not logged in is left to the loop.
    if (!incoming_.empty() || crossingPosted_ || finished_ || socket_ == platform::kInvalidSocket ||
        connecting_ || !session_.LoggedIn())
        return 0;
    const int64_t now = NowMs();
    // The caller's record stays as the crossing would leave it: a refusal comes as the outcome.
    SubmitRequest stored = request;
    StoreSubmission(stored, tag, extras, now);
    if (!writeBlocked_ && session_.PendingOutputLength() > 0) Write(now, true);
    // The poller is the loop's own while it waits (on Windows its lists are read by the wait),
    // and events are handed on by the loop's thread: anything beyond the timer is left to a
    // Drive of the loop's. Only output that did not all go, or a session that wants more than
    // it did, needs one.
    const bool reading = unreadAt_ == unread_.size() && !readHeld_ && session_.WantsRead();
    if (session_.PendingOutputLength() > 0 || reading != ((handle_.Interest() & platform::kPollRead) != 0) ||
        session_.HasEvents() || !refused_.empty() || session_.WantsClose()) {
        PostLocked([this] { Drive(); });
    } else {
        ArmTimer(now);
    }
    return 1;
}

void LoopLink::TakeCrossings() {
    {
        std::lock_guard<std::mutex> hold(crossMutex_);
        crossingPosted_ = false;
        taking_.swap(incoming_);
    }
    if (taking_.empty()) return;
    const int64_t now = NowMs();
    for (Crossing& crossing : taking_) StoreCrossed(crossing, now);
    taking_.clear();
    Drive();
}

void LoopLink::StoreCrossed(Crossing& crossing, int64_t nowMs) {
    const SubmitExtras* extras = nullptr;
    if (crossing.hasExtras) {
        if (crossing.extras.destTerminalId != nullptr)
            crossing.extras.destTerminalId = crossing.destTerminalId;
        if (crossing.extras.linkId != nullptr) crossing.extras.linkId = crossing.linkId;
        extras = &crossing.extras;
    }
    StoreSubmission(crossing.request, crossing.tag, extras, nowMs);
}

void LoopLink::StoreSubmission(SubmitRequest& request, uint64_t tag, const SubmitExtras* extras,
                               int64_t nowMs) {
    if (session_.Submit(request, nowMs, tag, extras) == 0) return;
    // Accepted by Submit already, so it gets its one outcome: the cause, from the record it came in.
    SessionEvent& event = refused_.emplace_back();
    event.kind = SessionEvent::Kind::Engine;
    event.engine = EngineEvent{};
    event.engine.tag = tag;
    event.engine.record.EventType = CMPP_EVENT_SUBMIT_RESULT;
    SubmitResultEvent& result = event.engine.record.Payload.SubmitResult;
    result.UserRef1 = request.UserRef1;
    result.UserRef2 = request.UserRef2;
    result.ErrorCode = request.ErrorCode;
}

int32_t LoopLink::Acknowledge(const LoopAck* acks, int32_t count) {
    if (acks == nullptr || count <= 0 || !open_.load()) return 0;
    if (loop_.InLoopThread()) return AcknowledgeOnLoop(acks, count);
    std::lock_guard<std::mutex> one(ackMutex_);
    {
        std::lock_guard<std::mutex> hold(doneMutex_);
        ackList_ = acks;
        ackCount_ = count;
        ackQueued_ = 0;
        ackDone_ = false;
    }
    bool posted;
    {
        std::lock_guard<std::mutex> hold(crossMutex_);
        posted = PostLocked([this] {
            const int32_t queued = AcknowledgeOnLoop(ackList_, ackCount_);
            {
                std::lock_guard<std::mutex> done(doneMutex_);
                ackQueued_ = queued;
                ackDone_ = true;
            }
            doneSignal_.notify_all();
        });
    }
    if (!posted) return 0;
    std::unique_lock<std::mutex> hold(doneMutex_);
    doneSignal_.wait(hold, [this] { return ackDone_; });
    return ackQueued_;
}

int32_t LoopLink::AcknowledgeOnLoop(const LoopAck* acks, int32_t count) {
    const int64_t now = NowMs();
    int32_t queued = 0;
    for (int32_t i = 0; i < count; ++i) {
        const DeliveryAck ack{acks[i].connection, acks[i].sequenceId, acks[i].msgId};
        if (session_.Acknowledge(ack, now)) {
            ++queued;
            continue;
        }
        // Perhaps no room in the output: write what waits, then try once more.
        const size_t before = session_.PendingOutputLength();
        if (before == 0) continue;
        Write(now);
        if (session_.PendingOutputLength() < before && session_.Acknowledge(ack, now)) ++queued;
    }
    Drive();
    return queued;
}

// --- Closing ---------------------------------------------------------------------------------

void LoopLink::CloseOnLoop() {
    if (closing_) return;
    closing_ = true;
    {
        std::lock_guard<std::mutex> hold(crossMutex_);
        accepting_ = false;
        taking_.swap(incoming_);
    }
    // What crossed before the close is stored first, so the close reports it with the rest.
    const int64_t now = NowMs();
    for (Crossing& crossing : taking_) StoreCrossed(crossing, now);
    taking_.clear();
    session_.Close(now);
    Drive();
}

void LoopLink::Finish() {
    finished_ = true;
    timer_.Cancel();
    handle_.Close();
    readings_.loggedIn.store(false);
    // The last task of this link: every one posted before it has run when it signals, and no
    // other can be posted after it.
    std::lock_guard<std::mutex> hold(crossMutex_);
    PostLocked([this] {
        std::lock_guard<std::mutex> done(doneMutex_);
        done_ = true;
        doneSignal_.notify_all();
    });
    postsClosed_ = true;
}

// --- Driving ---------------------------------------------------------------------------------

void LoopLink::Drive() {
    if (finished_) return;
    const int64_t now = NowMs();
    for (int round = 0; round < kDriveRounds; ++round) {
        if (session_.WantsClose()) {
            // What the socket takes at once (a CMPP_TERMINATE_RESP owed), then the close.
            if (socket_ != platform::kInvalidSocket && !connecting_ && session_.PendingOutputLength() > 0)
                platform::SocketSend(socket_, session_.PendingOutput(), session_.PendingOutputLength());
            DropSocket();
            session_.Closed(now);
            continue;
        }
        if (socket_ == platform::kInvalidSocket && !closing_ && session_.WantsConnect(now)) {
            StartConnect(now);
            continue;
        }
        if (unreadAt_ < unread_.size() && !readHeld_ && session_.WantsRead()) {
            const size_t before = unreadAt_;
            FeedUnread(now);
            if (unreadAt_ != before) continue;
        }
        break;
    }
    UpdateIo(now);
    HandOn();
    if (closing_ && !finished_ && socket_ == platform::kInvalidSocket &&
        session_.CurrentState() == LinkSession::State::Closed) {
        Finish();
    }
}

void LoopLink::StartConnect(int64_t nowMs) {
    session_.Connecting(nowMs);
    // The gateway may accept, and a caller act on that, before this turn hands anything on:
    // by then the readings must no longer show the lost connection's login or its deliveries.
    Publish();
    socket_ = platform::SocketOpenTcp();
    if (socket_ == platform::kInvalidSocket) {
        session_.Closed(nowMs, LinkLossReason::ConnectFailed);
        return;
    }
    switch (platform::SocketConnectStart(socket_, settings_.address, settings_.port)) {
        case platform::ConnectStart::Connected:
            if (!handle_.Open(socket_, platform::kPollRead)) break;
            session_.Connected(nowMs);
            return;
        case platform::ConnectStart::InProgress:
            if (!handle_.Open(socket_, platform::kPollWrite)) break;
            connecting_ = true;
            connectDeadlineMs_ = nowMs + settings_.connectTimeoutMs;
            return;
        case platform::ConnectStart::Failed:
            break;
    }
    LoseSocket(nowMs, LinkLossReason::ConnectFailed);
}

void LoopLink::DropSocket() {
    if (socket_ == platform::kInvalidSocket) return;
    handle_.Close();
    platform::SocketClose(socket_);
    socket_ = platform::kInvalidSocket;
    connecting_ = false;
    connectDeadlineMs_ = kNever;
    writeBlocked_ = false;
    unread_.clear();
    unreadAt_ = 0;
}

void LoopLink::LoseSocket(int64_t nowMs, LinkLossReason reason) {
    DropSocket();
    session_.Closed(nowMs, reason);
}

void LoopLink::FeedUnread(int64_t nowMs) {
    const size_t taken = session_.Received(unread_.data() + unreadAt_, unread_.size() - unreadAt_, nowMs);
    unreadAt_ += taken;
    if (unreadAt_ == unread_.size()) {
        unread_.clear();  // the storage stays for the next time
        unreadAt_ = 0;
    }
}

void LoopLink::OnReadable() {
    if (socket_ == platform::kInvalidSocket || connecting_) return;
    uint8_t* buffer = ReadBuffer();
    const long n = platform::SocketReceive(socket_, buffer, kReadSize);
    const int64_t now = NowMs();
    if (n == platform::kWouldBlock) return;
    if (n <= 0) {
        // What came before the end is the session's first: answers it carried still count.
        if (unreadAt_ < unread_.size()) FeedUnread(now);
        LoseSocket(now, n == 0 ? LinkLossReason::ClosedByGateway : LinkLossReason::ReadFailed);
        Drive();
        return;
    }
    size_t taken = 0;
    const auto length = static_cast<size_t>(n);
    if (unreadAt_ == unread_.size() && !readHeld_ && session_.WantsRead())
        taken = session_.Received(buffer, length, now);
    // Kept for when the session reads again; reading stops meanwhile (UpdateIo).
    if (taken < length) unread_.insert(unread_.end(), buffer + taken, buffer + length);
    Drive();
}

void LoopLink::OnWritable() {
    const int64_t now = NowMs();
    if (connecting_) {
        if (platform::SocketConnectError(socket_) != 0) {
            LoseSocket(now, LinkLossReason::ConnectFailed);
        } else {
            connecting_ = false;
            connectDeadlineMs_ = kNever;
            session_.Connected(now);
        }
        Drive();
        return;
    }
    Write(now);
    Drive();
}

void LoopLink::OnFlush() {
    if (writeBlocked_) return;  // OnWritable writes once the socket has room
    Write(NowMs());
    Drive();
}

void LoopLink::Write(int64_t nowMs, bool inLoopsPlace) {
    for (int i = 0; i < kWritesPerFlush; ++i) {
        if (socket_ == platform::kInvalidSocket || connecting_) return;
        const size_t length = session_.PendingOutputLength();
        if (length == 0) {
            writeBlocked_ = false;
            return;
        }
        const long n = platform::SocketSend(socket_, session_.PendingOutput(), length);
        if (n == platform::kWouldBlock || n == 0) {
            if (!writeBlocked_) lastProgressMs_ = nowMs;
            writeBlocked_ = true;
            return;
        }
        if (n < 0) {
            // In the loop's place the output stays: the loop's flush writes again and fails there.
            if (!inLoopsPlace) LoseSocket(nowMs, LinkLossReason::WriteFailed);
            return;
        }
        session_.Consume(static_cast<size_t>(n), nowMs);
        lastProgressMs_ = nowMs;
        writeBlocked_ = static_cast<size_t>(n) < length;
        if (writeBlocked_) return;
    }
}

void LoopLink::OnTimer() {
    armedAtMs_ = kNever;
    const int64_t now = NowMs();
    if (connecting_ && now >= connectDeadlineMs_) {
        LoseSocket(now, LinkLossReason::ConnectFailed);
    } else if (writeBlocked_ && now - lastProgressMs_ >= settings_.sendStallMs) {
        LoseSocket(now, LinkLossReason::WriteFailed);
    } else {
        session_.Tick(now);
    }
    Drive();
}

void LoopLink::ResumeReading() {
    std::lock_guard<std::mutex> hold(crossMutex_);
    if (resumePosted_) return;
    resumePosted_ = PostLocked([this] {
        {
            std::lock_guard<std::mutex> posted(crossMutex_);
            resumePosted_ = false;
        }
        readHeld_ = false;
        Drive();
    });
}

void LoopLink::UpdateIo(int64_t nowMs) {
    if (socket_ != platform::kInvalidSocket) {
        uint32_t interest = 0;
        if (connecting_) {
            interest = platform::kPollWrite;
        } else {
            if (unreadAt_ == unread_.size() && !readHeld_ && session_.WantsRead())
                interest |= platform::kPollRead;
            if (session_.PendingOutputLength() > 0) {
                if (writeBlocked_) {
                    interest |= platform::kPollWrite;
                } else {
                    handle_.MarkDirty();
                }
            } else {
                writeBlocked_ = false;
            }
        }
        handle_.SetInterest(interest);
    }
    ArmTimer(nowMs);
}

void LoopLink::ArmTimer(int64_t nowMs) {
    int64_t deadline = session_.NextDeadline();
    if (connecting_) deadline = std::min(deadline, connectDeadlineMs_);
    if (writeBlocked_) deadline = std::min(deadline, lastProgressMs_ + settings_.sendStallMs);
    if (deadline == kNever) {
        if (armedAtMs_ != kNever) timer_.Cancel();
        armedAtMs_ = kNever;
        return;
    }
    // A deadline that has come and is still wanted gets a millisecond, so a session that does
    // not move it cannot hold the loop in one place.
    if (deadline <= nowMs) deadline = nowMs + 1;
    if (deadline == armedAtMs_ && timer_.Armed()) return;
    armedAtMs_ = deadline;
    timer_.StartAfter((deadline - nowMs) * 1000);
}

void LoopLink::Publish() {
    readings_.loggedIn.store(session_.LoggedIn(), std::memory_order_release);
    readings_.unanswered.store(session_.UnansweredDeliveries(), std::memory_order_relaxed);
}

void LoopLink::HandOn() {
    // A callback's own calls into this link add events that this loop takes next.
    if (handingOn_) return;
    handingOn_ = true;
    for (;;) {
        session_.TakeEvents(batch_);
        if (!refused_.empty()) {
            batch_.insert(batch_.end(), refused_.begin(), refused_.end());
            refused_.clear();
        }
        Publish();
        if (batch_.empty()) break;
        int32_t freed = 0;
        for (const SessionEvent& event : batch_)
            freed += event.kind == SessionEvent::Kind::Engine &&
                     event.engine.record.EventType == CMPP_EVENT_SUBMIT_RESULT;
        // Places first: a callback that submits again finds the one its outcome freed.
        GivePlaces(freed);
        for (const SessionEvent& event : batch_) sink_.OnSessionEvent(*this, event);
    }
    handingOn_ = false;
}

}  // namespace brenvik::engine::loop
