// Feeding an account's links from the store, and writing back what became of each submission.
#include "sending/sender.h"

#include <algorithm>
#include <numeric>

#include "sending/report_matching.h"
#include "sending/submission_outcome.h"

namespace brenvik::relay {

namespace {

constexpr int kClaimBatch = 512;
// Under a rate limit a link is handed (and so claims) at most a 20th of a second's sends at a
// time: what is claimed is marked sending, so a crash must find it written, not waiting for its
// turn; and a hand-off the library could not write at once (its clock a little behind ours)
// leaves no more than that waiting.
constexpr int64_t kClaimsPerSecond = 20;
constexpr auto kTick = std::chrono::milliseconds(100);
// On a shared store, messages posted to the other instances nudge nobody here.
constexpr auto kSharedTick = std::chrono::milliseconds(50);
constexpr auto kIdleTick = std::chrono::milliseconds(1000);
constexpr auto kOutcomeWait = std::chrono::milliseconds(1);
constexpr int64_t kPaceMs = 5;
constexpr int64_t kExpiryEveryMs = 10000;
constexpr auto kDrainOnStop = std::chrono::seconds(5);
constexpr int64_t kDrainMostMs = 10000;
// After a leased link closes and before its lease goes back: time for the gateway to see it gone.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
// Reports wait unanswered for a write of the store: room for a few writes' worth at full rate.
constexpr int32_t kUnansweredPerLink = 1024;

void RecordStart(LinkStatus& status, const std::string& account, int link, const StartOutcome& outcome) {
    status.LinkLoggedIn(account, link, outcome.result == StartResult::Accepted);
    if (outcome.result == StartResult::Refused)
        status.RecordProblem(account, link, "login refused with Status " + std::to_string(outcome.status));
    else if (outcome.result == StartResult::Unreachable)
        status.RecordProblem(account, link, "gateway unreachable");
    else if (outcome.result == StartResult::TimedOut)
        status.RecordProblem(account, link, "no answer to the login");
    else if (outcome.result != StartResult::Accepted)
        status.RecordProblem(account, link, "the link could not start");
}

}  // namespace

void Sender::Clients::Close() {
    // What the windows still hold comes back as unanswered (unknown) through OnSubmitResult. A
    // group may not close while it starts: its start is waited for (the logins' time-out at
    // most). A client's Close ends its Start.
    if (group && starter.joinable()) starter.join();
    if (group) group->Close();
    if (client) client->Close();
    if (starter.joinable()) starter.join();
    answers->Stop();
}

Sender::Sender(const AccountConfig& account, Store& store, LinkStatus& status,
               std::unique_ptr<LinkOwnership> ownership)
    : account_(account),
      store_(store),
      status_(status),
      counts_(status.Counts(account.name)),
      ownership_(ownership ? std::move(ownership)
                           : std::make_unique<EveryLink>(store, account.name, account.links)) {
    status_.AddAccount(account.name, ownership_->Slots());
    burst_ = account.ratePerLink == 0 ? INT64_MAX
                                      : std::clamp<int64_t>(account.ratePerLink / kClaimsPerSecond, 1, 1000);
    if (!ownership_->Whole()) return;
    // Posts may hand this sender their recipients in their own commits (a leased link claims
    // under its lease, so only a whole ownership takes them).
    auto direct = std::make_shared<DirectClaims>();
    direct->take = [this](std::vector<Submission> submissions) { TakeHanded(std::move(submissions)); };
    if (store_.TakeDirectClaims(account_.name, direct)) direct_ = std::move(direct);
    // Every link at once, for good: one group.
    group_ = std::make_unique<Clients>();
    Clients* self = group_.get();
    group_->answers = std::make_unique<DeliveryAnswers>(
        [self](std::span<const DeliveryAck> acks) { self->group->Acknowledge(acks); });
    group_->group = std::make_unique<LinkGroup>(LinkOptions(-1, group_->answers.get()), ownership_->Slots());
    const SteadyTime now = std::chrono::steady_clock::now();
    for (int i = 0; i < group_->group->Links(); ++i) {
        auto link = std::make_unique<Link>();
        link->owned = {i, {}};
        link->client = &group_->group->Link(i);
        link->validUntil = now + ownership_->ValidFor();
        link->pace.Configure(account.ratePerLink, burst_);
        links_.push_back(std::move(link));
    }
    status_.AddGroup(account_.name, group_->group.get());
}

Sender::~Sender() {
    Stop();
    if (group_) status_.RemoveGroup(group_->group.get());
}

Options Sender::LinkOptions(int index, DeliveryAnswers* answers) {
    Options options;
    options.host = account_.host;
    options.port = account_.port;
    options.account = account_.account;
    options.secret = account_.secret;
    options.msgSrc = account_.account;
    options.srcId = account_.srcId;
    options.window = account_.window;
    // The library paces its writes evenly; a hand-off (a 20th of a second's rate) goes out at once.
    // A leased link is paced here alone: closed the moment its lease goes, it must hold nothing
    // unwritten behind the library's pace, which would end unknown though never sent.
    options.maxPerSecond = index < 0 ? account_.ratePerLink : 0;
    options.sendBurst = static_cast<int32_t>(burst_ == INT64_MAX ? 1 : burst_);
    options.retryFlowControl = true;
    options.version = account_.version == "3.0" ? CmppVersion::V30 : CmppVersion::V20;
    // What each link does, as the library tells it: the status page's links and last problems.
    // A group numbers its links itself; a client of its own is link 0 to the library.
    options.onLinkState = [this, index](const LinkStateView& view) {
        const int link = index < 0 ? view.link : index;
        switch (view.state) {
            case brenvik::LinkState::LoggedIn:
                status_.LinkLoggedIn(account_.name, link, true);
                break;
            case brenvik::LinkState::Refused:
                status_.LinkLoggedIn(account_.name, link, false);
                status_.RecordProblem(account_.name, link,
                                      "login refused with Status " + std::to_string(view.status));
                break;
            case brenvik::LinkState::Lost:
                status_.LinkLoggedIn(account_.name, link, false);
                // A refused login has said so already.
                if (view.reason != LinkLoss::LoginRefused)
                    status_.RecordProblem(account_.name, link,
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
    options.onReport = [this, answers](const ReportView& view) {
        CountReport(counts_, view.stat);
        Guarded("a status report", [&] {
            store_.RecordReport(account_.name, ReportFromView(view), answers->WhenStored({&view.ack, 1}));
        });
    };
    options.onDeliver = [this, answers](const DeliverView& view) {
        counts_.mo.fetch_add(1, std::memory_order_relaxed);
        Guarded("a message from a handset", [&] {
            store_.RecordMo(IncomingFromView(account_.name, view), answers->WhenStored(view.acks));
        });
    };
    return options;
}

void Sender::Start() {
    if (group_) {
        group_->starter = std::thread([this] {
            std::vector<StartOutcome> outcomes = group_->group->Start();
            for (size_t i = 0; i < outcomes.size(); ++i)
                RecordStart(status_, account_.name, static_cast<int>(i), outcomes[i]);
        });
    }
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
    // Posts take no more; what they took and nobody wrote goes back to the queue.
    if (direct_) {
        std::lock_guard<std::mutex> hold(direct_->mutex);
        direct_->take = nullptr;
        direct_->room = 0;
    }
    std::vector<Submission> unwritten;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        unwritten.swap(handed_);
    }
    for (const Submission& submission : unwritten) store_.Requeue(submission, WallClockMs(), 0);
    // Answers still on their way are worth a short wait, with the links kept meanwhile: what
    // Close cuts off becomes unknown.
    const auto deadline = std::chrono::steady_clock::now() + kDrainOnStop;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return inFlight_.empty(); }))
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        ReviewLinks(true);
    }
    while (!links_.empty()) CloseLink(links_.size() - 1, true);
    if (group_) group_->Close();
    ownership_->Holding(0);
}

void Sender::TakeHanded(std::vector<Submission> submissions) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!stopping_) {
            for (Submission& submission : submissions) handed_.push_back(std::move(submission));
            submissions.clear();
            nudged_ = true;
        }
    }
    wake_.notify_one();
    // Stopping: the Run thread writes nothing more.
    for (const Submission& submission : submissions) store_.Requeue(submission, WallClockMs(), 0);
}

void Sender::Nudge() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        nudged_ = true;
    }
    wake_.notify_one();
}

void Sender::Open(const OwnedLink& owned, SteadyTime validUntil) {
    auto link = std::make_unique<Link>();
    link->owned = owned;
    link->validUntil = validUntil;
    link->pace.Configure(account_.ratePerLink, burst_);
    link->own = std::make_unique<Clients>();
    Clients* self = link->own.get();
    // Answers come only for deliveries, so only once the client below is set and started.
    self->answers = std::make_unique<DeliveryAnswers>(
        [self](std::span<const DeliveryAck> acks) { self->client->Acknowledge(acks); });
    self->client = std::make_unique<Client>(LinkOptions(owned.index, self->answers.get()));
    link->client = self->client.get();
    const int index = owned.index;
    Client* client = link->client;
    self->starter =
        std::thread([this, client, index] { RecordStart(status_, account_.name, index, client->Start()); });
    links_.push_back(std::move(link));
}

void Sender::CloseLink(size_t index, bool release, const char* problem) {
    std::unique_ptr<Link> link = std::move(links_[index]);
    links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(index));
    if (problem) status_.RecordProblem(account_.name, link->owned.index, problem);
    // A link of the group closes with it, which tells its state itself.
    if (!link->own) return;
    link->own->Close();
    status_.ObserveOpen(account_.name, link->owned.index, false);
    status_.LinkLoggedIn(account_.name, link->owned.index, false);
    if (!release) return;
    // Its outcomes are stored first: given back with some still being written, the lease lets
    // another instance take those over as unknown though the gateway answered them. Not stored
    // while the lease is surely held (the store unreachable): it is left to run out instead.
    const auto graceEnd = std::chrono::steady_clock::now() + kCloseGrace;
    if (!ownership_->WaitSettled(link->owned, std::max(graceEnd, link->validUntil))) {
        status_.RecordProblem(account_.name, link->owned.index,
                              "outcomes not stored when the link closed; its lease is left to run out");
        return;
    }
    std::this_thread::sleep_until(graceEnd);
    ownership_->Release(link->owned);
}

void Sender::ReviewLinks(bool stopping) {
    std::vector<OwnedLink> held;
    for (const auto& link : links_) held.push_back(link->owned);
    // The ownership runs from when the store renewed it, which is after this.
    const SteadyTime asked = std::chrono::steady_clock::now();
    std::optional<std::vector<bool>> kept = ownership_->Renew(held);
    for (size_t i = links_.size(); i-- > 0;) {
        if (kept && (*kept)[i]) {
            links_[i]->validUntil = asked + ownership_->ValidFor();
        } else if (kept) {
            CloseLink(i, false,
                      stopping ? "the link's lease was lost while it drained; link closed"
                               : "the link's lease was lost; link closed");
        } else if (std::chrono::steady_clock::now() >= links_[i]->validUntil) {
            // About to expire unrenewed: another instance may take it, so the link goes now.
            CloseLink(i, false, "the store is unreachable: link closed before its lease ran out");
        }
    }
    if (stopping || !kept) return;
    const int64_t now = SteadyMs();
    const int share = ownership_->Share();
    int using_ = 0;
    for (const auto& link : links_) using_ += link->drainingSinceMs == 0;
    // Over the share (an instance joined): the newest links drain, close and go back.
    for (size_t i = links_.size(); i-- > 0 && using_ > share;)
        if (links_[i]->drainingSinceMs == 0) links_[i]->drainingSinceMs = now, --using_;
    while (static_cast<int>(links_.size()) < share) {
        std::vector<int> indexes;
        for (const auto& link : links_) indexes.push_back(link->owned.index);
        const SteadyTime asking = std::chrono::steady_clock::now();
        std::optional<OwnedLink> owned = ownership_->Acquire(indexes);
        if (!owned) break;
        Open(*owned, asking + ownership_->ValidFor());
    }
    for (size_t i = links_.size(); i-- > 0;) {
        Link& link = *links_[i];
        if (link.drainingSinceMs != 0 &&
            (link.client->FreeWindow() >= account_.window || now - link.drainingSinceMs > kDrainMostMs))
            CloseLink(i, true);
    }
    ownership_->Holding(static_cast<int>(links_.size()));
}

void Sender::Run() {
    const int64_t reviewEvery = ownership_->ReviewEvery().count();
    const auto tick = ownership_->Whole() ? kTick : kSharedTick;
    // Often enough that a short report_wait is kept roughly, never more than every 10 s.
    const int64_t expiryEvery = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count() / 4, 250,
        kExpiryEveryMs);
    int64_t nextReview = 0, nextExpiry = WallClockMs() + expiryEvery;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
        }
        if (SteadyMs() >= nextReview) {
            ReviewLinks(false);
            nextReview = SteadyMs() + reviewEvery;
        }
        int capacity = 0;
        for (const auto& link : links_) {
            const bool up = link->client->LinkUp();
            status_.ObserveOpen(account_.name, link->owned.index, up);
            if (up && link->drainingSinceMs == 0) capacity += account_.window;
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            capacity_ = capacity;
        }
        int64_t paceWaitMs = 0;
        const Halt halt = SendBatch(paceWaitMs);
        if (WallClockMs() >= nextExpiry) {
            int64_t cutoff =
                WallClockMs() -
                std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count();
            store_.ExpireReports(account_.name, cutoff);
            nextExpiry = WallClockMs() + expiryEvery;
        }
        const bool anyQueued = halt != Halt::Idle || store_.AnyQueued(account_.name);
        // No wait outlasts the next review: a lease must be renewed in time.
        const auto untilReview = std::chrono::milliseconds(std::max<int64_t>(1, nextReview - SteadyMs()));
        std::unique_lock<std::mutex> hold(mutex_);
        // With the windows full: woken when they are a quarter empty again. Room in them that
        // waits for outcomes to be stored: a moment, as the store writes them without telling. At
        // the rates: when they let more go, but not sooner than kPaceMs, so that claims gather a
        // few messages each. With nothing to send (or no link up): woken by new messages. Else a
        // tick, for delayed ones and links coming up.
        if (halt == Halt::WindowsFull) {
            wake_.wait_for(hold, std::min<std::chrono::milliseconds>(tick, untilReview),
                           [this] { return stopping_ || RefillDue(); });
        } else if (halt == Halt::OutcomesPending) {
            wake_.wait_for(hold, kOutcomeWait, [this] { return stopping_; });
        } else if (halt == Halt::Paced) {
            wake_.wait_for(hold,
                           std::min(std::chrono::milliseconds(std::max(paceWaitMs, kPaceMs)), untilReview),
                           [this] { return stopping_; });
        } else {
            // Nothing queued at all: only new messages (which nudge) can give work, and the
            // links are looked at once a second.
            wake_.wait_for(hold,
                           std::min<std::chrono::milliseconds>(anyQueued ? tick : kIdleTick, untilReview),
                           [this] { return stopping_ || nudged_; });
        }
        nudged_ = false;
    }
}

Sender::Halt Sender::SendBatch(int64_t& paceWaitMs) {
    if (ownership_->Whole()) {
        std::vector<size_t> all(links_.size());
        std::iota(all.begin(), all.end(), size_t{0});
        const Halt halt = Feed(all, paceWaitMs);
        for (size_t i = links_.size(); i-- > 0;)
            if (links_[i]->lost) CloseLink(i, false, links_[i]->lost);
        return halt;
    }
    // Each leased link claims for itself, under its own token.
    Halt halt = Halt::Idle;
    int64_t wait = -1;
    for (size_t i = links_.size(); i-- > 0;) {
        int64_t linkWait = 0;
        const Halt h = Feed({i}, linkWait);
        // Closed at once: no other link's turn comes first.
        if (links_[i]->lost) CloseLink(i, false, links_[i]->lost);
        if (h == Halt::Paced) wait = wait < 0 ? linkWait : std::min(wait, linkWait);
        // What the wait after this turn must answer to: a pace or pending outcomes soonest.
        if (h == Halt::Paced || h == Halt::OutcomesPending || halt == Halt::Idle) halt = h;
    }
    paceWaitMs = std::max<int64_t>(wait, 0);
    return halt;
}

bool Sender::MayWrite(Link& link) {
    if (link.lost) return false;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now < link.validUntil) return true;
    // Past it the link may be another's: renewed first (the thread may have been held up,
    // closing other links), and the link closes when that fails.
    std::optional<std::vector<bool>> kept = ownership_->Renew({link.owned});
    if (!kept || !(*kept)[0]) {
        link.lost = "the link's lease ran out unrenewed; link closed";
        return false;
    }
    link.validUntil = now + ownership_->ValidFor();
    return true;
}

void Sender::Place(const std::vector<size_t>& links, std::vector<int64_t>& room,
                   std::vector<Submission>& batch) {
    const int64_t now = SteadyMs();
    size_t first = links.empty() ? 0 : nextLink_++ % links.size();
    for (Submission& submission : batch) {
        // One link filled to its room before the next, from a link that changes with each
        // claim: a small claim wakes one link's threads instead of every link's, and over
        // many claims the links share the work. A long text may take a link's room below
        // zero, as its parts follow its first at once. A link is written to only while it
        // may write. None left (texts took it, or the ownership is gone): queued again, unsent.
        size_t best = first;
        for (size_t n = 0; n < links.size(); ++n) {
            best = (first + n) % links.size();
            if (room[best] > 0 && !MayWrite(*links_[links[best]])) room[best] = 0;
            if (room[best] > 0) break;
        }
        first = best;
        if (links.empty() || room[best] <= 0) {
            counts_.requeued.fetch_add(1, std::memory_order_relaxed);
            store_.Requeue(submission, WallClockMs(), 0);
            continue;
        }
        Link& link = *links_[links[best]];
        const int64_t parts = PartsOf(submission);
        room[best] -= parts;
        link.pace.Count(parts, now);
        const int64_t ref = submission.recipientId;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            inFlight_.emplace(ref, submission);
        }
        const SubmitError error = SubmitRecipient(*link.client, submission, account_.serviceId);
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
}

Sender::Halt Sender::Feed(const std::vector<size_t>& links, int64_t& paceWaitMs) {
    std::vector<int64_t> room(links.size());
    for (;;) {
        // The room open to posts is withdrawn before anything else uses the links, and offered
        // again below only while nothing is queued; what posts took and this thread has not
        // been handed yet keeps its share of the windows and the rates.
        int64_t taken = 0;
        if (direct_) {
            std::lock_guard<std::mutex> hold(direct_->mutex);
            direct_->room = 0;
            taken = direct_->taken;
        }
        int unused, capacity;
        size_t inFlight;
        std::vector<Submission> handed;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return Halt::Idle;
            capacity = capacity_;
            inFlight = inFlight_.size();
            handed.swap(handed_);
        }
        // What each link writes at once: its free window within what its rate lets go now.
        int64_t now = SteadyMs(), total = 0, wait = -1;
        bool anyUp = false;
        for (size_t k = 0; k < links.size(); ++k) {
            Link& link = *links_[links[k]];
            room[k] = 0;
            // Messages stay queued while no link is logged in, rather than waiting in a window.
            if (link.lost || link.drainingSinceMs != 0 || !link.client->LinkUp()) continue;
            anyUp = true;
            const int64_t free = link.client->FreeWindow();
            const int64_t rate = std::min(link.pace.Room(now), burst_);
            if (rate <= 0 && free > 0) {
                const int64_t until = link.pace.WaitMs(now);
                wait = wait < 0 ? until : std::min(wait, until);
            }
            room[k] = std::max<int64_t>(0, std::min(free, rate));
            total += room[k];
        }
        // Marked sending by their posts' commits: written before anything new is claimed.
        if (!handed.empty()) {
            Place(links, room, handed);
            continue;
        }
        if (capacity == 0) return Halt::Idle;  // no link up
        // Outcomes not yet stored count too: a crash now leaves no more unknown than the windows
        // hold.
        unused = capacity - std::max(static_cast<int>(inFlight + taken), ownership_->Unsettled());
        if (unused <= 0)
            return static_cast<int>(inFlight) < capacity ? Halt::OutcomesPending : Halt::WindowsFull;
        total -= taken;
        // Room the next posts may take themselves, as nothing is queued to use it.
        auto offer = [&](int64_t parts) {
            parts = std::min<int64_t>(parts, unused);
            if (!direct_ || parts <= 0) return;
            std::lock_guard<std::mutex> hold(direct_->mutex);
            direct_->room = static_cast<int>(parts);
        };
        // An idle account's tick claims nothing: no transaction for it.
        if (!store_.AnyQueued(account_.name)) {
            if (anyUp) offer(total);
            return Halt::Idle;
        }
        if (!anyUp) return Halt::Idle;
        if (total <= 0) {
            if (wait < 0) return taken > 0 ? Halt::OutcomesPending : Halt::WindowsFull;
            paceWaitMs = wait;
            return Halt::Paced;
        }
        // A link that may have lost its ownership claims nothing for itself.
        Link& claimer = *links_[links.front()];
        if (!ownership_->Whole() && !MayWrite(claimer)) return Halt::Idle;
        const int wanted = static_cast<int>(std::min<int64_t>({total, unused, kClaimBatch}));
        std::vector<Submission> batch;
        const LinkClaim claimed = ownership_->Claim(claimer.owned, wanted, batch);
        if (claimed == LinkClaim::LeaseLost) {
            claimer.lost = "the link's lease was lost; link closed";
            return Halt::Idle;
        }
        if (claimed != LinkClaim::Ok) {
            if (storeWasHealthy_)
                status_.RecordProblem(account_.name, -1, "the store refused a claim; sending paused");
            storeWasHealthy_ = false;
            return Halt::Idle;
        }
        storeWasHealthy_ = true;
        Place(links, room, batch);
        // Fewer than asked for: the queue is empty for now, and what is left of the room is open
        // to the next posts.
        if (static_cast<int>(batch.size()) < wanted) {
            int64_t left = -taken;
            for (int64_t r : room) left += std::max<int64_t>(r, 0);
            unused -= static_cast<int>(batch.size());
            offer(left);
            return Halt::Idle;
        }
        // Under a rate the next hand-off waits kPaceMs, so that one hand-off, not several in a
        // row, is what the library may not have written yet.
        if (burst_ != INT64_MAX) {
            paceWaitMs = 0;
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
