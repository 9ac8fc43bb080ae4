// LinkGroup under the interleavings that once stopped it or lost an outcome: callbacks that
// resubmit through the group, Close while messages are being placed again, and a link whose
// login was refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brenvik/client.hpp"
#include "cxx/engine_timing.h"
#include "platform/socket.h"
#include "support/client_peer.h"
#include "support/cxx_links.h"
#include "support/fake_gateway.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik {
namespace {

using test::ShortMessage;

// Every time-out is submitted again through the group from inside the result callback, which
// runs on one link's thread while the other link's thread does the same.
TEST(LinkGroupRaces, CallbacksResubmittingThroughTheGroupNeverStopIt) {
    test::FakeGateway gateway;  // logs in, never answers a submission
    const detail::EngineTiming timing{test::ManualClockTiming()};
    std::atomic<int> accepted{0}, outcomes{0};
    LinkGroup* groupPointer = nullptr;
    Options options = test::GatewayOptions(gateway);
    options.window = 8;
    options.responseTimeout = std::chrono::seconds(1);
    options.onSubmitResult = [&](const SubmitResultView& view) {
        ++outcomes;
        // An application's own work per outcome: long enough for the two links' sweeps to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (view.error == ERR_RESPONSE_TIMEOUT && groupPointer->Submit(ShortMessage(view.userRef)) == SubmitError::None)
            ++accepted;
    };
    LinkGroup group(options, 2, &timing);
    groupPointer = &group;
    for (const StartOutcome& outcome : group.Start()) ASSERT_EQ(outcome.result, StartResult::Accepted);
    for (int i = 0; i < 16; ++i)
        if (group.Submit(ShortMessage(i)) == SubmitError::None) ++accepted;
    ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, static_cast<size_t>(accepted.load())));
    for (int round = 0; round < 30 && accepted.load() > outcomes.load(); ++round) {
        const int before = outcomes.load();
        const int inFlight = accepted.load() - before;
        // The time-out counts from the write: the resubmissions are on the wire before the clock moves.
        ASSERT_TRUE(gateway.WaitForCount(test::kSubmit, static_cast<size_t>(accepted.load())));
        // A write the gateway already has may still be settling when the clock moves, and so
        // count from the time after it: such a submission times out at the next move.
        bool reached = false;
        for (int move = 0; move < 10 && !reached; ++move) {
            test::ManualClock::Advance(2);
            reached = test::WaitUntil([&] { return outcomes.load() >= before + inFlight; }, 500);
        }
        ASSERT_TRUE(reached) << "round " << round << ": outcomes stopped at " << outcomes.load();
    }
    group.Close();
    EXPECT_EQ(outcomes.load(), accepted.load());
}

// Every send of a submission fails, so each message is given up and placed on the other link,
// while the group closes under the submitting threads.
TEST(LinkGroupRaces, MessagesPlacedAgainWhileTheGroupClosesEachGetOneOutcome) {
    test::FakeGateway gateway;
    const detail::EngineTiming timing{test::FastTiming()};
    test::ScopedSendOverride failing(test::SendMode::FailSubmits);
    for (int round = 0; round < 8; ++round) {
        std::atomic<int> accepted{0}, outcomes{0};
        Options options = test::GatewayOptions(gateway);
        options.window = 4;
        options.maxRetries = 0;
        std::unique_ptr<LinkGroup> group;
        options.onSubmitResult = [&](const SubmitResultView&) {
            ++outcomes;
            group->Close();  // from a callback (a link's thread or the group's own): returns at once
        };
        group = std::make_unique<LinkGroup>(options, 3, &timing);
        group->Start();
        std::atomic<bool> stop{false};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int64_t i = 0; !stop.load(); ++i) {
                    if (group->Submit(ShortMessage(t * 1000000 + i)) == SubmitError::None) ++accepted;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * round));
        group->Close();
        stop = true;
        for (auto& t : submitters) t.join();
        group.reset();
        ASSERT_EQ(outcomes.load(), accepted.load()) << "round " << round;
    }
}

// Every send of a submission fails, so links keep dropping and a message given up by one often
// finds the other down too: the group hands on its outcome itself while other threads submit
// and reuse the group's entries. Each outcome's destination is still its own message's.
TEST(LinkGroupRaces, GivenUpOutcomesKeepTheirDestinationWhileOthersSubmit) {
    test::FakeGateway gateway;
    const detail::EngineTiming timing{test::FastTiming()};
    test::ScopedSendOverride failing(test::SendMode::FailSubmits);
    const auto destOf = [](int64_t userRef) {
        const std::string digits = std::to_string(userRef);
        return "13" + std::string(9 - digits.size(), '0') + digits;
    };
    for (int round = 0; round < 6; ++round) {
        std::atomic<int> accepted{0}, outcomes{0}, wrong{0};
        Options options = test::GatewayOptions(gateway);
        options.window = 4;
        options.maxRetries = 0;
        options.onSubmitResult = [&](const SubmitResultView& view) {
            // The application's own work before it reads the outcome.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (view.destTerminalId != destOf(view.userRef)) ++wrong;
            ++outcomes;
        };
        LinkGroup group(options, 2, &timing);
        group.Start();
        std::atomic<bool> stop{false};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int64_t i = 0; !stop.load(); ++i) {
                    const int64_t userRef = t * 10000000 + i;
                    const std::string to = destOf(userRef);
                    Message message = ShortMessage(userRef);
                    message.to = to;
                    if (group.Submit(message) == SubmitError::None) ++accepted;
                }
            });
        }
        ASSERT_TRUE(test::WaitUntil([&] { return outcomes.load() >= 200; }, 20000)) << "round " << round;
        stop = true;
        for (auto& t : submitters) t.join();
        group.Close();
        EXPECT_EQ(wrong.load(), 0) << "round " << round << ", of " << outcomes.load();
        ASSERT_EQ(outcomes.load(), accepted.load()) << "round " << round;
    }
}

// A gateway that allows one link: the refused link takes no messages and does not count as up.
TEST(LinkGroupRaces, LinkWhoseLoginWasRefusedTakesNoMessages) {
    test::FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    gateway.SetLoginStatus(std::nullopt);
    gateway.SetOnPacket([&](const test::ReceivedPacket& p) {
        if (p.commandId == test::kConnect)
            gateway.Send(test::MakeConnectResp(p.sequenceId, p.connection == 0 ? 0 : 5));
    });
    std::atomic<int> outcomes{0};
    Options options = test::GatewayOptions(gateway);
    options.onSubmitResult = [&](const SubmitResultView& view) {
        EXPECT_EQ(view.error, 0);
        ++outcomes;
    };
    const detail::EngineTiming timing{test::FastTiming()};
    LinkGroup group(options, 2, &timing);
    const std::vector<StartOutcome> started = group.Start();
    ASSERT_EQ(started[0].result, StartResult::Accepted);
    ASSERT_EQ(started[1].result, StartResult::Refused);
    EXPECT_TRUE(group.Link(0).LinkUp());
    EXPECT_FALSE(group.Link(1).LinkUp());
    for (int i = 0; i < 100; ++i) {
        TextOptions text;
        text.userRef = i;
        ASSERT_EQ(group.SubmitText("13900000000", "hello", text), SubmitError::None);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return outcomes.load() == 100; }));
    for (const auto& packet : gateway.PacketsOf(test::kSubmit)) EXPECT_EQ(packet.connection, 0);
    group.Close();
}

}  // namespace
}  // namespace brenvik
