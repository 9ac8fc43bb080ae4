// The receiver thread.
#include "engine/receiver.h"

#include "engine/threaded_session.h"
#include "platform/clock.h"

namespace brenvik {

bool Receiver::Start() {
    offered_ = 0;
    read_ = 0;
    linkTestAnswers_ = session_.With([](LinkSession& s) { return s.LinkTestAnswers(); });
    // Startup's login read went through the link itself; what follows on the connection is the
    // session's.
    if (link_.LoggedIn()) {
        const uint64_t connection = link_.Connection();
        session_.With([&](LinkSession& s) { s.Adopt(connection, platform::MonotonicMs()); });
    }
    return thread_.Start([](void* self) { static_cast<Receiver*>(self)->Run(); }, this);
}

bool Receiver::Blocked() {
    // A delivery the application has not answered holds up what follows it: the socket is not
    // read, so the gateway is held back rather than anything dropped.
    return offered_ < read_ || session_.With([](LinkSession& s) { return s.LoggedIn() && !s.WantsRead(); });
}

void Receiver::Run() {
    while (!Stopping()) {
        bool broken = false;
        LinkLossReason loss = LinkLossReason::None;
        if (Blocked()) {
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
            const platform::Readiness ready =
                platform::SocketWait(socket, platform::Direction::Read, timing_.receiverWaitMs);
            broken = ready == platform::Readiness::Failed;
            // No socket at all: the last attempt failed, and said so.
            loss = socket == platform::kInvalidSocket ? LinkLossReason::None : LinkLossReason::ReadFailed;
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
            // A packet begun and not finished in time: the session gives the link up.
            const int64_t now = platform::MonotonicMs();
            session_.With([&](LinkSession& s) { s.Tick(now); });
            broken = HandOn(&loss);
        }
        if (broken) Reconnect(loss);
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
        session_.With([&](LinkSession& s) {
            s.TakeAnswers(answers_);
            s.TakeEvents(events_);
            pending = s.PendingOutputLength() > 0;
            testAnswers = s.LinkTestAnswers();
            loginStatus = s.LastLoginStatus();
        });
        // Results first: a callback may submit, or wait for a thread that is inside CMPP_Submit.
        if (!answers_.empty()) {
            link_.Worked();
            HandOnAnswers();
        }
        if (testAnswers != linkTestAnswers_) {
            linkTestAnswers_ = testAnswers;
            link_.Worked();
            link_.LinkTestAnswered();
        }
        for (SessionEvent& event : events_) {
            if (event.kind == SessionEvent::Kind::Engine) {
                delivery_.Post(event.engine);
                continue;
            }
            // The session's own pacing and link events are not the threads': the link keeps them.
            switch (event.link.state) {
                case LinkEventKind::LoggedIn:  // a late login answer, already counted
                    link_.LoginAnswered(0, false);
                    break;
                case LinkEventKind::Refused:
                    link_.LoginAnswered(static_cast<uint32_t>(loginStatus), false);
                    break;
                case LinkEventKind::Lost:
                    gone = true;
                    lostFor = event.link.reason;
                    break;
                default:
                    break;
            }
        }
        // At stop nothing more is answered: what came is sent again on the next start.
        if (!pending || Stopping()) break;
        bool wrote = false;
        if (!session_.WriteOutput(link_, &platform::MonotonicMs, &wrote) && !gone) {
            *loss = LinkLossReason::WriteFailed;
            return true;
        }
        if (wrote) link_.Worked();
    }
    if (gone) *loss = lostFor;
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

void Receiver::Reconnect(LinkLossReason reason) {
    for (;;) {
        // The answers among the whole packets still buffered are handed on; the rest of the old
        // link's bytes is void, and so is what went unanswered on it (the gateway sends it again).
        const int64_t now = platform::MonotonicMs();
        session_.With([&](LinkSession& s) {
            s.Closed(now, reason == LinkLossReason::None ? LinkLossReason::ReadFailed : reason);
            s.TakeAnswers(answers_);
            s.TakeEvents(events_);
        });
        HandOnAnswers();
        for (SessionEvent& event : events_)
            if (event.kind == SessionEvent::Kind::Engine) delivery_.Post(event.engine);
        offered_ = 0;
        read_ = 0;
        // Shut down first: a sender blocked writing to this socket wakes and lets go of sendLock.
        link_.ShutDown();
        link_.CloseSocket();
        // The link shut itself down (a failed write, a bad login answer); what the read saw then
        // was its echo.
        const LinkLossReason own = link_.TakeShutdownReason();
        if (own != LinkLossReason::None && reason != LinkLossReason::None) reason = own;
        if (Stopping()) return;
        const int delay = link_.Lost(reason);
        if (delay > 0 && stopEvent_.Wait(delay)) return;
        link_.Relogin();
        if (!link_.LoggedIn() || Stopping()) return;
        // Answers a lost link could not deliver go first, right behind the login.
        const uint64_t connection = link_.Connection();
        session_.With([&](LinkSession& s) { s.Adopt(connection, platform::MonotonicMs()); });
        LinkLossReason again = LinkLossReason::None;
        if (!HandOn(&again)) return;
        reason = again;
    }
}

}  // namespace brenvik
