// LinkGroup's placement: messages go round the links, pass over a link that is down, never
// overfill a link's window, and every message submitted from many threads into many links gets
// its one outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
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

Options GroupOptions(const test::FakeGateway& gateway, int32_t window) {
    Options options;
    options.port = gateway.port();
    options.account = "901234";
    options.secret = "secret";
    options.window = window;
    options.responseTimeout = std::chrono::seconds(30);
    return options;
}

// SUBMITs of each connection; the links log in one after another, so connection i is link i.
std::map<int, size_t> PerConnection(test::FakeGateway& gateway) {
    std::map<int, size_t> counts;
    for (const test::ReceivedPacket& packet : gateway.PacketsOf(test::kSubmit)) ++counts[packet.connection];
    return counts;
}

// A gateway that never answers: each message keeps its window place. The messages go round the
// open links one by one, the closed link gets none, and once every open window is full the next
// message finds no place.
TEST(LinkGroupPlacement, GoesRoundTheOpenLinksWithinTheirWindows) {
    for (const bool held : {false, true}) {
        test::FakeGateway gateway;
        constexpr int kLinks = 5, kWindow = 3;
        Options options = GroupOptions(gateway, kWindow);
        std::atomic<int> outcomes{0};
        if (held) options.onSubmitResult = [&](const SubmitResultView&) { ++outcomes; };
        LinkGroup group(options, kLinks, &kFast);
        for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
        group.Link(2).Close();
        // Round the four open links, one message each, while every one has room.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(group.SubmitText("13900000000", "round"), SubmitError::None);
        ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 4));
        for (const auto& [connection, count] : PerConnection(gateway)) EXPECT_EQ(count, 1u) << connection;
        for (int i = 4; i < 4 * kWindow; ++i)
            ASSERT_EQ(group.SubmitText("13900000000", "fill"), SubmitError::None) << held << " " << i;
        ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, 4 * kWindow));
        EXPECT_EQ(group.SubmitText("13900000000", "no room"), SubmitError::WindowFull) << held;
        const std::map<int, size_t> counts = PerConnection(gateway);
        EXPECT_EQ(counts.count(2), 0u) << held;
        for (int link : {0, 1, 3, 4})
            EXPECT_EQ(counts.count(link) ? counts.at(link) : 0, size_t{kWindow}) << held;
        group.Close();
        if (held) {
            EXPECT_EQ(outcomes.load(), 4 * kWindow);
        }
    }
}

// Many threads into a group of many links, some of them closed under the traffic: every
// accepted submission has exactly one outcome, and the open links all carried messages.
void ManyThreadsRound(int round) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    constexpr int kLinks = 24, kThreads = 8, kPerThread = 300;
    Options options = GroupOptions(gateway, 4);
    std::mutex mutex;
    std::map<int64_t, int> outcomes;  // userRef -> how many
    options.onSubmitResult = [&](const SubmitResultView& view) {
        std::lock_guard<std::mutex> hold(mutex);
        ++outcomes[view.userRef];
    };
    LinkGroup group(options, kLinks, &kFast);
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            static const uint8_t kContent[] = "placed";
            for (int i = 0; i < kPerThread; ++i) {
                Message message;
                message.to = "13900000000";
                message.content = std::span<const uint8_t>(kContent, sizeof kContent - 1);
                message.userRef = t * kPerThread + i;
                const SubmitError error = group.Submit(message);
                ASSERT_TRUE(error == SubmitError::None || error == SubmitError::WindowFull ||
                            error == SubmitError::Busy)
                    << SubmitErrorText(error);
                if (error == SubmitError::None) ++accepted;
                if (t == 0 && i == kPerThread * (round + 1) / 5)
                    group.Link(kLinks - 1).Close();  // one link goes away
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return outcomes.size() == static_cast<size_t>(accepted.load());
        },
        30000));
    group.Close();
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(outcomes.size(), static_cast<size_t>(accepted.load()));
    for (const auto& [userRef, count] : outcomes) ASSERT_EQ(count, 1) << userRef << " round " << round;
    EXPECT_GT(accepted.load(), kThreads * kPerThread / 2);
    const std::map<int, size_t> counts = PerConnection(gateway);
    for (int link = 0; link < kLinks - 1; ++link)
        EXPECT_GT(counts.count(link) ? counts.at(link) : 0, 0u) << link;
}

TEST(LinkGroupPlacement, ManyThreadsIntoManyLinksEachGetOneOutcome) {
    for (int round = 0; round < 4; ++round) ManyThreadsRound(round);
}

}  // namespace
}  // namespace brenvik
