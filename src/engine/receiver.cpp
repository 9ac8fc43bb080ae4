// The receiver thread.
#include "engine/receiver.h"

#include "engine/threaded_session.h"
#include "platform/clock.h"

namespace brenvik {

namespace {

// At most waitMs, and no later than the session's next deadline.
int WaitUntil(int64_t deadline, int64_t nowMs, int waitMs) {
    if (deadline <= nowMs) return 0;
    return deadline - nowMs < waitMs ? static_cast<int>(deadline - nowMs) : waitMs;
}

}  // namespace

void Receiver::Prepare() {
    offered_ = 0;
    read_ = 0;
    linkTestAnswers_ = session_.With([](LinkSession& s) { return s.LinkTestAnswers(); });
}

bool Receiver::Start() {
    return thread_.Start([](void* self) { static_cast<Receiver*>(self)->Run(); }, this);
}

void Receiver::Connect() {
    session_.With([](LinkSession& s) { s.Connecting(platform::MonotonicMs()); });
    LinkLossReason loss = LinkLossReason::None;
    HandOn(&loss);
    const bool connected = link_.Connect() == 0;
    const uint64_t connection = link_.Connection();
    const int64_t now = platform::MonotonicMs();
    session_.With([&](LinkSession& s) {
        if (connected) {
            s.Connected(now, connection);  // its CMPP_CONNECT queued, the answer awaited
        } else {
            s.Closed(now, LinkLossReason::ConnectFailed);
        }
    });
    if (HandOn(&loss)) Drop(loss);
}

bool Receiver::Blocked() {
    // A delivery the application has not answered holds up what follows it: the socket is not
    // read, so the gateway is held back rather than anything dropped.
    return offered_ < read_ || session_.With([](LinkSession& s) { return s.LoggedIn() && !s.WantsRead(); });
}

void Receiver::Run() {
    while (!Stopping()) {
        int64_t now = platform::MonotonicMs();
        bool wantsConnect = false;
        bool idle = false;
        int64_t deadline = LinkSession::kNever;
        session_.With([&](LinkSession& s) {
            wantsConnect = s.WantsConnect(now);
            idle = s.CurrentState() == LinkSession::State::Idle;
            deadline = s.NextDeadline();
        });
        if (wantsConnect) {
            Connect();
            continue;
        }
        bool broken = false;
        LinkLossReason loss = LinkLossReason::None;
        if (idle) {
            // No link: the session says when the next attempt is due.
            if (stopEvent_.Wait(WaitUntil(deadline, now, timing_.receiverWaitMs))) return;
        } else if (Blocked()) {
            session_.ReadRoom().Reset();
            // Offered again after the reset, so an acknowledgement just before it is not missed.
            if (offered_ < read_) broken = Feed(&loss);
            if (!broken && Blocked()) session_.ReadRoom().Wait(timing_.stopPollMs);
            // A link another thread found broken (a failed write, link tests unanswered) while
            // nothing is read.
            if (!broken && link_.ShutDownPending()) {
                broken = true;
                loss = LinkLossReason::ReadFailed;  // the shutdown's own reason is the one raised
            }
        } else {
            const platform::SocketHandle socket = link_.Socket();
            const platform::Readiness ready = platform::SocketWait(
                socket, platform::Direction::Read, WaitUntil(deadline, now, timing_.receiverWaitMs));
            broken = ready == platform::Readiness::Failed;
            loss = LinkLossReason::ReadFailed;
            if (ready == platform::Readiness::Ready) {
                const long received = platform::SocketReceive(socket, buffer_, sizeof buffer_);
                if (received == 0 || (received < 0 && received != platform::kWouldBlock)) {
                    broken = true;
                    loss = received == 0 ? LinkLossReason::ClosedByGateway : LinkLossReason::ReadFailed;
                } else if (received > 0) {
                    offered_ = 0;
                    read_ = static_cast<size_t>(received);
                    broken = Feed(&loss);
                }
            }
        }
        if (!broken) {
            // Deadlines: the login answer, a packet begun and not finished, the next attempt.
            now = platform::MonotonicMs();
            session_.With([&](LinkSession& s) { s.Tick(now); });
            broken = HandOn(&loss);
        }
        if (broken) Drop(loss);
    }
}

bool Receiver::Feed(LinkLossReason* loss) {
    // Between two offers what the session queued is written: its room for answers comes back.
    for (int idle = 0; offered_ < read_ && idle < 2;) {
        const int64_t now = platform::MonotonicMs();
        const size_t taken = session_.With(
            [&](LinkSession& s) { return s.Received(buffer_ + offered_, read_ - offered_, now); });
        offered_ += taken;
        if (HandOn(loss)) return true;
        idle = taken == 0 ? idle + 1 : 0;
    }
    return false;
}

bool Receiver::HandOn(LinkLossReason* loss) {
    bool gone = false;
    LinkLossReason lostFor = LinkLossReason::None;
    for (;;) {
        bool pending = false;
        uint64_t testAnswers = 0;
        int64_t loginStatus = -1;
        bool otherVersion = false;
        session_.With([&](LinkSession& s) {
            s.TakeAnswers(answers_);
            s.TakeEvents(events_);
            pending = s.PendingOutputLength() > 0;
            testAnswers = s.LinkTestAnswers();
            loginStatus = s.LastLoginStatus();
            otherVersion = s.AnsweredInOtherVersion();
        });
        link_.SetLoginAnswer(loginStatus, otherVersion);
        if (testAnswers != linkTestAnswers_) {
            linkTestAnswers_ = testAnswers;
            link_.LinkTestAnswered();
        }
        if (HandOnEvents(true)) {
            gone = true;
            lostFor = lost_;
        }
        // At stop nothing more is answered: what came is sent again on the next start.
        if (!pending || Stopping()) break;
        if (!session_.WriteOutput(link_, &platform::MonotonicMs)) {
            // A link the session gave up already keeps its own reason; its last words are not
            // tried again.
            if (!gone) {
                *loss = LinkLossReason::WriteFailed;
                return true;
            }
            break;
        }
    }
    if (gone) *loss = lostFor;
    return gone;
}

bool Receiver::HandOnEvents(bool raise) {
    // Results first: a callback may submit, or wait for a thread that is inside CMPP_Submit.
    HandOnAnswers();
    bool gone = false;
    bool settled = false;
    for (SessionEvent& event : events_) {
        if (event.kind == SessionEvent::Kind::Engine) {
            delivery_.Post(event.engine);
            continue;
        }
        switch (event.link.state) {
            case LinkEventKind::LoggedIn:
                link_.SetLoggedIn(true);
                settled = true;
                break;
            case LinkEventKind::Refused:
                link_.SetLoggedIn(false);
                settled = true;
                break;
            case LinkEventKind::Lost:
                link_.SetLoggedIn(false);
                settled = true;
                gone = true;
                lost_ = event.link.reason;
                break;
            default:
                break;
        }
        if (raise) link_.Raise(event.link);
    }
    events_.clear();
    if (settled) session_.LoginSettled().Set();
    return gone;
}

void Receiver::HandOnAnswers() {
    const auto count = static_cast<int32_t>(answers_.size());
    int32_t done = 0;
    while (done < count) {
        ResultBatch batch;
        done += window_.MatchAnswers(answers_.data() + done, count - done, batch);
        // Handed on with no lock held.
        delivery_.Post(batch);
    }
    answers_.clear();
}

void Receiver::Drop(LinkLossReason reason) {
    // Nothing more of the sender's goes out on it; shut down first, so a sender blocked writing to
    // this socket wakes and lets go of sendLock.
    link_.SetLoggedIn(false);
    link_.ShutDown();
    // The link shut itself down (a failed write, link tests unanswered); what the read saw then
    // was its echo.
    const LinkLossReason own = link_.TakeShutdownReason();
    if (own != LinkLossReason::None) reason = own;
    // The answers among the whole packets still buffered are handed on; the rest of the old
    // link's bytes is void, and so is what went unanswered on it (the gateway sends it again).
    const int64_t now = platform::MonotonicMs();
    session_.With([&](LinkSession& s) {
        s.Closed(now, reason);
        s.TakeAnswers(answers_);
        s.TakeEvents(events_);
    });
    link_.CloseSocket();
    offered_ = 0;
    read_ = 0;
    // At stop the link is not rebuilt, and says nothing of it.
    HandOnEvents(!Stopping());
}

}  // namespace brenvik
