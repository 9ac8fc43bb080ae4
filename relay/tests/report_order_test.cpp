// A long text's parts are answered one by one and the gateway may report the first before the
// last is answered: every report still finds its message, however they interleave.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

TEST(RelayReportOrder, ReportsOfALongTextBeforeItsLastPartIsAnsweredAllMatch) {
    // Reports at once; answers a little late, so a part's report can even beat its own answer.
    Sim sim({"--report-delay", "0", "--latency", "5"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.links = 2;
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    constexpr int kRounds = 3, kTexts = 100;
    const std::string text(134 * 2 + 20, 'a');  // three parts
    for (int round = 0; round < kRounds; ++round) {
        json batch = json::array();
        for (int i = 0; i < kTexts; ++i)
            batch.push_back({{"id", "t" + std::to_string(round) + "-" + std::to_string(i)},
                             {"to", {"139" + std::to_string(i)}},
                             {"text", text},
                             {"report", true}});
        ASSERT_EQ(Post(*client, batch).status, 202);
    }
    std::map<std::string, long> counts;
    EXPECT_TRUE(WaitFor(
        [&] {
            counts = StateCounts(*client);
            return counts["delivered"] == kRounds * kTexts;
        },
        60000))
        << counts["accepted"] << " accepted, " << counts["delivered"] << " delivered";
    long unmatched = 0, reports = 0;
    std::string cursor;
    for (;;) {
        json page = Get(*client, "/v1/events?limit=1000&after=" + cursor).body;
        if (!page.is_object() || page["events"].empty()) break;
        for (const json& event : page["events"]) {
            unmatched += event.value("type", "") == "report_unmatched";
            reports += event.value("type", "") == "report";
        }
        cursor = page["cursor"];
    }
    EXPECT_EQ(unmatched, 0);
    EXPECT_EQ(reports, kRounds * kTexts);
    EXPECT_EQ(sim.Total("reports"), 3 * kRounds * kTexts);
}

}  // namespace
}  // namespace brenvik::relay::test
