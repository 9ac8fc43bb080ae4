// Leased links and the feeding of them.
#include "redis_sender.h"

#include <algorithm>
#include <chrono>

#include "report_matching.h"
#include "submission_outcome.h"

namespace brenvik::relay {

namespace {

constexpr int kClaimBatch = 512;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kOutcomeWait = std::chrono::milliseconds(1);
constexpr int64_t kExpiryEveryMs = 10000;
constexpr auto kDrainOnStop = std::chrono::seconds(5);
constexpr int64_t kDrainMostMs = 10000;
// At the rates, claims come no closer than this, so each gathers a few messages.
constexpr int64_t kPaceMs = 5;
// At most a 20th of a second's rate goes to a link at once (see SendPace).
constexpr int64_t kBurstsPerSecond = 20;
// After a link closes and before its lease goes back: time for the gateway to see it gone.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);

}  // namespace

RedisSender::RedisSender(const AccountConfig& account, RedisStore& store, LinkStatus& status)
    : account_(account),
      store_(store),
      status_(status),
      counts_(status.Counts(account.name)),
      leases_(store, account.name, account.maxLinks) {
    status_.AddAccount(account.name, account.maxLinks);
    options_.host = account.host;
    options_.port = account.port;
    options_.account = account.account;
    options_.secret = account.secret;
    options_.msgSrc = account.account;
    options_.srcId = account.srcId;
    options_.window = account.window;
    options_.maxPerSecond = account.ratePerLink;
    options_.retryFlowControl = true;
    options_.reassemble = true;
    burst_ =
        account.ratePerLink == 0 ? INT64_MAX : std::max<int64_t>(1, account.ratePerLink / kBurstsPerSecond);
    options_.onSubmitResult = [this](const SubmitResultView& view) {
        Guarded("a submission's outcome", [&] { OnSubmitResult(view); });
    };
    options_.onReport = [this](const ReportView& view) {
        counts_.reports.fetch_add(1, std::memory_order_relaxed);
        Guarded("a status report", [&] { store_.RecordReport(account_.name, ReportFromView(view)); });
    };
    options_.onDeliver = [this](const DeliverView& view) {
        counts_.mo.fetch_add(1, std::memory_order_relaxed);
        Guarded("a message from a handset", [&] { store_.RecordMo(IncomingFromView(account_.name, view)); });
    };
}

RedisSender::~RedisSender() { Stop(); }

void RedisSender::Start() {
    thread_ = std::thread([this] { Run(); });
}

void RedisSender::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Answers still on their way are worth a short wait, with the leases kept meanwhile.
    auto deadline = std::chrono::steady_clock::now() + kDrainOnStop;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return inFlight_.empty(); }))
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::vector<int> held;
        for (const auto& link : links_) held.push_back(link->lease);
        leases_.Renew(held);
    }
    while (!links_.empty()) CloseLink(links_.size() - 1, true);
    store_.SetLeases(account_.name, 0);
}

void RedisSender::Nudge() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        nudged_ = true;
    }
    wake_.notify_one();
}

void RedisSender::Open(int lease) {
    auto link = std::make_unique<Link>();
    link->lease = lease;
    link->renewedMs = WallClockMs();
    link->pace.Configure(account_.ratePerLink);
    link->client = std::make_unique<Client>(options_);
    Client* client = link->client.get();
    link->starter = std::thread([this, client, lease] {
        StartOutcome outcome = client->Start();
        status_.LinkLoggedIn(account_.name, lease, outcome.result == StartResult::Accepted);
        if (outcome.result == StartResult::Refused)
            status_.RecordProblem(account_.name, lease,
                                  "login refused with Status " + std::to_string(outcome.status));
        else if (outcome.result == StartResult::Unreachable)
            status_.RecordProblem(account_.name, lease, "gateway unreachable");
        else if (outcome.result == StartResult::TimedOut)
            status_.RecordProblem(account_.name, lease, "no answer to the login");
    });
    links_.push_back(std::move(link));
}

void RedisSender::CloseLink(size_t index, bool release) {
    std::unique_ptr<Link> link = std::move(links_[index]);
    links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(index));
    // What its window still holds comes back as unanswered (unknown) through OnSubmitResult.
    link->client->Close();
    if (link->starter.joinable()) link->starter.join();
    status_.ObserveOpen(account_.name, link->lease, false);
    status_.LinkLoggedIn(account_.name, link->lease, false);
    if (release) {
        std::this_thread::sleep_for(kCloseGrace);
        leases_.Release(link->lease);
    }
}

void RedisSender::ManageLeases() {
    int64_t now = WallClockMs();
    int64_t ttl = store_.Settings().leaseTtl.count();
    std::vector<int> held;
    for (const auto& link : links_) held.push_back(link->lease);
    std::optional<std::vector<bool>> kept = leases_.Renew(held);
    for (size_t i = links_.size(); i-- > 0;) {
        if (kept && (*kept)[i]) {
            links_[i]->renewedMs = now;
        } else if (kept || now - links_[i]->renewedMs > ttl * 2 / 3) {
            // Lost, or about to expire unrenewed: another instance may take it, so the link goes now.
            status_.RecordProblem(account_.name, links_[i]->lease,
                                  kept ? "the link's lease was lost; link closed"
                                       : "Redis unreachable: link closed before its lease ran out");
            CloseLink(i, false);
        }
    }
    if (kept) {
        int share = leases_.Share();
        int using_ = 0;
        for (const auto& link : links_) using_ += link->drainingSinceMs == 0;
        // Over the share (an instance joined): the newest links drain, close and go back.
        for (size_t i = links_.size(); i-- > 0 && using_ > share;)
            if (links_[i]->drainingSinceMs == 0) links_[i]->drainingSinceMs = now, --using_;
        while (static_cast<int>(links_.size()) < share) {
            held.clear();
            for (const auto& link : links_) held.push_back(link->lease);
            std::optional<int> lease = leases_.Acquire(held);
            if (!lease) break;
            Open(*lease);
        }
    }
    for (size_t i = links_.size(); i-- > 0;) {
        Link& link = *links_[i];
        if (link.drainingSinceMs != 0 &&
            (link.client->FreeWindow() >= account_.window || now - link.drainingSinceMs > kDrainMostMs))
            CloseLink(i, true);
    }
    store_.SetLeases(account_.name, static_cast<int>(links_.size()));
}

int64_t RedisSender::LinkRooms() {
    const int64_t now = SteadyMs();
    int64_t total = 0, wait = -1;
    for (const auto& link : links_) {
        link->room = 0;
        if (link->drainingSinceMs != 0 || !link->client->LinkUp()) continue;
        const int64_t free = link->client->FreeWindow();
        const int64_t rate = std::min(link->pace.Room(now), burst_);
        if (rate <= 0 && free > 0) {
            const int64_t until = link->pace.WaitMs(now);
            wait = wait < 0 ? until : std::min(wait, until);
        }
        link->room = std::max<int64_t>(0, std::min(free, rate));
        total += link->room;
    }
    paceWaitMs_ = wait;
    return total;
}

RedisSender::Link* RedisSender::FreestLink() {
    Link* best = nullptr;
    for (const auto& link : links_)
        if (link->room > 0 && (best == nullptr || link->room > best->room)) best = link.get();
    return best;
}

void RedisSender::Run() {
    const int64_t leaseEvery = std::max<int64_t>(store_.Settings().leaseTtl.count() / 4, 50);
    const int64_t expiryEvery = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count() / 4, 250,
        kExpiryEveryMs);
    int64_t nextLeases = 0, nextExpiry = WallClockMs() + expiryEvery;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
        }
        if (WallClockMs() >= nextLeases) {
            ManageLeases();
            nextLeases = WallClockMs() + leaseEvery;
        }
        int capacity = 0;
        for (const auto& link : links_) {
            bool up = link->client->LinkUp();
            status_.ObserveOpen(account_.name, link->lease, up);
            if (up && link->drainingSinceMs == 0) capacity += account_.window;
        }
        capacity_ = capacity;
        Halt stopped = SendBatch();
        if (WallClockMs() >= nextExpiry) {
            int64_t cutoff =
                WallClockMs() -
                std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count();
            store_.ExpireReports(account_.name, cutoff);
            nextExpiry = WallClockMs() + expiryEvery;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        // Full windows: woken as they half empty. Outcomes on their way to Redis: a moment, as
        // the writer stores them without telling. Else by new messages here, or the tick (for
        // delayed ones and for what the other instances were posted).
        bool windowsFull = stopped == Halt::WindowsFull;
        if (stopped == Halt::Paced) {
            wake_.wait_for(hold, std::chrono::milliseconds(std::max(paceWaitMs_, kPaceMs)),
                           [this] { return stopping_; });
        } else {
            wake_.wait_for(hold, stopped == Halt::OutcomesPending ? kOutcomeWait : kTick,
                           [this, windowsFull] {
                               return stopping_ || nudged_ ||
                                      (windowsFull && capacity_ > 0 &&
                                       static_cast<int>(inFlight_.size()) <= capacity_ / 2);
                           });
        }
        nudged_ = false;
    }
}

RedisSender::Halt RedisSender::SendBatch() {
    for (;;) {
        int room;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return Halt::Idle;
            room = capacity_ - static_cast<int>(inFlight_.size());
        }
        if (room <= 0) return Halt::WindowsFull;
        // Outcomes not yet stored count too: a crash now leaves no more unknown than the windows hold.
        room = std::min(room, capacity_ - store_.Unsettled(account_.name));
        if (room <= 0) return Halt::OutcomesPending;
        // Messages stay queued (for this and the other instances) while no link is open here;
        // a link is handed only what it writes at once (its free window, within its rate).
        bool anyOpen = false;
        for (const auto& link : links_)
            anyOpen = anyOpen || (link->drainingSinceMs == 0 && link->client->LinkUp());
        if (!anyOpen) return Halt::Idle;
        const int64_t rooms = LinkRooms();
        if (rooms == 0) return paceWaitMs_ < 0 ? Halt::WindowsFull : Halt::Paced;
        const int wanted = static_cast<int>(std::min<int64_t>({room, rooms, kClaimBatch}));
        std::vector<Submission> batch;
        if (store_.Claim(account_.name, wanted, batch) != StoreStatus::Ok) {
            if (storeWasHealthy_)
                status_.RecordProblem(account_.name, -1, "the store cannot be reached; sending paused");
            storeWasHealthy_ = false;
            return Halt::Idle;
        }
        storeWasHealthy_ = true;
        if (batch.empty()) return Halt::Idle;
        const int64_t now = SteadyMs();
        for (Submission& submission : batch) {
            int64_t ref = submission.recipientId;
            // A long text may take a link's room below zero, as its parts follow its first at once.
            Link* link = FreestLink();
            if (link == nullptr) {
                counts_.requeued.fetch_add(1, std::memory_order_relaxed);
                store_.Requeue(submission, WallClockMs() + kWindowFullRetryMs, 0);
                continue;
            }
            const int64_t parts = PartsOf(submission);
            link->room -= parts;
            link->pace.Count(parts, now);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                inFlight_.emplace(ref, submission);
            }
            const SubmitError error = SubmitRecipient(*link->client, submission, account_.serviceId);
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
        // Under a rate the next hand-off waits kPaceMs (see Sender::SendBatch).
        if (burst_ != INT64_MAX) {
            paceWaitMs_ = 0;
            return Halt::Paced;
        }
    }
}

void RedisSender::OnSubmitResult(const SubmitResultView& view) {
    Submission submission;
    bool wake;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = inFlight_.find(view.userRef);
        if (found == inFlight_.end()) return;
        submission = std::move(found->second);
        inFlight_.erase(found);
        wake = static_cast<int>(inFlight_.size()) == capacity_ / 2 || inFlight_.empty();
    }
    if (wake) wake_.notify_one();
    SettleOutcome(store_, counts_, submission, view, account_.retryDelay.count());
}

}  // namespace brenvik::relay
