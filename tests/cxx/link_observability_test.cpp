// What a Client and a LinkGroup tell the application about their links: link-state events and
// log lines for a refused and a dropped link, the counters, and their Prometheus text.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::kFast;

struct Recorder {
    std::mutex mutex;
    std::vector<LinkStateView> states;
    std::vector<std::pair<LogLevel, std::string>> lines;
    void Attach(Options& options) {
        options.onLinkState = [this](const LinkStateView& view) {
            std::lock_guard<std::mutex> hold(mutex);
            states.push_back(view);
            states.back().statusText = {};  // a view: its text is not kept
        };
        options.onLog = [this](LogLevel level, std::string_view line) {
            std::lock_guard<std::mutex> hold(mutex);
            lines.emplace_back(level, std::string(line));
        };
    }
    std::vector<LinkState> Kinds() {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<LinkState> kinds;
        for (const auto& s : states) kinds.push_back(s.state);
        return kinds;
    }
    bool Saw(LinkState state, size_t times = 1) {
        size_t n = 0;
        for (LinkState kind : Kinds()) n += kind == state;
        return n >= times;
    }
};

Options ObservedAccount(const test::FakeGateway& gateway) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "s3cret-value";
    return options;
}

TEST(LinkObservability, RefusedLoginCarriesTheStatusByteAsSent) {
    test::FakeGateway gateway;
    gateway.SetLoginStatus(200);
    Recorder recorder;
    Options options = ObservedAccount(gateway);
    recorder.Attach(options);
    Client client(options, &kFast);
    const StartOutcome outcome = client.Start();
    EXPECT_EQ(outcome.result, StartResult::Refused);
    EXPECT_EQ(outcome.status, 200);
    ASSERT_TRUE(test::WaitUntil([&] { return recorder.Saw(LinkState::Refused, 2); }));  // and the retry
    client.Close();
    std::lock_guard<std::mutex> hold(recorder.mutex);
    EXPECT_EQ(recorder.states[0].state, LinkState::Connecting);
    EXPECT_EQ(recorder.states[1].state, LinkState::Refused);
    EXPECT_EQ(recorder.states[1].status, 200);
    bool refusalLogged = false;
    for (const auto& [level, line] : recorder.lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        if (level == LogLevel::Error && line.find("Status 200") != std::string::npos) refusalLogged = true;
    }
    EXPECT_TRUE(refusalLogged);
}

TEST(LinkObservability, DroppedLinkIsLostWithItsReasonAndRebuilt) {
    test::FakeGateway gateway;
    Recorder recorder;
    Options options = ObservedAccount(gateway);
    recorder.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    EXPECT_TRUE(client.LinkUp());
    gateway.CloseConnection();
    ASSERT_TRUE(test::WaitUntil([&] { return recorder.Saw(LinkState::LoggedIn, 2); }));
    client.Close();
    const std::vector<LinkState> expected = {LinkState::Connecting, LinkState::LoggedIn,
                                             LinkState::Lost,       LinkState::ReconnectScheduled,
                                             LinkState::Connecting, LinkState::LoggedIn};
    std::lock_guard<std::mutex> hold(recorder.mutex);
    ASSERT_GE(recorder.states.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(recorder.states[i].state, expected[i]) << i;
    EXPECT_EQ(recorder.states[2].reason, LinkLoss::ClosedByGateway);
    // The link did no work before it was dropped: the next attempt is paced.
    EXPECT_GT(recorder.states[3].delay.count(), 0);
}

TEST(LinkObservability, CountersFollowTheTrafficAndReadAsPrometheusText) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 0);
    std::atomic<int> outcomes{0}, reports{0};
    Options options = ObservedAccount(gateway);
    options.onSubmitResult = [&](const SubmitResultView&) { ++outcomes; };
    options.onReport = [&](const ReportView&) { ++reports; };
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(group.SubmitText("13900000000", "hello"), SubmitError::None);
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.load() == 6; }));
    gateway.SetAnswerSubmits(true, 9);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(group.SubmitText("13900000000", "hello"), SubmitError::None);
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.load() == 9; }));
    test::DeliverFields report;
    report.registeredDelivery = 1;
    report.content = test::MakeReportContent(1000, "DELIVRD", "13900000000", 1);
    ASSERT_TRUE(gateway.Send(test::MakeDeliver(77, report)));
    ASSERT_TRUE(test::WaitUntil([&] { return reports.load() == 1; }));

    const Counters total = group.GetCounters();
    EXPECT_EQ(total.submitted, 9u);
    EXPECT_EQ(total.accepted, 6u);
    EXPECT_EQ(total.refused, 3u);
    EXPECT_EQ(total.refusedByResult, (std::vector<std::pair<uint32_t, uint64_t>>{{9, 3}}));
    EXPECT_EQ(total.reports, 1u);
    EXPECT_EQ(total.reportsByStat, (std::vector<std::pair<std::string, uint64_t>>{{"DELIVRD", 1}}));
    EXPECT_EQ(total.logins, 2u);
    EXPECT_EQ(total.linksUp, 2);
    EXPECT_EQ(total.responses, 9u);
    EXPECT_GT(total.responseMaxSeconds, 0.0);
    EXPECT_LE(total.responseMedianSeconds, total.responseMaxSeconds);

    const std::string text = group.Metrics("account=\"901234\"");
    for (const char* line :
         {"# TYPE brenvik_submitted_total counter\n", "brenvik_link_up{link=\"1\",account=\"901234\"} 1\n",
          "brenvik_reports_total{link=\"", "stat=\"DELIVRD\"} 1\n", "result=\"9\"}"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    group.Close();
}

TEST(LinkObservability, OptionsThatDoNotFitAreRefused) {
    test::FakeGateway gateway;
    Options options = ObservedAccount(gateway);
    options.maxPerSecond = -5;
    EXPECT_EQ(Client(options, &kFast).Start().result, StartResult::InvalidOptions);
    options.maxPerSecond = 100;
    for (int32_t burst : {0, -1, 1001}) {
        options.sendBurst = burst;
        EXPECT_EQ(Client(options, &kFast).Start().result, StartResult::InvalidOptions) << burst;
    }
    options.sendBurst = 1;
    options.maxPerSecond = 0;
    for (int links : {0, 65, 256}) {
        LinkGroup group(options, links, &kFast);
        EXPECT_EQ(group.Links(), 0);
        const std::vector<StartOutcome> started = group.Start();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].result, StartResult::InvalidOptions);
        EXPECT_EQ(group.SubmitText("13900000000", "hi"), SubmitError::NotStarted);
    }
    EXPECT_EQ(gateway.Connections(), 0);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// A 3.0 link that gets 2.0-shaped packets: the login answer is no login (said as the other
// version's), a 21-byte CMPP_SUBMIT_RESP is a protocol error that rebuilds the link, and the log
// says so.
TEST(LinkObservability, PacketsOfTheOtherVersionAreProtocolErrors) {
    test::FakeGateway gateway;
    gateway.SetLoginStatus(std::nullopt);
    std::atomic<int> logins{0};
    gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
        if (p.commandId != test::kConnect) return;
        if (logins++ == 0) {
            gateway.Send(test::MakeConnectResp(p.sequenceId, 0));  // 30 bytes: the 2.0 shape
            return;
        }
        test::Bytes answer = test::MakePacket(test::kConnectResp, p.sequenceId, test::Bytes(21, 0));
        gateway.Send(answer);  // 33 bytes, Status 0 in four bytes
    });
    Recorder recorder;
    Options options = ObservedAccount(gateway);
    options.version = CmppVersion::V30;
    recorder.Attach(options);
    Client client(options, &kFast);
    EXPECT_EQ(client.Start().result, StartResult::OtherVersion);  // 30 bytes: the 2.0 shape
    ASSERT_TRUE(test::WaitUntil([&] { return client.LinkUp(); }));
    const int connections = gateway.Connections();
    ASSERT_TRUE(gateway.Send(test::MakeSubmitResp(1, 1000, 0)));  // 21 bytes: the 2.0 shape
    ASSERT_TRUE(test::WaitUntil([&] { return gateway.Connections() > connections; }));
    client.Close();
    std::lock_guard<std::mutex> hold(recorder.mutex);
    bool logged = false;
    for (const auto& [level, line] : recorder.lines)
        logged = logged ||
                 (level == LogLevel::Warning && line.find("link lost: protocol error") != std::string::npos);
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// A gateway that stops answering link tests (a half-open connection) loses the link after
// unansweredLinkTests of them; the C interface's default of 0 never gives up.
TEST(LinkObservability, UnansweredLinkTestsRebuildTheLink) {
    test::FakeGateway gateway;  // answers logins, never a CMPP_ACTIVE_TEST
    Timing timing = test::FastTiming();
    timing.keepAliveIdleTicks = 5;  // a link test every 100 ms of idleness
    const detail::EngineTiming quick{timing};
    Recorder recorder;
    Options options = ObservedAccount(gateway);
    options.unansweredLinkTests = 2;
    recorder.Attach(options);
    Client client(options, &quick);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(test::WaitUntil([&] { return gateway.Connections() >= 2; }));
    client.Close();
    EXPECT_GE(gateway.CountOf(test::kActiveTest), 2u);
    std::lock_guard<std::mutex> hold(recorder.mutex);
    bool lost = false;
    for (const auto& state : recorder.states)
        lost = lost || (state.state == LinkState::Lost && state.reason == LinkLoss::LinkTestsUnanswered);
    EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// A login answered in the other version's shape, at start and on a reconnect: the Start result
// and the loss say so with the Status read in that shape, the log line names the version to try,
// and the link keeps trying at the back-off pace instead of waiting out the login time.
TEST(LinkObservability, LoginAnsweredInTheOtherVersionsShapeSaysWhichVersionToTry) {
    struct Case {
        const char* name;
        CmppVersion version;
        bool atStart;  // else the first login is accepted and the reconnect gets the other shape
        const char* says;
    } cases[] = {
        {"2.0 link, 33-byte answer at start", CmppVersion::V20, true,
         "the gateway answered in CMPP 3.0's shape: try --version 3.0 (Status 4)"},
        {"3.0 link, 30-byte answer at start", CmppVersion::V30, true,
         "the gateway answered in CMPP 2.0's shape: try --version 2.0 (Status 4)"},
        {"2.0 link, 33-byte answer on a reconnect", CmppVersion::V20, false,
         "the gateway answered in CMPP 3.0's shape: try --version 3.0 (Status 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeGateway gateway;
        gateway.SetLoginStatus(std::nullopt);
        std::atomic<int> logins{0};
        const bool v30 = c.version == CmppVersion::V30;
        gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
            if (p.commandId != test::kConnect) return;
            const bool otherShape = c.atStart || logins++ > 0;
            // The own version's shape when accepted; else the other one's, refusing with Status 4.
            const bool answer30 = otherShape ? !v30 : v30;
            const uint8_t status = otherShape ? 4 : 0;
            if (!answer30) {
                gateway.Send(test::MakeConnectResp(p.sequenceId, status));
                return;
            }
            test::Bytes body = {0, 0, 0, status};
            body.resize(21, 0);
            body[20] = 0x30;
            gateway.Send(test::MakePacket(test::kConnectResp, p.sequenceId, body));
        });
        Recorder recorder;
        Options options = ObservedAccount(gateway);
        options.version = c.version;
        recorder.Attach(options);
        detail::EngineTiming timing{test::FastTiming()};
        timing.timing.loginAnswerMs = 20000;  // a wait for more bytes would show as a hang
        Client client(options, &timing);
        const StartOutcome outcome = client.Start();
        if (c.atStart) {
            EXPECT_EQ(outcome.result, StartResult::OtherVersion);
            EXPECT_EQ(outcome.status, 4);
        } else {
            ASSERT_EQ(outcome.result, StartResult::Accepted);
            gateway.CloseConnection();
        }
        // Tried again, and said again.
        ASSERT_TRUE(test::WaitUntil([&] {
            std::lock_guard<std::mutex> hold(recorder.mutex);
            int losses = 0;
            for (const LinkStateView& view : recorder.states) losses += view.reason == LinkLoss::OtherVersion;
            return losses >= 2;
        }));
        EXPECT_FALSE(client.LinkUp());
        client.Close();
        std::lock_guard<std::mutex> hold(recorder.mutex);
        bool lost = false;
        for (const LinkStateView& view : recorder.states) {
            if (view.reason != LinkLoss::OtherVersion) continue;
            EXPECT_EQ(view.state, LinkState::Lost);
            EXPECT_EQ(view.status, 4);
            lost = true;
        }
        EXPECT_TRUE(lost);
        bool logged = false;
        for (const auto& [level, line] : recorder.lines)
            logged = logged || (level == LogLevel::Error && line.find(c.says) != std::string::npos);
        EXPECT_TRUE(logged);
    }
}

}  // namespace
}  // namespace brenvik
