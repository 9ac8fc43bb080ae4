// Leased links and the feeding of them.
#include "sending/redis_sender.h"

#include <algorithm>
#include <chrono>

#include "sending/report_matching.h"
#include "sending/submission_outcome.h"

namespace brenvik::relay {

namespace {

constexpr int kClaimBatch = 512;
// Under a rate limit, a link claims at most a 20th of a second's sends at a time.
constexpr int kClaimsPerSecond = 20;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kOutcomeWait = std::chrono::milliseconds(1);
constexpr int64_t kExpiryEveryMs = 10000;
constexpr auto kDrainOnStop = std::chrono::seconds(5);
constexpr int64_t kDrainMostMs = 10000;
// After a link closes and before its lease goes back: time for the gateway to see it gone.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
// Reports wait unanswered for a write of the store: room for a few writes' worth at full rate.
constexpr int32_t kUnansweredPerLink = 1024;
// How far ahead of the pace submissions may go in one turn: fewer wake-ups at high rates.
constexpr auto kPaceAhead = std::chrono::milliseconds(5);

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
    // Paced here (SendBatch), so that nothing waits unwritten in the library's window.
    options_.maxPerSecond = 0;
    options_.retryFlowControl = true;
    options_.reassemble = true;
    options_.onSubmitResult = [this](const SubmitResultView& view) {
        Guarded("a submission's outcome", [&] { OnSubmitResult(view); });
    };
    // Reports and messages are answered once stored (each link's own, in Open).
    options_.acknowledgeDeliveries = Options::Acknowledgement::Manual;
    options_.maxUnacknowledgedDeliveries = kUnansweredPerLink;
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
        std::vector<LinkLeases::Held> held;
        for (const auto& link : links_) held.push_back(link->lease);
        auto asked = std::chrono::steady_clock::now();
        std::optional<std::vector<bool>> kept = leases_.Renew(held);
        for (size_t i = links_.size(); i-- > 0;) {
            if (kept && (*kept)[i])
                links_[i]->validUntil = asked + ValidFor();
            else if (kept || std::chrono::steady_clock::now() >= links_[i]->validUntil)
                CloseLink(i, false, "the link's lease was lost while it drained; link closed");
        }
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

void RedisSender::Open(const LinkLeases::Held& lease, SteadyTime validUntil) {
    auto link = std::make_unique<Link>();
    link->lease = lease;
    link->validUntil = validUntil;
    Options options = options_;
    // Answers come only for deliveries, so only once client below is set and started.
    Link* self = link.get();
    link->answers = std::make_unique<DeliveryAnswers>(
        [self](std::span<const DeliveryAck> acks) { self->client->Acknowledge(acks); });
    DeliveryAnswers* answers = link->answers.get();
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
    link->client = std::make_unique<Client>(options);
    Client* client = link->client.get();
    int index = lease.index;
    link->starter = std::thread([this, client, index] {
        StartOutcome outcome = client->Start();
        status_.LinkLoggedIn(account_.name, index, outcome.result == StartResult::Accepted);
        if (outcome.result == StartResult::Refused)
            status_.RecordProblem(account_.name, index,
                                  "login refused with Status " + std::to_string(outcome.status));
        else if (outcome.result == StartResult::Unreachable)
            status_.RecordProblem(account_.name, index, "gateway unreachable");
        else if (outcome.result == StartResult::TimedOut)
            status_.RecordProblem(account_.name, index, "no answer to the login");
    });
    links_.push_back(std::move(link));
}

void RedisSender::CloseLink(size_t index, bool release, const char* problem) {
    std::unique_ptr<Link> link = std::move(links_[index]);
    links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(index));
    if (problem) status_.RecordProblem(account_.name, link->lease.index, problem);
    // What its window still holds comes back as unanswered (unknown) through OnSubmitResult.
    link->client->Close();
    if (link->starter.joinable()) link->starter.join();
    link->answers->Stop();
    // Claimed and never written: back to the queue (refused by the store once another lease took
    // it over, which then has it).
    for (const Submission& submission : link->claimed) {
        counts_.requeued.fetch_add(1, std::memory_order_relaxed);
        store_.Requeue(submission, WallClockMs(), 0);
    }
    status_.ObserveOpen(account_.name, link->lease.index, false);
    status_.LinkLoggedIn(account_.name, link->lease.index, false);
    if (release) {
        std::this_thread::sleep_for(kCloseGrace);
        leases_.Release(link->lease);
    }
}

std::chrono::milliseconds RedisSender::ValidFor() const {
    // A third short of the lease: room for the renewal's own time and for clocks that drift.
    return store_.Settings().leaseTtl * 2 / 3;
}

void RedisSender::ManageLeases() {
    int64_t now = WallClockMs();
    std::vector<LinkLeases::Held> held;
    for (const auto& link : links_) held.push_back(link->lease);
    // The lease runs from when Redis renewed it, which is after this.
    auto asked = std::chrono::steady_clock::now();
    std::optional<std::vector<bool>> kept = leases_.Renew(held);
    for (size_t i = links_.size(); i-- > 0;) {
        if (kept && (*kept)[i]) {
            links_[i]->validUntil = asked + ValidFor();
        } else if (kept) {
            CloseLink(i, false, "the link's lease was lost; link closed");
        } else if (std::chrono::steady_clock::now() >= links_[i]->validUntil) {
            // About to expire unrenewed: another instance may take it, so the link goes now.
            CloseLink(i, false, "Redis unreachable: link closed before its lease ran out");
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
            std::vector<int> indexes;
            for (const auto& link : links_) indexes.push_back(link->lease.index);
            auto asking = std::chrono::steady_clock::now();
            std::optional<LinkLeases::Held> lease = leases_.Acquire(indexes);
            if (!lease) break;
            Open(*lease, asking + ValidFor());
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
            status_.ObserveOpen(account_.name, link->lease.index, up);
            if (up && link->drainingSinceMs == 0) capacity += account_.window;
        }
        capacity_ = capacity;
        SteadyTime paceUntil{};
        Halt stopped = SendBatch(paceUntil);
        if (WallClockMs() >= nextExpiry) {
            int64_t cutoff =
                WallClockMs() -
                std::chrono::duration_cast<std::chrono::milliseconds>(account_.reportWait).count();
            store_.ExpireReports(account_.name, cutoff);
            nextExpiry = WallClockMs() + expiryEvery;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        // Full windows: woken as they half empty. Outcomes on their way to Redis: a moment, as
        // the writer stores them without telling. The pace: until its next place. Else by new
        // messages here, or the tick (for delayed ones and for what the other instances were posted).
        bool windowsFull = stopped == Halt::WindowsFull;
        auto wait = stopped == Halt::OutcomesPending
                        ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kOutcomeWait)
                        : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTick);
        if (stopped == Halt::Paced)
            wait = std::clamp<std::chrono::steady_clock::duration>(
                paceUntil - std::chrono::steady_clock::now(), kOutcomeWait, kTick);
        wake_.wait_for(hold, wait, [this, windowsFull] {
            return stopping_ || nudged_ ||
                   (windowsFull && capacity_ > 0 && static_cast<int>(inFlight_.size()) <= capacity_ / 2);
        });
        nudged_ = false;
    }
}

RedisSender::Halt RedisSender::SendBatch(SteadyTime& paceUntil) {
    const auto interval =
        account_.ratePerLink > 0
            ? std::chrono::steady_clock::duration(std::chrono::seconds(1)) / account_.ratePerLink
            : std::chrono::steady_clock::duration::zero();
    Halt halt = Halt::Idle;
    auto worse = [&halt](Halt h) {
        // What the wait after this turn must answer to: a pace or pending outcomes soonest.
        if (h == Halt::Paced || h == Halt::OutcomesPending || halt == Halt::Idle) halt = h;
    };
    for (size_t i = links_.size(); i-- > 0;) {
        Link& link = *links_[i];
        if (link.drainingSinceMs != 0 || !link.client->LinkUp()) continue;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (stopping_) return Halt::Idle;
            }
            auto now = std::chrono::steady_clock::now();
            // Checked before every submit: past it the lease may be another's, so it is renewed
            // first (the thread may have been held up, closing other links), and the link closes
            // when that fails.
            if (now >= link.validUntil) {
                std::optional<std::vector<bool>> kept = leases_.Renew({link.lease});
                if (!kept || !(*kept)[0]) {
                    CloseLink(i, false, "the link's lease ran out unrenewed; link closed");
                    break;
                }
                link.validUntil = now + ValidFor();
                continue;
            }
            if (link.claimed.empty()) {
                int room = link.client->FreeWindow();
                if (room <= 0) {
                    worse(Halt::WindowsFull);
                    break;
                }
                // Outcomes not yet stored count too: a crash now leaves no more unknown than the
                // windows hold.
                room = std::min(room, capacity_ - store_.Unsettled(account_.name));
                // Under a rate, no more than the pace lets go in a 20th of a second: what is claimed
                // is marked sending, so a crash must find it written, not waiting for its turn.
                if (account_.ratePerLink > 0)
                    room = std::min(room, std::max(1, static_cast<int>(account_.ratePerLink / kClaimsPerSecond)));
                if (room <= 0) {
                    worse(Halt::OutcomesPending);
                    break;
                }
                if (link.unseen) {
                    if (store_.RecoverUnseen(account_.name, link.lease.token) != StoreStatus::Ok)
                        return Halt::Idle;
                    link.unseen = false;
                }
                std::vector<Submission> batch;
                ClaimStatus claimed = store_.ClaimFor(account_.name, link.lease.index, link.lease.token,
                                                      std::min(room, kClaimBatch), batch);
                if (claimed == ClaimStatus::LeaseLost) {
                    CloseLink(i, false, "the link's lease was lost; link closed");
                    break;
                }
                if (claimed == ClaimStatus::Unknown) {
                    // What it may have taken is pending under the token, unseen: recovered (back
                    // to the queue) before this link claims again.
                    link.unseen = true;
                    return Halt::Idle;
                }
                if (claimed == ClaimStatus::Failed) {
                    if (storeWasHealthy_)
                        status_.RecordProblem(account_.name, -1,
                                              "the store cannot be reached; sending paused");
                    storeWasHealthy_ = false;
                    return Halt::Idle;
                }
                storeWasHealthy_ = true;
                if (batch.empty()) break;
                for (Submission& submission : batch) link.claimed.push_back(std::move(submission));
            }
            if (interval.count() > 0 && link.nextSend > now + kPaceAhead) {
                paceUntil = paceUntil == SteadyTime{} ? link.nextSend : std::min(paceUntil, link.nextSend);
                worse(Halt::Paced);
                break;
            }
            if (link.client->FreeWindow() <= 0) {
                worse(Halt::WindowsFull);
                break;
            }
            Submission submission = std::move(link.claimed.front());
            link.claimed.pop_front();
            if (interval.count() > 0) link.nextSend = std::max(link.nextSend, now) + interval;
            int64_t ref = submission.recipientId;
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
    return halt;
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
