// Link states, problems and counts, kept for the status call and /metrics.
#include "link_status.h"

#include <chrono>

namespace brenvik::relay {

namespace {
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
constexpr size_t kProblemsKept = 50;
constexpr size_t kHistoryKept = 100;
}  // namespace

void LinkStatus::AddAccount(const std::string& account, int links) {
    std::lock_guard<std::mutex> hold(mutex_);
    accounts_[account].links.resize(static_cast<size_t>(links));
}

LinkState* LinkStatus::Find(const std::string& account, int link) {
    auto found = accounts_.find(account);
    if (found == accounts_.end() || link < 0 || static_cast<size_t>(link) >= found->second.links.size())
        return nullptr;
    return &found->second.links[static_cast<size_t>(link)];
}

void LinkStatus::SetUp(const std::string& account, int link, LinkState& state, bool up, int64_t now) {
    // A link's first known state goes into the history too: one that never logs in shows there.
    if (state.up == up && state.known) return;
    state.known = true;
    history_.push_back({now, account, link, up, {}});
    while (history_.size() > kHistoryKept) history_.pop_front();
    if (state.up == up) return;
    state.up = up;
    state.sinceMs = now;
    if (up) state.lastProblem.clear();
}

void LinkStatus::LinkLoggedIn(const std::string& account, int link, bool up) {
    std::lock_guard<std::mutex> hold(mutex_);
    LinkState* state = Find(account, link);
    if (!state) return;
    int64_t now = NowMs();
    state->openSinceMs = up ? now : 0;
    SetUp(account, link, *state, up, now);
}

void LinkStatus::ObserveOpen(const std::string& account, int link, bool open) {
    std::lock_guard<std::mutex> hold(mutex_);
    LinkState* state = Find(account, link);
    if (!state) return;
    int64_t now = NowMs();
    if (!open) {
        state->openSinceMs = 0;
        SetUp(account, link, *state, false, now);
        return;
    }
    if (state->openSinceMs == 0) state->openSinceMs = now;
    SetUp(account, link, *state, true, now);  // LinkUp() is true only while the link is logged in
}

bool LinkStatus::AnyLinkUp(const std::string& account) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = accounts_.find(account);
    if (found == accounts_.end()) return false;
    for (const LinkState& link : found->second.links)
        if (link.up) return true;
    return false;
}

void LinkStatus::RecordProblem(const std::string& account, int link, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = accounts_.find(account);
    if (found != accounts_.end() && link >= 0 && static_cast<size_t>(link) < found->second.links.size())
        found->second.links[static_cast<size_t>(link)].lastProblem = text;
    // The reason for the link's latest fall, said just after it.
    for (auto change = history_.rbegin(); change != history_.rend(); ++change)
        if (change->account == account && change->link == link) {
            if (!change->up && change->problem.empty()) change->problem = text;
            break;
        }
    // Links are numbered from 1 for people, as the simulator and the logs number them.
    problems_.push_back(
        {NowMs(), account, link >= 0 ? "link " + std::to_string(link + 1) + ": " + text : text});
    while (problems_.size() > kProblemsKept) problems_.pop_front();
}

AccountCounts& LinkStatus::Counts(const std::string& account) {
    std::lock_guard<std::mutex> hold(mutex_);
    return *accounts_[account].counts;
}

std::vector<LinkStatus::AccountSnapshot> LinkStatus::Snapshot() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<AccountSnapshot> snapshot;
    int64_t now = NowMs();
    for (auto& [name, account] : accounts_) {
        AccountSnapshot one;
        one.account = name;
        one.links = account.links;
        const AccountCounts& counts = *account.counts;
        one.submitted = counts.submitted.load();
        one.accepted = counts.accepted.load();
        one.refused = counts.refused.load();
        one.requeued = counts.requeued.load();
        one.unknown = counts.unknown.load();
        one.reports = counts.reports.load();
        one.mo = counts.mo.load();
        // The rate over at least a second, so frequent readers do not see noise.
        if (account.rateMs == 0) {
            account.rateMs = now, account.rateSubmitted = one.submitted;
        } else if (now - account.rateMs >= 1000) {
            account.rate = static_cast<double>(one.submitted - account.rateSubmitted) * 1000.0 /
                           static_cast<double>(now - account.rateMs);
            account.rateMs = now, account.rateSubmitted = one.submitted;
        }
        one.ratePerSecond = account.rate;
        snapshot.push_back(std::move(one));
    }
    return snapshot;
}

std::vector<ProblemRecord> LinkStatus::Problems() {
    std::lock_guard<std::mutex> hold(mutex_);
    return {problems_.rbegin(), problems_.rend()};
}

std::vector<LinkChange> LinkStatus::History() {
    std::lock_guard<std::mutex> hold(mutex_);
    return {history_.rbegin(), history_.rend()};
}

std::vector<MinuteRing<4>::Minute> LinkStatus::LastHour(int64_t nowMs) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<MinuteRing<4>::Minute> total = MinuteRing<4>().LastHour(nowMs);
    for (const auto& [name, account] : accounts_) {
        std::vector<MinuteRing<4>::Minute> minutes = account.counts->lastHour.LastHour(nowMs);
        for (size_t i = 0; i < total.size(); ++i)
            for (size_t k = 0; k < total[i].counts.size(); ++k) total[i].counts[k] += minutes[i].counts[k];
    }
    return total;
}

bool LinkStatus::AllLinksUp() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [name, account] : accounts_)
        for (const LinkState& link : account.links)
            if (!link.up) return false;
    return !accounts_.empty();
}

}  // namespace brenvik::relay

namespace brenvik::relay {

void LinkStatus::AddGroup(const std::string& account, const LinkGroup* group) {
    std::string label = "account=\"";
    for (char c : account) {
        if (c == '"' || c == '\\') label += '\\';
        label += c;
    }
    label += '"';
    std::lock_guard<std::mutex> hold(mutex_);
    groups_.emplace_back(group, std::move(label));
}

void LinkStatus::RemoveGroup(const LinkGroup* group) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(groups_, [group](const auto& entry) { return entry.first == group; });
}

std::string LinkStatus::LibraryMetrics() {
    // Under the lock: a group is not destroyed while its counters are read.
    std::lock_guard<std::mutex> hold(mutex_);
    return brenvik::Metrics(groups_);
}

}  // namespace brenvik::relay
