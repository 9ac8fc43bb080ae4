// The links on the shared event loops: callbacks on a loop's thread submit to any link of it
// (their own included) without a deadlock and every accepted submission still gets one outcome,
// a Start from such a callback does not wait for its own loop, a lost link reads as down before
// its next connection is made, submissions from other threads keep each thread's order whichever
// way they reach the link, and the loops' threads end with the last link.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"
#include "platform/socket.h"
#include "support/client_peer.h"
#include "support/cxx_links.h"
#include "support/fake_gateway.h"
#include "support/fast_client_timing.h"
#include "support/packets.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::kFast;
using test::ShortMessage;

Options LinkOptions(const test::FakeGateway& gateway) {
    Options options = test::GatewayOptions(gateway);
    options.window = 4;
    options.responseTimeout = std::chrono::seconds(30);
    return options;
}

// Each outcome submits twice from the loop's thread: to its own link and to the next one, both
// on the same loop. Meanwhile the test's thread keeps the chain fed and finally closes the links
// one by one under the traffic.
TEST(LoopDriver, CallbacksSubmitToTheLinksOfTheirLoopAndEachAcceptedGetsOneOutcome) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    constexpr int kLinks = 4;
    constexpr int kTarget = 3000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> accepted{0}, outcomes{0};
        std::vector<std::unique_ptr<Client>> links(kLinks);
        std::atomic<bool> ready{false};
        for (int i = 0; i < kLinks; ++i) {
            Options options = LinkOptions(gateway);
            options.onSubmitResult = [&, i](const SubmitResultView& view) {
                ++outcomes;
                if (!ready.load() || accepted.load() >= kTarget) return;
                for (int to : {i, (i + 1) % kLinks})
                    if (links[static_cast<size_t>(to)]->Submit(ShortMessage(view.userRef + 1)) ==
                        SubmitError::None)
                        ++accepted;
            };
            links[static_cast<size_t>(i)] = std::make_unique<Client>(options, &kFast);
        }
        for (auto& link : links) ASSERT_EQ(link->Start().result, StartResult::Accepted);
        ready = true;
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                for (auto& link : links)
                    if (link->Submit(ShortMessage(0)) == SubmitError::None) ++accepted;
                return accepted.load() >= kTarget;
            },
            30000))
            << accepted.load() << " accepted";
        for (auto& link : links) link->Close();
        EXPECT_EQ(outcomes.load(), accepted.load());
    }
}

// Three threads submit to one link while it reads answers: one as fast as the window lets it,
// one waiting for each outcome before the next (so it mostly finds the loop waiting and writes
// on its own thread), one in between. Each thread's messages reach the gateway in the order it
// submitted them, and a Close under the traffic leaves one outcome per accepted submission.
TEST(LoopDriver, SubmissionsFromOtherThreadsKeepEachThreadsOrderAndEachGetsOneOutcome) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    constexpr int kThreads = 3;
    constexpr int kEach = 400;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::array<std::atomic<int>, kThreads> accepted{}, outcomes{};
        Options options = LinkOptions(gateway);
        options.window = 16;
        options.onSubmitResult = [&](const SubmitResultView& view) {
            outcomes[static_cast<size_t>(view.userRef / kEach)].fetch_add(1);
        };
        Client client(options, &kFast);
        ASSERT_EQ(client.Start().result, StartResult::Accepted);
        std::vector<std::thread> submitters;
        for (int t = 0; t < kThreads; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    char text[9];
                    std::snprintf(text, sizeof text, "%d%07d", t, i);
                    Message message = ShortMessage(int64_t{t} * kEach + i);
                    message.content = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), 8);
                    SubmitError error;
                    while ((error = client.Submit(message)) == SubmitError::WindowFull)
                        std::this_thread::yield();
                    if (error != SubmitError::None) {
                        // Closed; anything else is a fault the counts below show.
                        if (error != SubmitError::NotStarted)
                            std::printf("thread %d stopped at %d: %s\n", t, i, SubmitErrorText(error));
                        return;
                    }
                    const int mine = accepted[static_cast<size_t>(t)].fetch_add(1) + 1;
                    const auto& done = outcomes[static_cast<size_t>(t)];
                    if (t == 1 || (t == 2 && i % 8 == 0))
                        test::WaitUntil([&] { return done.load() >= mine; }, 5000);
                }
            });
        }
        // Closed once most of it went, with the rest still being submitted.
        EXPECT_TRUE(test::WaitUntil([&] { return accepted[1].load() >= kEach * 2 / 3; }, 30000))
            << "accepted " << accepted[0].load() << ", " << accepted[1].load() << ", " << accepted[2].load()
            << "; outcomes " << outcomes[0].load() << ", " << outcomes[1].load() << ", "
            << outcomes[2].load();
        client.Close();
        for (std::thread& submitter : submitters) submitter.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(outcomes[static_cast<size_t>(t)].load(), accepted[static_cast<size_t>(t)].load()) << t;

        std::array<int, kThreads> last;
        last.fill(-1);
        for (const test::ReceivedPacket& packet : gateway.PacketsOf(test::kSubmit)) {
            if (packet.connection != round) continue;
            // The content (8 characters) ends the packet, before its 8 reserved bytes.
            ASSERT_GE(packet.bytes.size(), 16u);
            const std::string text(packet.bytes.end() - 16, packet.bytes.end() - 8);
            const int t = text[0] - '0';
            ASSERT_TRUE(t >= 0 && t < kThreads) << text;
            const int i = std::stoi(text.substr(1));
            EXPECT_GT(i, last[static_cast<size_t>(t)]) << "thread " << t << " out of order";
            last[static_cast<size_t>(t)] = i;
        }
    }
}

// A Start inside a callback on the loop its link is given cannot wait for the login (only that
// loop brings it): it says TimedOut at once, and the link logs in once the callback returns.
TEST(LoopDriver, StartFromACallbackOnTheLoopLogsInAfterItReturns) {
    test::FakeGateway gateway;
    const Options options = LinkOptions(gateway);
    Client second(options, &kFast);
    std::atomic<int> result{-1};
    Options first = options;
    first.onLinkState = [&](const LinkStateView& view) {
        if (view.state == LinkState::LoggedIn && result.load() < 0)
            result = static_cast<int>(second.Start().result);
    };
    Client client(first, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    ASSERT_TRUE(test::WaitUntil([&] { return result.load() >= 0; }, 15000));
    EXPECT_EQ(result.load(), static_cast<int>(StartResult::TimedOut));
    EXPECT_TRUE(test::WaitUntil([&] { return second.LinkUp(); }));
    second.Close();
    client.Close();
}

// Holds the next connecting thread right after its connect has begun, until released (or 5 s):
// the window in which the gateway can accept while the loop is still in that turn.
class HeldConnect {
public:
    HeldConnect() {
        held_ = released_ = false;
        armed_ = true;
        platform::SetConnectHookForTesting(&Hold);
    }
    ~HeldConnect() {
        Release();
        platform::SetConnectHookForTesting(nullptr);
    }
    HeldConnect(const HeldConnect&) = delete;
    HeldConnect& operator=(const HeldConnect&) = delete;
    static bool Held() { return held_.load(); }
    static void Release() { released_ = true; }

private:
    static void Hold(platform::ConnectStart) {
        if (!armed_.exchange(false)) return;
        held_ = true;
        test::WaitUntil([] { return released_.load(); });
    }
    static inline std::atomic<bool> armed_{false}, held_{false}, released_{false};
};

// Once the gateway has accepted the next connection a caller may act on what it reads of the
// link (send it deliveries, say, as the gateway in a test does): by then the link must read as
// down, its old connection's unanswered deliveries void, until the new login is answered.
TEST(LoopDriver, ALostLinkReadsAsDownBeforeItsNextConnectionIsMade) {
    test::FakeGateway gateway;
    Options options = LinkOptions(gateway);
    options.acknowledgeDeliveries = Options::Acknowledgement::Manual;
    std::atomic<int> handed{0};
    options.onDeliver = [&](const DeliverView&) { ++handed; };
    Client client(options, &kFast);
    ASSERT_EQ(client.Start().result, StartResult::Accepted);
    test::DeliverFields fields;
    fields.content = {'h', 'i'};
    ASSERT_TRUE(gateway.Send(test::MakeDeliver(1, fields)));
    // A link test answered proves the link: the next connection is made at once, in the turn
    // that finds this one lost.
    ASSERT_TRUE(gateway.Send(test::MakeActiveTest(2)));
    ASSERT_TRUE(gateway.WaitForCount(test::kActiveTestResp, 1));
    ASSERT_TRUE(test::WaitUntil([&] { return client.UnacknowledgedDeliveries() == 1; }));

    const HeldConnect hold;
    gateway.ResetConnection();
    ASSERT_TRUE(test::WaitUntil([] { return HeldConnect::Held(); }));
    ASSERT_TRUE(gateway.WaitForConnections(2));
    EXPECT_FALSE(client.LinkUp());
    EXPECT_EQ(client.UnacknowledgedDeliveries(), 0);
    HeldConnect::Release();

    ASSERT_TRUE(test::WaitUntil([&] { return client.LinkUp(); }));
    ASSERT_TRUE(gateway.SendTo(1, test::MakeDeliver(3, fields)));
    EXPECT_TRUE(test::WaitUntil([&] { return handed.load() == 2; }));
}

size_t ThreadsOfThisProcess() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(LoopDriver, LoopThreadsEndWithTheLastLink) {
    if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc here";
    test::FakeGateway gateway;
    const size_t before = ThreadsOfThisProcess();
    // The gateway's own threads are there already; a /proc that lists one (Wine's) lists no threads.
    if (before <= 1) GTEST_SKIP() << "/proc does not list this process's threads";
    for (int round = 0; round < 2; ++round) {
        Options options = LinkOptions(gateway);
        options.loopThreads = 3;
        std::vector<std::unique_ptr<Client>> links;
        for (int i = 0; i < 5; ++i) {
            links.push_back(std::make_unique<Client>(options, &kFast));
            ASSERT_EQ(links.back()->Start().result, StartResult::Accepted);
        }
        // Three loops serve the five links, whatever the number of links.
        EXPECT_EQ(ThreadsOfThisProcess(), before + 3);
        links[0]->Close();
        links[1].reset();
        EXPECT_EQ(ThreadsOfThisProcess(), before + 3);
        links.clear();
        EXPECT_TRUE(test::WaitUntil([&] { return ThreadsOfThisProcess() == before; }))
            << ThreadsOfThisProcess() << " threads, " << before << " before";
    }
}

}  // namespace
}  // namespace brenvik
