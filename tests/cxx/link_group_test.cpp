// LinkGroup: messages spread over the links, and every message's one outcome kept while a link
// is cut again and again.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "support/client_peer.h"
#include "support/fake_gateway.h"
#include "support/wait.h"

namespace brenvik {
namespace {

const detail::EngineTiming kFast{test::FastTiming()};

TEST(LinkGroup, EveryMessageHasOneOutcomeWhileALinkIsCut) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    std::mutex mutex;
    std::map<int64_t, int> outcomes;  // userRef -> how many outcomes
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    options.window = 4;
    options.responseTimeout = std::chrono::seconds(1);
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        ++outcomes[view.userRef];
    };
    LinkGroup group(options, 3, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);

    std::set<int64_t> stored;
    for (int64_t i = 0; i < 400; ++i) {
        // The newest link drops, again and again, in the middle of the traffic.
        if (i % 40 == 20) gateway.ResetConnection();
        Message message;
        message.to = "13900000000";
        message.userRef = i;
        if (group.Submit(message) == SubmitError::None) stored.insert(i);
    }
    EXPECT_GT(stored.size(), 0u);

    const auto countOutcomes = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return outcomes.size();
    };
    ASSERT_TRUE(test::WaitUntil([&] { return countOutcomes() >= stored.size(); }, 20000));
    group.Close();
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(outcomes.size(), stored.size());
    for (const auto& [ref, count] : outcomes) {
        EXPECT_TRUE(stored.count(ref)) << ref;
        EXPECT_EQ(count, 1) << ref;
    }
    // More than one link carried messages.
    std::set<int> connections;
    for (const auto& packet : gateway.PacketsOf(test::kSubmit)) connections.insert(packet.connection);
    EXPECT_GT(connections.size(), 1u);
}

}  // namespace
}  // namespace brenvik
