// Link states, problems and counts, kept for the status call and /metrics.
#include "sending/link_status.h"

#include "clock_ms.h"
#include "log.h"

namespace brenvik::relay {

namespace {
// Both history lists drop their oldest entry once past their cap, so memory stays bounded however
// often links flap. The caps are shared by all accounts: one busy account can push out another's
// entries.
constexpr size_t kProblemsKept = 50;
constexpr int64_t kRepeatLoggedAfterMs = 60000;
constexpr size_t kHistoryKept = 100;
}  // namespace

namespace {
std::string LinkName(const std::string& account, int link) {
    return "account " + account + " link " + std::to_string(link + 1);
}
}  // namespace

// May find the entry already there, since Counts() creates it on first use and RedisSender calls
// that first. The two vectors must keep equal length: SetUp and RecordProblem index both with the
// same link number after checking only links.
void LinkStatus::AddAccount(const std::string& account, int links) {
    std::lock_guard<std::mutex> hold(mutex_);
    accounts_[account].links.resize(static_cast<size_t>(links));
    accounts_[account].logged.resize(static_cast<size_t>(links));
}

// Call with mutex_ held, and drop the pointer before unlocking: a later resize in AddAccount may
// move the elements. Null means an unknown account or an index out of range.
LinkState* LinkStatus::Find(const std::string& account, int link) {
    auto found = accounts_.find(account);
    if (found == accounts_.end() || link < 0 || static_cast<size_t>(link) >= found->second.links.size())
        return nullptr;
    return &found->second.links[static_cast<size_t>(link)];
}

// Runs after mutex_ is released, so that writing the log never holds up the threads that report or
// read link states.
void LinkStatus::Emit(const Lines& lines) {
    for (const auto& [level, text] : lines) Log(static_cast<LogLevel>(level), text);
}

// Applies one observation to a link and queues the log lines it causes. The caller holds mutex_
// and has checked account and link through Find, as the indexing here does not. Repeating a known
// state changes nothing, so polling every turn is cheap.
void LinkStatus::SetUp(const std::string& account, int link, bool up, int64_t now, bool reasonFollows,
                       Lines& lines) {
    Account& entry = accounts_[account];
    LinkState& state = entry.links[static_cast<size_t>(link)];
    Logged& logged = entry.logged[static_cast<size_t>(link)];
    // A pending "down" survives only another down report that also promises a reason. A poll by
    // ObserveOpen, or a new login, flushes it first, so the log never shows "logged in" without
    // the fall before it.
    if (logged.downPending && !(reasonFollows && !up)) {
        // The reason never came: the change is said without it.
        lines.emplace_back(static_cast<int>(LogLevel::Warning), LinkName(account, link) + ": down");
        logged.downPending = false;
    }
    // A link's first known state goes into the history too: one that never logs in shows there.
    if (state.up == up && state.known) return;
    state.known = true;
    // Comes before the second comparison on purpose: a link whose first state is down gets a
    // history entry, but no "down" line, and sinceMs stays 0.
    history_.push_back({now, account, link, up, {}});
    while (history_.size() > kHistoryKept) history_.pop_front();
    if (state.up == up) return;
    state.up = up;
    state.sinceMs = now;
    if (up) {
        state.lastProblem.clear();
        logged = Logged{};  // the next problem is news again
        lines.emplace_back(static_cast<int>(LogLevel::Info), LinkName(account, link) + ": logged in");
    } else if (reasonFollows) {
        // Holds the line back until RecordProblem can write "down: reason" as one line.
        logged.downPending = true;
    } else {
        lines.emplace_back(static_cast<int>(LogLevel::Warning), LinkName(account, link) + ": down");
    }
}

void LinkStatus::LinkLoggedIn(const std::string& account, int link, bool up) {
    Lines lines;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        LinkState* state = Find(account, link);
        if (!state) return;
        int64_t now = WallNowMs();
        // A login restarts the open time, whereas ObserveOpen sets it only when it is 0, so
        // repeated polls keep the first moment seen.
        state->openSinceMs = up ? now : 0;
        SetUp(account, link, up, now, true, lines);
    }
    Emit(lines);
}

void LinkStatus::ObserveOpen(const std::string& account, int link, bool open) {
    Lines lines;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        LinkState* state = Find(account, link);
        if (!state) return;
        int64_t now = WallNowMs();
        if (!open) {
            state->openSinceMs = 0;
            SetUp(account, link, false, now, false, lines);
        } else {
            if (state->openSinceMs == 0) state->openSinceMs = now;
            SetUp(account, link, true, now, false,
                  lines);  // LinkUp() is true only while the link is logged in
        }
    }
    Emit(lines);
}

bool LinkStatus::AnyLinkUp(const std::string& account) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = accounts_.find(account);
    if (found == accounts_.end()) return false;
    for (const LinkState& link : found->second.links)
        if (link.up) return true;
    return false;
}

// Stores the text as the link's last problem, in the problem list and in the history; logging is
// decided apart from that. The level hangs on the text's opening words, so rewording the caller's
// "login refused" message would lower it to a warning.
void LinkStatus::RecordProblem(const std::string& account, int link, const std::string& text, bool log) {
    // A refused login wants the operator (a wrong secret or account); the rest may pass by itself.
    const int level =
        static_cast<int>(text.rfind("login refused", 0) == 0 ? LogLevel::Error : LogLevel::Warning);
    Lines lines;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        int64_t now = WallNowMs();
        auto found = accounts_.find(account);
        // False for an index such as -1, which the sender passes for trouble with the store: the
        // problem then belongs to the account as a whole.
        bool known =
            found != accounts_.end() && link >= 0 && static_cast<size_t>(link) < found->second.links.size();
        if (known) {
            found->second.links[static_cast<size_t>(link)].lastProblem = text;
            Logged& logged = found->second.logged[static_cast<size_t>(link)];
            // A fall waiting for its reason is logged even when log is false, since SetUp has left
            // that line to this call.
            if (logged.downPending) {
                lines.emplace_back(level, LinkName(account, link) + ": down: " + text);
                logged = {false, text, now};
            } else if (log && (text != logged.text || now - logged.atMs >= kRepeatLoggedAfterMs)) {
                lines.emplace_back(level, LinkName(account, link) + ": " + text);
                logged = {false, text, now};
            }
        } else if (log) {
            Logged& logged = accounts_[account].accountLogged;
            if (text != logged.text || now - logged.atMs >= kRepeatLoggedAfterMs) {
                lines.emplace_back(level, "account " + account + ": " + text);
                logged = {false, text, now};
            }
        }
        // The reason for the link's latest fall, said just after it.
        for (auto change = history_.rbegin(); change != history_.rend(); ++change)
            if (change->account == account && change->link == link) {
                // Only the link's newest change is considered, and the first reason given stays.
                // If that change is a login, the problem is left out of the history.
                if (!change->up && change->problem.empty()) change->problem = text;
                break;
            }
        // Links are numbered from 1 for people, as the simulator and the logs number them.
        problems_.push_back(
            {now, account, link >= 0 ? "link " + std::to_string(link + 1) + ": " + text : text});
        while (problems_.size() > kProblemsKept) problems_.pop_front();
    }
    Emit(lines);
}

AccountCounts& LinkStatus::Counts(const std::string& account) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The reference outlives the lock: the counts sit behind a unique_ptr and no method here
    // erases an account. Callers then update the atomics without mutex_.
    return *accounts_[account].counts;
}

// Not a pure read: it also moves each account's rate baseline, which all callers share.
std::vector<LinkStatus::AccountSnapshot> LinkStatus::Snapshot() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<AccountSnapshot> snapshot;
    int64_t now = WallNowMs();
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
        one.webhookDelivered = counts.webhookDelivered.load();
        one.webhookSetAside = counts.webhookSetAside.load();
        // The rate over at least a second, so frequent readers do not see noise.
        if (account.rateMs == 0) {
            account.rateMs = now, account.rateSubmitted = one.submitted;
        } else if (now - account.rateMs >= 1000) {
            // With 100 submitted at the baseline and 400 when read 1500 ms later, the rate is 300
            // * 1000 / 1500 = 200 per second. Reads less than a second after the baseline return
            // the previous rate.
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
    // An empty ring supplies the 60 zeroed minutes with their start times. Passing the same nowMs
    // to every account's ring makes index i the same minute in each, so the counts can be added by
    // position.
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
    // With no accounts configured the answer is false, not true for want of a link that is down.
    return !accounts_.empty();
}

}  // namespace brenvik::relay

namespace brenvik::relay {

// Quotes and backslashes in the name are escaped to keep the label well formed: a"b becomes
// account="a\"b". The group is not owned, so its owner must call RemoveGroup before destroying it.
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

// Waits for a LibraryMetrics call in progress; once this returns, the pointer is no longer held
// here. Removing a group that was not added does nothing.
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
