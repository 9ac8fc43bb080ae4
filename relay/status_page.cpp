// Building the status call's answer.
#include "status_page.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "redis_service.h"

namespace brenvik::relay {

extern const char* const kStatusPageHtml;  // generated from status/index.html

std::string StatusJson(LinkStatus& status, Store& store) {
    using nlohmann::json;
    auto depth = store.CountByState();
    json accounts = json::array();
    for (const auto& account : status.Snapshot()) {
        json links = json::array();
        for (size_t i = 0; i < account.links.size(); ++i) {
            const LinkState& link = account.links[i];
            links.push_back(
                {{"link", i}, {"up", link.up}, {"since_ms", link.sinceMs}, {"problem", link.lastProblem}});
        }
        json byState = json::object();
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
    for (const ProblemRecord& problem : status.Problems())
        problems.push_back({{"at_ms", problem.atMs}, {"account", problem.account}, {"text", problem.text}});
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return json{{"now_ms", now},
                {"store_healthy", store.Healthy()},
                {"accounts", std::move(accounts)},
                {"problems", std::move(problems)},
                {"instances", json::parse(InstancesJson(store))}}
        .dump();
}

const std::string& StatusPageHtml() {
    static const std::string page = kStatusPageHtml;
    return page;
}

}  // namespace brenvik::relay
