// Building the status call's answer.
#include "http/status_page.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "store/instances_view.h"

namespace brenvik::relay {

// Builds the status call's JSON and hands out the page's HTML. StatusJson gathers from three
// sources: the LinkStatus for accounts, problems, link changes and minute counts, the Store for
// queue depth, health and instances, and the histogram for answer times. Each part is built as its
// own array and moved into one document at the end, which is returned as text.
extern const char* const kStatusPageHtml;  // generated from status/index.html

namespace {

// A bucket's bound; null past the last one (over 5 s), which JSON cannot write as infinity.
nlohmann::json Bound(double ms) { return std::isinf(ms) ? nlohmann::json(nullptr) : nlohmann::json(ms); }

}  // namespace

std::string StatusJson(LinkStatus& status, Store& store, const LatencyHistogram& answers) {
    using nlohmann::json;
    // Read once ahead of the loop, so one store query serves all the accounts.
    auto depth = store.CountByState();
    json accounts = json::array();
    for (const auto& account : status.Snapshot()) {
        json links = json::array();
        for (size_t i = 0; i < account.links.size(); ++i) {
            const LinkState& link = account.links[i];
            // Numbered from 1, as the simulator and the logs number links.
            links.push_back({{"link", i + 1},
                             {"up", link.up},
                             {"since_ms", link.sinceMs},
                             {"problem", link.lastProblem}});
        }
        json byState = json::object();
        // Each state starts at 0 and the store's counts then overwrite what they cover, under the
        // same StateName keys. A reader finds the full set of states even for an account with
        // nothing stored.
        for (State state : kAllStates) byState[std::string(StateName(state))] = 0;
        if (auto found = depth.find(account.account); found != depth.end())
            for (const auto& [state, count] : found->second) byState[std::string(StateName(state))] = count;
        accounts.push_back({{"name", account.account},
                            {"links", std::move(links)},
                            {"rate", account.ratePerSecond},
                            {"submitted", account.submitted},
                            {"accepted", account.accepted},
                            {"refused", account.refused},
                            {"reports", account.reports},
                            {"mo", account.mo},
                            {"webhook_delivered", account.webhookDelivered},
                            {"webhook_set_aside", account.webhookSetAside},
                            {"messages", std::move(byState)}});
    }
    json problems = json::array();
    // The inner braces hold pairs that begin with a string, which nlohmann::json turns into an
    // object and not into an array of arrays.
    for (const ProblemRecord& problem : status.Problems())
        problems.push_back({{"at_ms", problem.atMs}, {"account", problem.account}, {"text", problem.text}});
    // Taken once, so that now_ms, the minutes and both quantiles are measured from the same
    // moment.
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    json history = json::array();
    // The stored link index counts from 0; adding 1 makes it match the "link" numbers in the
    // accounts' lists.
    for (const LinkChange& change : status.History())
        history.push_back({{"at_ms", change.atMs},
                           {"account", change.account},
                           {"link", change.link + 1},
                           {"up", change.up},
                           {"problem", change.problem}});
    json minutes = json::array();
    for (const auto& minute : status.LastHour(now))
        minutes.push_back({{"start_ms", minute.startMs},
                           {"accepted", minute.counts[kMinuteAccepted]},
                           {"refused", minute.counts[kMinuteRefused]},
                           {"delivered", minute.counts[kMinuteDelivered]},
                           {"undelivered", minute.counts[kMinuteUndelivered]}});
    uint64_t answered = 0;
    // This call also fills in answered. In an hour without answers both quantiles are 0, not null:
    // null means the share lies past the 5000 ms bound.
    double p50 = answers.LastHourBoundMs(0.5, now, &answered);
    double p99 = answers.LastHourBoundMs(0.99, now);
    // InstancesJson returns text, so it is parsed first to nest as JSON; put in directly it would
    // become one long quoted string.
    return json{{"now_ms", now},
                {"last_hour",
                 {{"minutes", std::move(minutes)},
                  {"answers", answered},
                  {"answer_p50_ms", Bound(p50)},
                  {"answer_p99_ms", Bound(p99)}}},
                {"link_history", std::move(history)},
                {"store_healthy", store.Healthy()},
                {"accounts", std::move(accounts)},
                {"problems", std::move(problems)},
                {"instances", json::parse(InstancesJson(store))}}
        .dump();
}

// The string is built on the first call, which C++ makes safe between threads, and lives until the
// program ends, so callers may keep the reference.
const std::string& StatusPageHtml() {
    static const std::string page = kStatusPageHtml;
    return page;
}

}  // namespace brenvik::relay
