// The sender's gathered writes: the gateway receives the bytes single sends would have given, in
// the same order, and a write cut short by a failing link still gives every submission in it
// exactly one outcome.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/client_peer.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

constexpr int32_t kGathered = 3;

SubmitRequest Numbered(int32_t ref) {
    SubmitRequest request = MakeRequest(("message " + std::to_string(ref)).c_str(), ref);
    std::snprintf(request.Sequence_Id, sizeof request.Sequence_Id, "%d", 500 + ref);
    return request;
}

// Stores refs 1..count while holding windowLock, so the sender finds them all waiting at once.
void SubmitTogether(CmppClient& client, CmppClientTestPeer& peer, int32_t count) {
    platform::LockGuard hold(peer.WindowLock());
    for (int32_t ref = 1; ref <= count; ++ref) {
        SubmitRequest request = Numbered(ref);
        ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    }
}

Bytes SubmitStream(FakeGateway& gateway) {
    Bytes stream;
    for (const ReceivedPacket& packet : gateway.PacketsOf(kSubmit)) {
        stream.insert(stream.end(), packet.bytes.begin(), packet.bytes.end());
    }
    return stream;
}

TEST(GatheredSend, GatewayReceivesTheBytesOfSingleSendsInTheirOrder) {
    ScopedSendOverride counting(SendMode::Forward);
    Bytes single;
    {
        FakeGateway gateway;
        CmppClient client(FastTiming());
        ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
        for (int32_t ref = 1; ref <= kGathered; ++ref) {
            SubmitRequest request = Numbered(ref);
            ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
            ASSERT_TRUE(gateway.WaitForCount(kSubmit, static_cast<size_t>(ref)));
        }
        EXPECT_EQ(ScopedSendOverride::SubmitCalls(), kGathered);
        single = SubmitStream(gateway);
    }
    FakeGateway gateway;
    CmppClient client(FastTiming());
    CmppClientTestPeer peer(client);
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    int callsBefore = ScopedSendOverride::SubmitCalls();
    SubmitTogether(client, peer, kGathered);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, kGathered));
    EXPECT_EQ(ScopedSendOverride::SubmitCalls() - callsBefore, 1);
    EXPECT_EQ(Hex(SubmitStream(gateway)), Hex(single));
    EXPECT_TRUE(WaitUntil([&] { return peer.PendingSends() == 0; }));
}

struct CutCase {
    const char* name;
    int32_t maxRetries;
    bool gatewayAnswers;
    int32_t codeOfUnwritten;  // outcome of the packets the cut write did not carry whole
};

class GatheredSendCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(GatheredSendCut, EverySubmissionOfACutWriteGetsExactlyOneOutcome) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(GetParam().gatewayAnswers);
    ScopedSendOverride cutting(SendMode::CutSubmits);
    CmppClient client(FastTiming());
    CmppClientTestPeer peer(client);
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.maxRetries = GetParam().maxRetries;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    {
        // The first packet goes out whole, the second is cut in its middle, the third not at all.
        platform::LockGuard hold(peer.WindowLock());
        SubmitTogether(client, peer, kGathered);
        size_t length = SlotPacketLength(peer.Slot(0));
        ScopedSendOverride::SetCut(length + length / 2);
    }
    ASSERT_TRUE(results.WaitForCount(2));
    ASSERT_TRUE(WaitUntil([&] { return peer.PendingSends() == 0; }));
    client.Close();  // what is still unanswered is reported now

    std::map<int32_t, std::vector<int32_t>> outcomes;
    for (const SubmitResultEvent& r : results.Results()) outcomes[r.UserRef1].push_back(r.ErrorCode);
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& [ref, codes] : outcomes) {
        ASSERT_EQ(codes.size(), 1u) << "ref " << ref;
        if (ref == 1) {
            // Written whole: answered, or reported at close when the answer was lost with the link.
            EXPECT_TRUE(codes[0] == ERR_RESPONSE_TIMEOUT || (GetParam().gatewayAnswers && codes[0] == 0));
        } else {
            EXPECT_EQ(codes[0], GetParam().codeOfUnwritten) << "ref " << ref;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, GatheredSendCut,
                         ::testing::Values(CutCase{"GivenUpAtOnce", 0, false, ERR_SEND_FAILED},
                                           CutCase{"SentAgainOnTheNewLink", 20, true, 0}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

struct FailingWindowCase {
    const char* name;
    int32_t window;
    int writes;  // sends needed to try every packet once while the link is still logged in
};

class GatheredSendFailing : public ::testing::TestWithParam<FailingWindowCase> {};

TEST_P(GatheredSendFailing, AFullWindowIsGivenUpAllTogetherAfterOnePause) {
    FakeGateway gateway;
    ScopedSendOverride failing(SendMode::FailSubmits);
    Timing timing = FastTiming();
    timing.sendRetryPauseMs = 2000;
    CmppClient client(timing);
    CmppClientTestPeer peer(client);
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = GetParam().window;
    arguments.maxRetries = 0;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    SubmitTogether(client, peer, GetParam().window);
    ASSERT_TRUE(results.WaitForCount(1, 10000));
    int64_t first = NowMs();
    ASSERT_TRUE(results.WaitForCount(static_cast<size_t>(GetParam().window), 10000));
    // One pause for all: a pause per buffer would put 2000 ms between the first and the last.
    EXPECT_LT(NowMs() - first, 1000);
    // A buffer tried once the receiver has found the link lost writes nothing (no SUBMIT goes
    // out on a link that is not logged in), so fewer sends than buffers may reach the socket.
    EXPECT_GE(ScopedSendOverride::SubmitCalls(), 1);
    EXPECT_LE(ScopedSendOverride::SubmitCalls(), GetParam().writes);
    std::vector<int32_t> refs;
    for (const SubmitResultEvent& r : results.Results()) {
        EXPECT_EQ(r.ErrorCode, ERR_SEND_FAILED);
        refs.push_back(r.UserRef1);
    }
    std::vector<int32_t> stored(static_cast<size_t>(GetParam().window));
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<int32_t>(i) + 1;
    EXPECT_EQ(refs, stored);  // in the order stored
    EXPECT_EQ(peer.PendingSends(), 0);
    EXPECT_EQ(peer.SemaphoreCount(), GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, GatheredSendFailing,
    ::testing::Values(FailingWindowCase{"OneBuffer", 8, 1},
                      FailingWindowCase{"ThreeBuffers", 2 * SubmitWindow::kMaxGathered + 1, 3}),
    [](const ::testing::TestParamInfo<FailingWindowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brenvik::test
