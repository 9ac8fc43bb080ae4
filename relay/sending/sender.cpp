// Feeding an account's links from the store, and writing back what became of each submission.
#include "sending/sender.h"

#include <algorithm>
#include <chrono>

#include "sending/report_matching.h"
#include "sending/submission_outcome.h"

namespace brenvik::relay {

namespace {

constexpr int kClaimBatch = 512;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kIdleTick = std::chrono::milliseconds(1000);
constexpr int64_t kPaceMs = 5;
// At most a 20th of a second's rate goes to a link at once: a hand-off the library could not
// write at once (its clock a little behind ours) leaves no more than that waiting.
constexpr int64_t kBurstsPerSecond = 20;
constexpr int64_t kExpiryEveryMs = 10000;
constexpr auto kDrainOnStop = std::chrono::seconds(5);
// Reports wait unanswered for a commit of the store: room for a few commits' worth at full rate.
constexpr int32_t kUnansweredPerLink = 1024;

}  // namespace

Sender::Sender(const AccountConfig& account, Store& store, LinkStatus& status)
    : account_(account), store_(store), status_(status), counts_(status.Counts(account.name)) {
    status_.AddAccount(account.name, account.links);
    Options options;
    options.host = account.host;
    options.port = account.port;
    options.account = account.account;
    options.secret = account.secret;
    options.msgSrc = account.account;
    options.srcId = account.srcId;
    options.window = account.window;
    options.maxPerSecond = account.ratePerLink;
    // The library paces its writes evenly; a hand-off (a 20th of a second's rate) goes out at once.
    options.sendBurst = static_cast<int32_t>(
        std::clamp<int64_t>(account.ratePerLink / kBurstsPerSecond, 1, 1000));
    options.retryFlowControl = true;
    options.version = account.version == "3.0" ? CmppVersion::V30 : CmppVersion::V20;
    // What each link does, as the library tells it: the status page's links and last problems.
    options.onLinkState = [this](const LinkStateView& view) {
        switch (view.state) {
            case brenvik::LinkState::LoggedIn:
                status_.LinkLoggedIn(account_.name, view.link, true);
                break;
            case brenvik::LinkState::Refused:
                status_.LinkLoggedIn(account_.name, view.link, false);
                status_.RecordProblem(account_.name, view.link,
                                      "login refused with Status " + std::to_string(view.status));
                break;
            case brenvik::LinkState::Lost:
                status_.LinkLoggedIn(account_.name, view.link, false);
                // A refused login has said so already.
                if (view.reason != LinkLoss::LoginRefused)
                    status_.RecordProblem(account_.name, view.link,
                                          std::string("link lost: ") + ToString(view.reason));
                break;
            default:
                break;
        }
    };
    options.reassemble = true;
    options.onSubmitResult = [this](const SubmitResultView& view) {
        Guarded("a submission's outcome", [&] { OnSubmitResult(view); });
    };
    // Answered once stored: while the store cannot write, the gateway keeps them and sends them
    // again, instead of the relay losing them.
    options.acknowledgeDeliveries = Options::Acknowledgement::Manual;
    options.maxUnacknowledgedDeliveries = kUnansweredPerLink;
    answers_ = std::make_unique<DeliveryAnswers>(
        [this](std::span<const DeliveryAck> acks) { group_->Acknowledge(acks); });
    options.onReport = [this](const ReportView& view) {
        CountReport(counts_, view.stat);
        Guarded("a status report", [&] {
            store_.RecordReport(account_.name, ReportFromView(view), answers_->WhenStored({&view.ack, 1}));
        });
    };
    options.onDeliver = [this](const DeliverView& view) {
        counts_.mo.fetch_add(1, std::memory_order_relaxed);
        Guarded("a message from a handset", [&] {
            store_.RecordMo(IncomingFromView(account_.name, view), answers_->WhenStored(view.acks));
        });
    };
    group_ = std::make_unique<LinkGroup>(options, account.links);
    capacity_ = account.links * account.window;
    pace_.resize(static_cast<size_t>(account.links));
    burst_ =
        account.ratePerLink == 0 ? INT64_MAX : std::max<int64_t>(1, account.ratePerLink / kBurstsPerSecond);
    for (SendPace& pace : pace_) pace.Configure(account.ratePerLink, burst_);
    status_.AddGroup(account_.name, group_.get());
}

Sender::~Sender() {
    Stop();
    status_.RemoveGroup(group_.get());
}

void Sender::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Sender::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        // Answers still on their way are worth a short wait: what Close cuts off becomes unknown.
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait_for(hold, kDrainOnStop, [this] { return inFlight_.empty(); });
    }
    group_->Close();
    answers_->Stop();
}

void Sender::Nudge() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        nudged_ = true;
    }
    wake_.notify_one();
}

void Sender::Run() {
    std::vector<StartOutcome> outcomes = group_->Start();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const StartOutcome& outcome = outcomes[i];
        status_.LinkLoggedIn(account_.name, static_cast<int>(i), outcome.result == StartResult::Accepted);
        if (outcome.result == StartResult::Refused)
            status_.RecordProblem(account_.name, static_cast<int>(i),
                                  "login refused with Status " + std::to_string(outcome.status));
        else if (outcome.result == StartResult::Unreachable)
            status_.RecordProblem(account_.name, static_cast<int>(i), "gateway unreachable");
        else if (outcome.result == StartResult::TimedOut)
            status_.RecordProblem(account_.name, static_cast<int>(i), "no answer to the login");
        else if (outcome.result != StartResult::Accepted)
            status_.RecordProblem(account_.name, static_cast<int>(i), "the link could not start");
    }
    // Often enough that a short report_wait is kept roughly, never more than every 10 s.
    const int64_t expiryEvery = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count() / 4, 250,
        kExpiryEveryMs);
    int64_t nextExpiry = WallClockMs() + expiryEvery;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
        }
        ObserveLinks();
        const Halt halt = SendBatch();
        if (WallClockMs() >= nextExpiry) {
            int64_t cutoff =
                WallClockMs() -
                std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count();
            store_.ExpireReports(account_.name, cutoff);
            nextExpiry = WallClockMs() + expiryEvery;
        }
        const bool anyQueued = halt != Halt::Idle || store_.AnyQueued(account_.name);
        std::unique_lock<std::mutex> hold(mutex_);
        // With the windows full: woken when they are a quarter empty again. At the rates: when
        // they let more go, but not sooner than kPaceMs, so that claims gather a few messages each.
        // With nothing to send (or no link up): woken by new messages. Else a tick, for delayed
        // ones and links coming up.
        if (halt == Halt::WindowsFull) {
            wake_.wait_for(hold, kTick, [this] { return stopping_ || RefillDue(); });
        } else if (halt == Halt::Paced) {
            wake_.wait_for(hold, std::chrono::milliseconds(std::max(paceWaitMs_, kPaceMs)),
                           [this] { return stopping_; });
        } else {
            // Nothing queued at all: only new messages (which nudge) can give work, and the
            // links are looked at once a second.
            wake_.wait_for(hold, anyQueued ? kTick : kIdleTick, [this] { return stopping_ || nudged_; });
        }
        nudged_ = false;
    }
}

void Sender::ObserveLinks() {
    for (int i = 0; i < group_->Links(); ++i) status_.ObserveOpen(account_.name, i, group_->Link(i).LinkUp());
}

Sender::Halt Sender::SendBatch() {
    const int links = group_->Links();
    std::vector<int64_t> room(static_cast<size_t>(links));
    for (;;) {
        int unused;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return Halt::Idle;
            unused = capacity_ - static_cast<int>(inFlight_.size());
        }
        if (unused <= 0) return Halt::WindowsFull;
        // An idle account's tick claims nothing: no transaction for it.
        if (!store_.AnyQueued(account_.name)) return Halt::Idle;
        // What each link writes at once: its free window within what its rate lets go now.
        int64_t now = SteadyMs(), total = 0, wait = -1;
        bool anyUp = false;
        for (int i = 0; i < links; ++i) {
            Client& link = group_->Link(i);
            room[i] = 0;
            // Messages stay queued while no link is logged in, rather than waiting in a window.
            if (!link.LinkUp()) continue;
            anyUp = true;
            const int64_t free = link.FreeWindow();
            const int64_t rate = std::min(pace_[i].Room(now), burst_);
            if (rate <= 0 && free > 0) {
                const int64_t until = pace_[i].WaitMs(now);
                wait = wait < 0 ? until : std::min(wait, until);
            }
            room[i] = std::max<int64_t>(0, std::min(free, rate));
            total += room[i];
        }
        if (!anyUp) return Halt::Idle;
        if (total == 0) {
            if (wait < 0) return Halt::WindowsFull;
            paceWaitMs_ = wait;
            return Halt::Paced;
        }
        const int wanted = static_cast<int>(std::min<int64_t>({total, unused, kClaimBatch}));
        std::vector<Submission> batch;
        if (store_.Claim(account_.name, wanted, batch) != StoreStatus::Ok) {
            status_.RecordProblem(account_.name, -1, "the store refused a write; sending paused");
            return Halt::Idle;
        }
        now = SteadyMs();
        int first = nextLink_;
        nextLink_ = (nextLink_ + 1) % links;
        for (Submission& submission : batch) {
            // One link filled to its room before the next, from a link that changes with each
            // claim: a small claim wakes one link's threads instead of every link's, and over
            // many claims the links share the work. A long text may take a link's room below
            // zero, as its parts follow its first at once. None left (texts took it): queued
            // again, unsent.
            int best = first;
            for (int n = 1; n < links && room[best] <= 0; ++n) best = (first + n) % links;
            first = best;
            if (room[best] <= 0) {
                store_.Requeue(submission, WallClockMs(), 0);
                continue;
            }
            const int64_t parts = PartsOf(submission);
            room[best] -= parts;
            pace_[best].Count(parts, now);
            int64_t ref = submission.recipientId;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                inFlight_.emplace(ref, submission);
            }
            const SubmitError error = SubmitRecipient(group_->Link(best), submission, account_.serviceId);
            if (error == SubmitError::None) {
                counts_.submitted.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                inFlight_.erase(ref);
            }
            SettleRefusedSubmit(store_, counts_, submission, error);
        }
        // Fewer than asked for: the queue is empty for now.
        if (static_cast<int>(batch.size()) < wanted) return Halt::Idle;
        // Under a rate the next hand-off waits kPaceMs, so that one hand-off, not several in a
        // row, is what the library may not have written yet.
        if (burst_ != INT64_MAX) {
            paceWaitMs_ = 0;
            return Halt::Paced;
        }
    }
}

void Sender::OnSubmitResult(const SubmitResultView& view) {
    Submission submission;
    bool wake;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = inFlight_.find(view.userRef);
        if (found == inFlight_.end()) return;
        submission = std::move(found->second);
        inFlight_.erase(found);
        wake = static_cast<int>(inFlight_.size()) == RefillLevel() || inFlight_.empty();
    }
    if (wake) wake_.notify_one();
    SettleOutcome(store_, counts_, submission, view, account_.retryDelay.count());
}

}  // namespace brenvik::relay
