// A gateway's Result beside the library's own codes in the C++ interface: each outcome carries
// the Result as sent, a LinkGroup never takes an answered message for one left unsent, and the
// counters file refusals by the whole Result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

Options Account(const test::FakeGateway& gateway) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    options.window = 4;
    return options;
}

struct GroupOutcomes {
    std::mutex mutex;
    std::vector<PartOutcome> parts;
    std::vector<int32_t> errors;
    void Attach(Options& options) {
        options.onSubmitResult = [this](const SubmitResultView& view) {
            std::lock_guard<std::mutex> hold(mutex);
            errors.push_back(view.error);
            for (const PartOutcome& part : view.parts) parts.push_back(part);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(mutex);
        return errors.size();
    }
};

// A 3.0 gateway refuses with Results that would read as 5002 ("not sent") and as a byte's
// overflow: the group hands each outcome on once, from the one link that sent it.
TEST(GatewayResult, ThreeZeroResultsAboveAByteAreAnswersNeverCodesOfTheLibrary) {
    test::FakeGateway gateway;
    gateway.SetLoginStatus(std::nullopt);
    const uint32_t kResults[] = {5002, 256, 5002};
    std::atomic<int> answered{0};
    gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
        if (p.commandId == test::kConnect)
            gateway.SendTo(p.connection, test::MakeConnectResp30(p.sequenceId, 0));
        if (p.commandId == test::kSubmit)
            gateway.SendTo(p.connection, test::MakeSubmitResp30(p.sequenceId, 50 + answered.load(),
                                                                kResults[answered++ % 3]));
    });
    Options options = Account(gateway);
    options.version = CmppVersion::V30;
    GroupOutcomes outcomes;
    outcomes.Attach(options);
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    for (int64_t i = 0; i < 3; ++i) {
        Message message;
        message.to = "13900000000";
        message.userRef = i;
        ASSERT_EQ(group.Submit(message), SubmitError::None);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.Count() == 3; }));
    const Counters counters = group.GetCounters();
    const std::string metrics = group.Metrics();
    group.Close();

    EXPECT_EQ(gateway.CountOf(test::kSubmit), 3u);  // none placed again
    std::vector<uint32_t> seen;
    for (const PartOutcome& part : outcomes.parts) {
        EXPECT_EQ(part.error, ERR_GATEWAY_RESULT);
        ASSERT_TRUE(part.gatewayResult.has_value());
        seen.push_back(*part.gatewayResult);
        EXPECT_NE(part.msgId, 0u);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{256, 5002, 5002}));
    EXPECT_EQ(outcomes.errors, (std::vector<int32_t>(3, ERR_GATEWAY_RESULT)));

    EXPECT_EQ(counters.accepted, 0u);
    EXPECT_EQ(counters.refused, 3u);
    EXPECT_EQ(counters.refusedByResult, (std::vector<std::pair<uint32_t, uint64_t>>{{256, 1}, {5002, 2}}));
    // One series per link, whichever links the group placed the three on.
    const auto refused = [&](const std::string& result) {
        const std::string key = "result=\"" + result + "\"} ";
        uint64_t sum = 0;
        for (size_t at = metrics.find(key); at != std::string::npos; at = metrics.find(key, at + 1))
            sum += std::stoull(metrics.substr(at + key.size()));
        return sum;
    };
    EXPECT_EQ(refused("5002"), 2u) << metrics;
    EXPECT_EQ(refused("256"), 1u) << metrics;
    EXPECT_EQ(metrics.find("result=\"-"), std::string::npos) << metrics;
}

// On 2.0 the error stays the Result byte as a signed number; the Result itself and the counters
// keep the byte as sent. A part never answered has no Result.
TEST(GatewayResult, TwoZeroResultByteIsKeptAsSentBesideItsSignedError) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true, 0x85);
    Options options = Account(gateway);
    GroupOutcomes outcomes;
    outcomes.Attach(options);
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    Message message;
    message.to = "13900000000";
    ASSERT_EQ(client.Submit(message), SubmitError::None);
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.Count() == 1; }));
    const Counters counters = client.GetCounters();

    gateway.SetAnswerSubmits(false);
    ASSERT_EQ(client.Submit(message), SubmitError::None);
    ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 2));
    client.Close();  // the unanswered one: 5003, with no Result
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.Count() == 2; }));

    std::lock_guard<std::mutex> hold(outcomes.mutex);
    EXPECT_EQ(outcomes.parts[0].error, -123);
    EXPECT_EQ(outcomes.parts[0].gatewayResult, std::optional<uint32_t>(0x85));
    EXPECT_EQ(outcomes.parts[1].error, ERR_RESPONSE_TIMEOUT);
    EXPECT_FALSE(outcomes.parts[1].gatewayResult.has_value());
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(counters.refusedByResult, (std::vector<std::pair<uint32_t, uint64_t>>{{133, 1}}));
}

}  // namespace
}  // namespace brenvik
