// The submit window: where a message goes, what a full window does, and the time-out sweep a
// CMPP_Submit runs when it finds no place.
#include <gtest/gtest.h>

#include <thread>

#include "support/client_peer.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

class SubmitWindow : public ::testing::Test {
protected:
    // A client whose gateway never answers submissions, on the manual clock. The sender's idle
    // sweep is pushed out of the way so only the sweeps under test report time-outs.
    void Start(int32_t windowSize, uint32_t responseTimeout, int32_t mode = 0) {
        Timing timing = ManualClockTiming();
        timing.senderWaitMs = 60'000;
        client = std::make_unique<CmppClient>(timing);
        StartupArguments arguments = ArgumentsFor(gateway);
        arguments.windowSize = windowSize;
        arguments.responseTimeout = responseTimeout;
        arguments.mode = mode;
        results.Attach(arguments);
        ASSERT_EQ(client->Startup(arguments), 0);
        peer = std::make_unique<CmppClientTestPeer>(*client);
        // Without a sender, stored messages stay queued for good: what these tests need.
        if (mode == 1) peer->StoreWithoutSender();
    }
    void TearDown() override {
        if (client) client->Close();
    }
    // Submits and, with a sender, waits until the gateway has the packet.
    void SubmitSent(int32_t userRef) {
        size_t before = gateway.CountOf(kSubmit);
        SubmitRequest request = MakeRequest("hi", userRef);
        ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
        ASSERT_TRUE(gateway.WaitForCount(kSubmit, before + 1));
        ASSERT_TRUE(WaitUntil([&] { return peer->PendingSends() == 0; }));
    }
    uint32_t SlotSequence(int index) { return ReadBe32(peer->Slot(index).Packet + 8); }

    FakeGateway gateway;
    ResultCollector results;
    std::unique_ptr<CmppClient> client;
    std::unique_ptr<CmppClientTestPeer> peer;
};

TEST_F(SubmitWindow, StoredMessageIsSentOnceAndTheLowestFreeSlotIsReused) {
    Start(4, 60);
    for (int32_t ref = 0; ref < 3; ++ref) SubmitSent(ref);
    const SubmitSlot& first = peer->Slot(0);
    EXPECT_EQ(first.Attempts, 1);
    EXPECT_EQ(first.State, 1u);
    EXPECT_EQ(first.SubmitTime, ManualClock::Now());
    EXPECT_FALSE(peer->SendWakeSet());
    EXPECT_EQ(peer->SemaphoreCount(), 1);
    EXPECT_EQ(peer->FreePlaces(), 0);

    // Responses free slots 0 and 2; the next message takes slot 0.
    gateway.Send(MakeSubmitResp(SlotSequence(0), 1, 0));
    gateway.Send(MakeSubmitResp(SlotSequence(2), 2, 0));
    ASSERT_TRUE(results.WaitForCount(2));
    EXPECT_EQ(peer->SemaphoreCount(), 3);
    SubmitSent(10);
    EXPECT_EQ(peer->Slot(0).UserRef1, 10);
    EXPECT_EQ(gateway.PacketsOf(kSubmit).size(), 4u);  // each message went out once
}

TEST_F(SubmitWindow, FullWindowRefusesAfterTheWait) {
    Start(1, 60, /*mode=*/1);
    SubmitRequest first = MakeRequest("one");
    ASSERT_EQ(client->SubmitToWindow(&first, 1000), 0);
    SubmitRequest second = MakeRequest("two");
    second.ErrorCode = 1;
    int64_t started = NowMs();
    EXPECT_EQ(client->SubmitToWindow(&second, 300), -1);
    EXPECT_GE(NowMs() - started, 290);
    EXPECT_EQ(second.ErrorCode, ERR_WINDOW_FULL);
    EXPECT_EQ(first.ErrorCode, 0);  // a stored message's record is not written
}

TEST_F(SubmitWindow, SweepOfAFullWindowReportsTheOverdueSlotAndStillRefuses) {
    Start(2, 10);
    SubmitSent(1);
    ManualClock::Advance(5);
    SubmitSent(2);
    ManualClock::Advance(6);  // slot 0 is 11 s old, slot 1 is 6 s old
    SubmitRequest request = MakeRequest("three", 3);
    EXPECT_EQ(client->SubmitToWindow(&request, 100), -1);
    EXPECT_EQ(request.ErrorCode, ERR_WINDOW_FULL);
    ASSERT_EQ(results.Count(), 1u);
    EXPECT_EQ(results.Results()[0].UserRef1, 1);
    EXPECT_EQ(results.Results()[0].ErrorCode, ERR_RESPONSE_TIMEOUT);
    EXPECT_EQ(results.Threads()[0], std::this_thread::get_id());  // reported on the caller's thread
    // The place it freed serves the next call at once.
    int64_t started = NowMs();
    EXPECT_EQ(client->SubmitToWindow(&request, 5000), 0);
    EXPECT_LT(NowMs() - started, 4000);
}

TEST_F(SubmitWindow, QueuedSlotsAreNeverSweptHoweverOld) {
    Start(2, 10, /*mode=*/1);
    for (int32_t ref = 0; ref < 2; ++ref) {
        SubmitRequest request = MakeRequest("queued", ref);
        ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    }
    ManualClock::Advance(1000);
    SubmitRequest request = MakeRequest("more");
    EXPECT_EQ(client->SubmitToWindow(&request, 50), -1);
    EXPECT_EQ(request.ErrorCode, ERR_WINDOW_FULL);
    EXPECT_EQ(results.Count(), 0u);
    EXPECT_EQ(peer->PendingSends(), 2);
}

struct AgeCase {
    const char* what;
    uint32_t responseTimeout;
    int32_t clockMove;
    bool timedOut;
};

class SubmitWindowAge : public SubmitWindow, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(SubmitWindowAge, OverdueOnlyWhenTheUnsignedAgeExceedsTheTimeout) {
    Start(1, GetParam().responseTimeout);
    SubmitSent(1);
    ManualClock::Advance(GetParam().clockMove);
    SubmitRequest request = MakeRequest("next");
    EXPECT_EQ(client->SubmitToWindow(&request, 50), -1);
    EXPECT_EQ(results.Count(), GetParam().timedOut ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ages, SubmitWindowAge,
                         ::testing::Values(AgeCase{"AgeEqualToTimeout", 10, 10, false},
                                           AgeCase{"OneSecondMore", 10, 11, true},
                                           AgeCase{"ClockSetBack", 10, -1, true},
                                           AgeCase{"ZeroTimeoutSameSecond", 0, 0, false},
                                           AgeCase{"NegativeTimeoutNever", 0xFFFFFFFFu, 1'000'000, false}),
                         [](const ::testing::TestParamInfo<AgeCase>& info) { return info.param.what; });

TEST_F(SubmitWindow, ModeOneStoresButNeverSends) {
    Start(3, 60, /*mode=*/1);
    for (int32_t ref = 0; ref < 3; ++ref) {
        SubmitRequest request = MakeRequest("stored", ref);
        EXPECT_EQ(client->SubmitToWindow(&request, 1000), 0);
    }
    SubmitRequest request = MakeRequest("refused");
    EXPECT_EQ(client->SubmitToWindow(&request, 50), -1);
    EXPECT_EQ(request.ErrorCode, ERR_WINDOW_FULL);
    EXPECT_EQ(peer->PendingSends(), 3);
    EXPECT_TRUE(peer->SendWakeSet());
    EXPECT_EQ(gateway.CountOf(kSubmit), 0u);
}

TEST_F(SubmitWindow, RefusesAtOnceWhenNotStartedOrStopping) {
    CmppClient idle(FastTiming());
    SubmitRequest request = MakeRequest();
    int64_t started = NowMs();
    EXPECT_EQ(idle.SubmitToWindow(&request, 5000), -1);
    EXPECT_EQ(request.ErrorCode, ERR_NOT_STARTED);
    EXPECT_LT(NowMs() - started, 4000);

    Start(2, 60);
    client->Close();
    request.ErrorCode = 0;
    EXPECT_EQ(client->SubmitToWindow(&request, 5000), -1);
    EXPECT_EQ(request.ErrorCode, ERR_NOT_STARTED);
}

}  // namespace
}  // namespace brenvik::test
