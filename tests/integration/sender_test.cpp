// The sender thread: retries of failed sends and when it gives up, the time-outs it reports,
// the outcome of everything left at close, and one outcome per message under load.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/client_peer.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

struct RetryCase {
    int32_t maxRetries;
    int sends;
};

class SenderRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SenderRetries, EveryFailingSendIsRetriedAfterAPauseThenGivenUpOnce) {
    FakeGateway gateway;
    ScopedSendOverride failing(SendMode::FailSubmits);
    Timing timing = FastTiming();
    timing.sendRetryPauseMs = 100;
    CmppClient client(timing);
    CmppClientTestPeer peer(client);
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.maxRetries = GetParam().maxRetries;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);

    SubmitRequest request = MakeRequest("doomed", 42);
    int64_t submitted = NowMs();
    ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    ASSERT_TRUE(results.WaitForCount(1));
    // Each failed send is followed by the pause, the last one included.
    EXPECT_GE(NowMs() - submitted, GetParam().sends * timing.sendRetryPauseMs - 20);
    EXPECT_EQ(ScopedSendOverride::Count(kSubmit), GetParam().sends);
    SubmitResultEvent result = results.Results()[0];
    EXPECT_EQ(result.ErrorCode, ERR_SEND_FAILED);
    EXPECT_EQ(result.UserRef1, 42);
    EXPECT_STREQ(result.Dest_terminal_Id, "13900000000");
    EXPECT_EQ(result.Msg_Id[0], 0);
    EXPECT_EQ(peer.SemaphoreCount(), arguments.windowSize);
    EXPECT_EQ(peer.PendingSends(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !peer.SendWakeSet(); }));
    client.Close();
    EXPECT_EQ(results.Count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SenderRetries,
                         ::testing::Values(RetryCase{-1, 1}, RetryCase{0, 1}, RetryCase{1, 2},
                                           RetryCase{2, 2}, RetryCase{3, 3}, RetryCase{4, 3},
                                           RetryCase{5, 4}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                             return "maxRetries_" + std::to_string(info.param.maxRetries + 1) + "_minus_1";
                         });

TEST(Sender, PacketSentOnItsSecondTryKeepsItsSubmitTime) {
    FakeGateway gateway;
    Timing timing = ManualClockTiming();
    timing.sendRetryPauseMs = 200;
    CmppClient client(timing);
    CmppClientTestPeer peer(client);
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    {
        ScopedSendOverride failing(SendMode::FailSubmits);
        SubmitRequest request = MakeRequest();
        ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
        ASSERT_TRUE(WaitUntil([&] { return ScopedSendOverride::Count(kSubmit) == 1; }));
        ManualClock::Advance(7);
        ScopedSendOverride::Set(SendMode::Forward);
        ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1, 10'000));
    }
    ASSERT_TRUE(WaitUntil([&] { return peer.PendingSends() == 0; }));
    platform::LockGuard hold(peer.WindowLock());
    EXPECT_EQ(peer.Slot(0).State, 1u);
    EXPECT_EQ(peer.Slot(0).Attempts, 3);  // one before each send, one after the failure
    EXPECT_EQ(peer.Slot(0).SubmitTime, ManualClock::Now() - 7);
}

// An overdue sent slot is reported by the sweep with nothing else going on. Also when the send
// returns late: the gateway holds the SUBMIT before the send that carried it returns, and the
// slot's age counts from the write, so a clock read in between does not make it younger.
TEST(Sender, IdleSweepReportsAnOverdueSentSlot) {
    for (const SendMode mode : {SendMode::Forward, SendMode::LateReturn}) {
        SCOPED_TRACE(mode == SendMode::Forward ? "send returns at once" : "send returns late");
        FakeGateway gateway;
        Timing timing = ManualClockTiming();
        CmppClient client(timing);
        ResultCollector results;
        StartupArguments arguments = ArgumentsFor(gateway);
        arguments.responseTimeout = 30;
        results.Attach(arguments);
        ASSERT_EQ(client.Startup(arguments), 0);
        ScopedSendOverride sends(mode);
        SubmitRequest request = MakeRequest("late", 5);
        ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
        ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1));
        ManualClock::Advance(31);  // with LateReturn, while the send has not yet returned
        ASSERT_TRUE(results.WaitForCount(1));
        EXPECT_EQ(results.Results()[0].ErrorCode, ERR_RESPONSE_TIMEOUT);
        EXPECT_NE(results.Threads()[0], std::this_thread::get_id());
        // A response that comes after the report changes nothing.
        gateway.Send(MakeSubmitResp(gateway.PacketsOf(kSubmit)[0].sequenceId, 9, 0));
        client.Close();
        EXPECT_EQ(results.Count(), 1u);
    }
}

TEST(Sender, CloseReportsEveryQueuedAndSentSubmissionThroughTheCallback) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.maxRetries = 1000;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    for (int32_t ref : {1, 2}) {
        SubmitRequest request = MakeRequest("sent", ref);
        ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    }
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 2));
    ScopedSendOverride failing(SendMode::FailSubmits);
    for (int32_t ref : {3, 4}) {
        SubmitRequest request = MakeRequest("queued", ref);
        ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return ScopedSendOverride::Count(kSubmit) >= 2; }));
    client.Close();
    std::map<int32_t, int> seen;
    for (const SubmitResultEvent& r : results.Results()) {
        EXPECT_EQ(r.ErrorCode, ERR_RESPONSE_TIMEOUT);
        ++seen[r.UserRef1];
    }
    EXPECT_EQ(seen, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
}

// Nothing but the login goes out on a link that is not logged in, and a link may never log in
// again: what waits on it has one try per wait for the login, and past maxRetries it is given up
// (5002) like a packet that kept failing, instead of holding its place until Close.
enum class StaysDown { LoginUnanswered, LoginRefused, ConnectRefused };

class SenderOnADownLink : public ::testing::TestWithParam<StaysDown> {};

TEST_P(SenderOnADownLink, WaitingSubmissionsAreGivenUpUnsentPastMaxRetries) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    switch (GetParam()) {
        case StaysDown::LoginUnanswered:
            gateway.SetLoginStatus(std::nullopt);
            break;
        case StaysDown::LoginRefused:
            gateway.SetLoginStatus(4);
            break;
        case StaysDown::ConnectRefused:
            gateway.StopListening();
            break;
    }
    gateway.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return !client.LoggedIn(); }));
    for (int32_t ref = 1; ref <= 3; ++ref) {
        SubmitRequest request = MakeRequest("stranded", ref);
        ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    }
    ASSERT_TRUE(results.WaitForCount(3, 10'000)) << results.Count() << " of 3 outcomes before Close";
    client.Close();
    std::map<int32_t, int> seen;
    for (const SubmitResultEvent& r : results.Results()) {
        EXPECT_EQ(r.ErrorCode, ERR_SEND_FAILED);
        ++seen[r.UserRef1];
    }
    EXPECT_EQ(seen, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(gateway.CountOf(kSubmit), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SenderOnADownLink,
                         ::testing::Values(StaysDown::LoginUnanswered, StaysDown::LoginRefused,
                                           StaysDown::ConnectRefused),
                         [](const ::testing::TestParamInfo<StaysDown>& info) {
                             switch (info.param) {
                                 case StaysDown::LoginUnanswered:
                                     return std::string("LoginUnanswered");
                                 case StaysDown::LoginRefused:
                                     return std::string("LoginRefused");
                                 default:
                                     return std::string("ConnectRefused");
                             }
                         });

// A SubmitResultCallback that submits again from inside the step that reported to it, which
// holds windowLock: the receiver's response matching and the sender's idle sweep.
struct Resubmitter {
    CmppClient* client = nullptr;
    std::atomic<int> results{0};
    std::atomic<int> accepted{0};
    static void BRENVIK_CALL Callback(void* self, const void*) {
        auto* r = static_cast<Resubmitter*>(self);
        if (r->results++ < 3) {
            SubmitRequest request = MakeRequest("again");
            if (r->client->SubmitToWindow(&request, 1000) == 0) ++r->accepted;
        }
    }
};

TEST(Sender, CallbackMaySubmitAgainWhileTheWindowLockIsHeld) {
    FakeGateway gateway;
    Timing timing = ManualClockTiming();
    CmppClient client(timing);
    Resubmitter resubmitter;
    resubmitter.client = &client;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = 1;
    arguments.responseTimeout = 5;
    arguments.userData = &resubmitter;
    arguments.SubmitResultCallback = &Resubmitter::Callback;
    ASSERT_EQ(client.Startup(arguments), 0);

    SubmitRequest request = MakeRequest("first");
    ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1));
    // The receiver matches the response and the callback fills the freed slot again.
    ASSERT_TRUE(gateway.Send(MakeSubmitResp(gateway.PacketsOf(kSubmit)[0].sequenceId, 1, 0)));
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 2));
    // The sender's idle sweep times it out and the callback submits once more.
    ManualClock::Advance(6);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 3));
    EXPECT_EQ(resubmitter.accepted.load(), 2);
    client.Close();  // the last one is reported by the final sweep, whose resubmission is refused
    EXPECT_EQ(resubmitter.results.load(), 3);
    EXPECT_EQ(resubmitter.accepted.load(), 2);
}

// A clock that moves one second at every reading: every sent slot is overdue at its first look.
uint32_t RacingClock() {
    static std::atomic<uint32_t> now{1'800'000'000u};
    return now.fetch_add(1);
}

TEST(Sender, ManyThreadsSubmittingGetExactlyOneOutcomeEach) {
    FakeGateway gateway;  // never answers a submission
    Timing timing = FastTiming();
    timing.calendarSeconds = &RacingClock;
    timing.submitWaitMs = 50;
    CmppClient client(timing);
    CmppClientTestPeer peer(client);
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = 8;
    arguments.responseTimeout = 0;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);

    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                SubmitRequest request = MakeRequest("load", t * kEach + i);
                if (client.SubmitToWindow(&request, timing.submitWaitMs) == 0) {
                    ++accepted;
                } else {
                    EXPECT_EQ(request.ErrorCode, ERR_WINDOW_FULL);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(results.WaitForCount(static_cast<size_t>(accepted.load()), 20'000));
    EXPECT_TRUE(WaitUntil([&] { return peer.SemaphoreCount() == arguments.windowSize; }));
    client.Close();
    std::map<int32_t, int> outcomes;
    for (const SubmitResultEvent& r : results.Results()) {
        EXPECT_EQ(r.ErrorCode, ERR_RESPONSE_TIMEOUT);
        ++outcomes[r.UserRef1];
    }
    EXPECT_EQ(static_cast<int>(outcomes.size()), accepted.load());
    for (const auto& [ref, count] : outcomes) EXPECT_EQ(count, 1) << "UserRef1 " << ref;
    EXPECT_GT(accepted.load(), 8);
}

}  // namespace
}  // namespace brenvik::test
