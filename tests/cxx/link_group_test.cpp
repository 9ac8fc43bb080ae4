// LinkGroup: messages spread over the links, and every message's one outcome kept while a link
// is cut again and again.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "platform/socket.h"
#include "support/client_peer.h"
#include "support/cxx_links.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::kFast;

TEST(LinkGroup, EveryMessageHasOneOutcomeWhileALinkIsCut) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    std::mutex mutex;
    std::map<int64_t, int> outcomes;  // userRef -> how many outcomes
    Options options = test::GatewayOptions(gateway);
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

namespace brenvik {
namespace {

// Sends of CMPP_SUBMIT fail on the first socket that carries one: that link gives its message up
// unsent, and the group places it on the other link.
std::atomic<platform::SocketHandle> doomed{platform::kInvalidSocket};
long FailFirstLinkSubmits(platform::SocketHandle socket, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length >= 12 && test::ReadBe32(bytes + 4) == test::kSubmit) {
        platform::SocketHandle none = platform::kInvalidSocket;
        doomed.compare_exchange_strong(none, socket);
        if (doomed.load() == socket) return platform::kSocketError;
    }
    return platform::SocketSendDirect(socket, data, length);
}

TEST(LinkGroup, MessageALinkCouldNotSendGoesOnAnother) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    std::mutex mutex;
    std::vector<std::pair<int64_t, int32_t>> outcomes;
    Options options = test::GatewayOptions(gateway);
    options.maxRetries = 0;  // the first failed send gives the message up
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        outcomes.emplace_back(view.userRef, view.error);
    };
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    doomed = platform::kInvalidSocket;
    platform::SetSendOverrideForTesting(&FailFirstLinkSubmits);
    const uint8_t content[] = {'h', 'i'};
    Message message;
    message.to = "13900000000";
    message.content = content;
    message.userRef = 42;
    ASSERT_EQ(group.Submit(message), SubmitError::None);
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard<std::mutex> hold(mutex);
        return !outcomes.empty();
    }));
    ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 1));
    group.Close();
    platform::SetSendOverrideForTesting(nullptr);
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(outcomes, (std::vector<std::pair<int64_t, int32_t>>{{42, 0}}));
    EXPECT_EQ(gateway.CountOf(test::kSubmit), 1u);
    EXPECT_NE(doomed.load(), platform::kInvalidSocket);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// A handset puts parts together by their reference: texts to it over different links must not
// share one.
TEST(LinkGroup, LongTextsOnDifferentLinksCarryDifferentReferences) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    std::atomic<int> outcomes{0};
    Options options = test::GatewayOptions(gateway);
    options.window = 2;
    options.onSubmitResult = [&](const SubmitResultView&) { ++outcomes; };
    LinkGroup group(options, 2, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(group.SubmitText("13900000000", std::string(200, 'x')), SubmitError::None);
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.load() == 4; }));
    std::set<uint8_t> references;
    std::set<int> connections;
    for (const auto& packet : gateway.PacketsOf(test::kSubmit)) {
        references.insert(packet.bytes[151 + 3]);
        connections.insert(packet.connection);
    }
    EXPECT_EQ(references.size(), 4u);
    EXPECT_EQ(connections.size(), 2u);
}

}  // namespace
}  // namespace brenvik
