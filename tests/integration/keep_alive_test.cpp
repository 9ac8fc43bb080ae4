// The keep-alive thread: a CMPP_ACTIVE_TEST after a run of quiet ticks, ticks with a message
// waiting to be sent that pause the count without restarting it, and a prompt end at close.
//
// The ticks are real time, so the checks reason from two facts only: a tick never lasts less
// than its length, and the gateway records an arrival after the send. Lower bounds follow
// exactly; an upper bound is used only where the faulty behaviour would need many more ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/client_peer.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

Timing TickTiming(int tickMs, int idleTicks) {
    Timing timing = FastTiming();
    timing.keepAliveTickMs = tickMs;
    timing.keepAliveIdleTicks = idleTicks;
    return timing;
}

void BRENVIK_CALL Ignore(void*, const void*) {}

TEST(KeepAlive, QuietLinkGetsALinkTestAfterEverySixtyTicks) {
    FakeGateway gateway;
    constexpr int kTick = 25;
    constexpr int64_t kCycle = 60 * kTick;
    CmppClient client(TickTiming(kTick, 60));
    int64_t started = NowMs();
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);

    ASSERT_TRUE(gateway.WaitForCount(kActiveTest, 1, kCycle + 10'000));
    ReceivedPacket first = gateway.PacketsOf(kActiveTest)[0];
    EXPECT_GE(first.atMs - started, kCycle);
    EXPECT_EQ(Hex(first.bytes), Hex(MakeActiveTest(first.sequenceId)));  // a 12-byte header alone
    // Numbered from the counter the login drew from, and nothing drew in between.
    EXPECT_EQ(first.sequenceId, gateway.PacketsOf(kConnect)[0].sequenceId + 1);

    uint32_t drawn = client.NextSequence();
    ASSERT_TRUE(gateway.WaitForCount(kActiveTest, 2, kCycle + 10'000));
    ReceivedPacket second = gateway.PacketsOf(kActiveTest)[1];
    // The count starts again from zero after each link test: not one more every tick.
    EXPECT_GE(second.atMs - started, 2 * kCycle);
    EXPECT_EQ(gateway.CountOf(kActiveTest), 2u);
    EXPECT_EQ(second.sequenceId, drawn + 1);
    EXPECT_EQ(Hex(second.bytes), Hex(MakeActiveTest(second.sequenceId)));
    client.Close();
}

TEST(KeepAlive, TicksWithAMessageWaitingPauseTheCountWithoutRestartingIt) {
    FakeGateway gateway;
    constexpr int kTick = 100;
    constexpr int kIdle = 10;
    CmppClient client(TickTiming(kTick, kIdle));
    CmppClientTestPeer peer(client);
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.mode = 1;  // no sender: a stored message waits until the gateway answers it
    int64_t started = NowMs();
    ASSERT_EQ(client.Startup(arguments), 0);
    peer.StoreWithoutSender();

    // About six quiet ticks, then about ten with a message waiting, then quiet again.
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
    SubmitRequest request = MakeRequest("waiting", 1);
    std::strcpy(request.Sequence_Id, "4242");
    ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    int64_t waitingFrom = NowMs();
    ASSERT_EQ(peer.PendingSends(), 1);
    // At most this many quiet ticks can have ended before the message was stored.
    const int64_t quietBefore = (waitingFrom - started) / kTick;
    ASSERT_LT(quietBefore, kIdle) << "the scene could not be set up in time";

    std::this_thread::sleep_for(std::chrono::milliseconds(kIdle * kTick));
    EXPECT_EQ(gateway.CountOf(kActiveTest), 0u);  // waiting ticks do not count
    int64_t waitingUntil = NowMs();
    ASSERT_TRUE(gateway.Send(MakeSubmitResp(4242, 1, 0)));  // frees the slot, nothing waits now
    ASSERT_TRUE(WaitUntil([&] { return peer.PendingSends() == 0; }));

    ASSERT_TRUE(gateway.WaitForCount(kActiveTest, 1, 10'000));
    int64_t after = gateway.PacketsOf(kActiveTest)[0].atMs - waitingUntil;
    // The ticks still missing: all but the quiet ones from before (one may straddle the end of
    // the wait) ...
    EXPECT_GE(after, (kIdle - 1 - quietBefore) * kTick);
    // ... and no more: a count restarted by the waiting ticks would need kIdle - 1 at least.
    EXPECT_LT(after, (kIdle - 1) * kTick);
    EXPECT_EQ(gateway.CountOf(kSubmit), 0u);
    client.Close();
}

TEST(KeepAlive, NoLinkTestWhileAStoredMessageIsNeverSent) {
    // A client with the same ticks and nothing stored shows how many link tests were due.
    FakeGateway stuckGateway;
    FakeGateway quietGateway;
    Timing timing = TickTiming(50, 5);
    CmppClient stuck(timing);
    CmppClient quiet(timing);
    CmppClientTestPeer stuckPeer(stuck);
    StartupArguments stuckArguments = ArgumentsFor(stuckGateway);
    stuckArguments.mode = 1;  // no sender thread: the message stays waiting for good
    ASSERT_EQ(stuck.Startup(stuckArguments), 0);
    stuckPeer.StoreWithoutSender();
    SubmitRequest request = MakeRequest("stuck", 1);
    ASSERT_EQ(stuck.SubmitToWindow(&request, 1000), 0);
    StartupArguments quietArguments = ArgumentsFor(quietGateway);
    quietArguments.mode = 1;
    ASSERT_EQ(quiet.Startup(quietArguments), 0);

    ASSERT_TRUE(quietGateway.WaitForCount(kActiveTest, 3, 10'000));
    EXPECT_EQ(stuckGateway.CountOf(kActiveTest), 0u);
    EXPECT_EQ(stuckGateway.CountOf(kSubmit), 0u);
    EXPECT_EQ(stuckPeer.PendingSends(), 1);
    quiet.Close();
    stuck.Close();
}

TEST(KeepAlive, TrafficOnTheLinkDoesNotPostponeTheLinkTest) {
    // Gateway link tests, delivered messages and answered submissions, each more often than a
    // tick: only a message waiting to be sent holds the count, so the link test still comes.
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    constexpr int kTick = 50;
    constexpr int kIdle = 10;
    Timing timing = TickTiming(kTick, kIdle);
    CmppClient client(timing);
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.DeliverCallback = &Ignore;  // nothing piles up in the event queue
    arguments.SubmitResultCallback = &Ignore;
    int64_t started = NowMs();
    ASSERT_EQ(client.Startup(arguments), 0);

    std::atomic<bool> done{false};
    std::thread traffic([&] {
        for (uint32_t sequence = 100; !done; ++sequence) {
            gateway.Send(sequence % 2 == 0 ? MakeActiveTest(sequence)
                                           : MakeDeliver(sequence, DeliverFields{}));
            SubmitRequest request = MakeRequest("busy", static_cast<int32_t>(sequence));
            client.SubmitToWindow(&request, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    bool linkTested = gateway.WaitForCount(kActiveTest, 1, 10'000);
    done = true;
    traffic.join();
    ASSERT_TRUE(linkTested);
    EXPECT_GE(gateway.PacketsOf(kActiveTest)[0].atMs - started, kIdle * kTick);
    EXPECT_GT(gateway.CountOf(kSubmit), static_cast<size_t>(kIdle));
    client.Close();
}

TEST(KeepAlive, CloseDuringATickEndsTheThreadAtOnceWithoutALinkTest) {
    FakeGateway gateway;
    ScopedSendOverride counting(SendMode::Forward);
    constexpr int kTick = 2000;
    CmppClient client(TickTiming(kTick, 1));  // every tick that ends sends a link test
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    // Right after the first link test the thread is early in its second tick.
    ASSERT_TRUE(gateway.WaitForCount(kActiveTest, 1, kTick + 10'000));

    int64_t closing = NowMs();
    client.Close();
    EXPECT_LT(NowMs() - closing, kTick / 2);
    // Counted as the sends were made, so final once Close has joined the thread.
    EXPECT_EQ(ScopedSendOverride::Count(kActiveTest), 1);
    EXPECT_EQ(ScopedSendOverride::Count(kTerminate), 1);
    ASSERT_TRUE(gateway.WaitForCount(kTerminate, 1));
    std::vector<ReceivedPacket> packets = gateway.Packets();
    EXPECT_EQ(packets.back().commandId, kTerminate);
    EXPECT_EQ(gateway.CountOf(kActiveTest), 1u);
}

}  // namespace
}  // namespace brenvik::test
