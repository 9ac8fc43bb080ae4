// Starting and stopping a client: arguments, repeated calls, what Close sends and leaves behind,
// and the sequence counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/client_peer.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

struct BadArguments {
    const char* what;
    void (*spoil)(StartupArguments&);
};

const std::string kTwelve(12, 'x');
const std::string kTwenty(20, 'x');
const std::string kTwentyFour(24, 'x');
const std::string kSixteen(16, '1');

class StartupRefuses : public ::testing::TestWithParam<BadArguments> {};

TEST_P(StartupRefuses, StartsNothingAndALaterGoodStartWorks) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    CmppClientTestPeer peer(client);
    StartupArguments bad = ArgumentsFor(gateway);
    GetParam().spoil(bad);
    EXPECT_EQ(client.Startup(bad), -1);
    EXPECT_FALSE(peer.Started());
    EXPECT_FALSE(peer.SenderRunning());
    EXPECT_EQ(peer.QueueCapacity(), 0);
    EXPECT_EQ(gateway.Connections(), 0);
    // Nothing of the secret stays behind, whichever argument was refused after it was copied.
    EXPECT_EQ(std::string(peer.SharedSecret(), 20), std::string(20, '\0'));
    SubmitRequest request = MakeRequest();
    EXPECT_EQ(client.SubmitToWindow(&request, 0), -1);
    EXPECT_EQ(request.ErrorCode, ERR_NOT_STARTED);

    EXPECT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    EXPECT_TRUE(peer.Started());
    client.Close();
}

INSTANTIATE_TEST_SUITE_P(
    OutOfContract, StartupRefuses,
    ::testing::Values(
        BadArguments{"null sourceAddr", [](StartupArguments& a) { a.sourceAddr = nullptr; }},
        BadArguments{"null sharedSecret", [](StartupArguments& a) { a.sharedSecret = nullptr; }},
        BadArguments{"null defaultMsgSrc", [](StartupArguments& a) { a.defaultMsgSrc = nullptr; }},
        BadArguments{"null defaultSrcId", [](StartupArguments& a) { a.defaultSrcId = nullptr; }},
        BadArguments{"null gatewayAddress", [](StartupArguments& a) { a.gatewayAddress = nullptr; }},
        BadArguments{"long sourceAddr", [](StartupArguments& a) { a.sourceAddr = kTwelve.c_str(); }},
        BadArguments{"long sharedSecret", [](StartupArguments& a) { a.sharedSecret = kTwenty.c_str(); }},
        BadArguments{"long defaultMsgSrc", [](StartupArguments& a) { a.defaultMsgSrc = kTwelve.c_str(); }},
        BadArguments{"long defaultSrcId", [](StartupArguments& a) { a.defaultSrcId = kTwentyFour.c_str(); }},
        BadArguments{"long gatewayAddress", [](StartupArguments& a) { a.gatewayAddress = kSixteen.c_str(); }},
        BadArguments{"windowSize 0", [](StartupArguments& a) { a.windowSize = 0; }},
        BadArguments{"windowSize -5", [](StartupArguments& a) { a.windowSize = -5; }},
        BadArguments{"windowSize 65537", [](StartupArguments& a) { a.windowSize = 65537; }},
        BadArguments{"host name", [](StartupArguments& a) { a.gatewayAddress = "localhost"; }},
        BadArguments{"three parts", [](StartupArguments& a) { a.gatewayAddress = "127.0.1"; }},
        BadArguments{"octet too big", [](StartupArguments& a) { a.gatewayAddress = "127.0.0.256"; }}),
    [](const ::testing::TestParamInfo<BadArguments>& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(name.begin(), name.end(), '-', 'm');
        return name;
    });

TEST(Lifecycle, UnusedArgumentsMayBeNullOrOfAnyLength) {
    // Applications written for the described library pass NULL for the arguments it never reads.
    FakeGateway gateway;
    CmppClient client(FastTiming());
    StartupArguments arguments = ArgumentsFor(gateway);
    const std::string longText(300, 'x');
    for (const char* unused : {static_cast<const char*>(nullptr), longText.c_str()}) {
        arguments.auxText = unused;
        arguments.auxAddress = unused;
        EXPECT_EQ(client.Startup(arguments), 0);
        EXPECT_TRUE(CmppClientTestPeer(client).Started());
        client.Close();
    }
}

TEST(Lifecycle, LargestWindowIsAccepted) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = CmppClient::kMaxWindowSize;
    EXPECT_EQ(client.Startup(arguments), 0);
    EXPECT_EQ(CmppClientTestPeer(client).QueueCapacity(), 2 * CmppClient::kMaxWindowSize);
    client.Close();
}

TEST(Lifecycle, SecondStartupChangesNothing) {
    FakeGateway gateway;
    FakeGateway other;
    CmppClient client(FastTiming());
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    StartupArguments arguments = ArgumentsFor(other);
    arguments.windowSize = 9;
    EXPECT_EQ(client.Startup(arguments), 0);
    EXPECT_EQ(CmppClientTestPeer(client).QueueCapacity(), 8);
    EXPECT_EQ(other.Connections(), 0);
    client.Close();
}

TEST(Lifecycle, CloseSendsTerminateAndFreesEverything) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    CmppClientTestPeer peer(client);
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    EXPECT_EQ(client.Close(), 0);
    ASSERT_TRUE(gateway.WaitForCount(kTerminate, 1));
    auto terminate = gateway.PacketsOf(kTerminate)[0];
    EXPECT_EQ(terminate.bytes.size(), 12u);
    EXPECT_EQ(terminate.sequenceId, gateway.PacketsOf(kConnect)[0].sequenceId + 1);
    EXPECT_FALSE(peer.Started());
    EXPECT_EQ(peer.QueueCapacity(), 0);
    EXPECT_EQ(peer.Socket(), platform::kInvalidSocket);
    EXPECT_FALSE(peer.SendWakeSet());
    // The secret is not kept once it can no longer be needed for a login.
    EXPECT_EQ(std::string(peer.SharedSecret(), 20), std::string(20, '\0'));
    // A second Close does nothing.
    EXPECT_EQ(client.Close(), 0);
    EXPECT_EQ(gateway.CountOf(kTerminate), 1u);
}

TEST(Lifecycle, CloseBeforeStartupDoesNothing) {
    CmppClient client(FastTiming());
    EXPECT_EQ(client.Close(), 0);
    EXPECT_EQ(client.Close(), 0);
}

TEST(Lifecycle, RefusedLoginThenCloseThenStartupWithOtherSettings) {
    FakeGateway refusing;
    refusing.SetLoginStatus(3);
    FakeGateway accepting;
    CmppClient client(FastTiming());
    CmppClientTestPeer peer(client);
    EXPECT_EQ(client.Startup(ArgumentsFor(refusing)), 3);
    client.Close();
    uint32_t before = peer.Sequence().Last();

    StartupArguments arguments = ArgumentsFor(accepting);
    arguments.windowSize = 2;
    arguments.mode = 1;
    EXPECT_EQ(client.Startup(arguments), 0);
    EXPECT_EQ(peer.QueueCapacity(), 4);
    EXPECT_FALSE(peer.SenderRunning());
    // Numbering goes on where it was.
    EXPECT_EQ(accepting.PacketsOf(kConnect)[0].sequenceId, before + 1);
    // Receive only: nothing would ever send a stored message, so none is taken, at once.
    SubmitRequest request = MakeRequest("never sent");
    EXPECT_EQ(client.SubmitToWindow(&request, 1000), -1);
    EXPECT_EQ(request.ErrorCode, ERR_NOT_STARTED);
    EXPECT_EQ(peer.SemaphoreCount(), 2);
    client.Close();
}

TEST(SequenceNumbers, RunUpByOneAndWrapPastZero) {
    CmppClient client(FastTiming());
    uint32_t first = client.NextSequence();
    EXPECT_EQ(client.NextSequence(), first + 1);
    CmppClientTestPeer(client).Sequence().SetLast(0xFFFFFFFEu);
    EXPECT_EQ(client.NextSequence(), 0xFFFFFFFFu);
    EXPECT_EQ(client.NextSequence(), 2u);
    EXPECT_EQ(client.NextSequence(), 3u);
}

TEST(SequenceNumbers, SeedComesFromTheLocalTime) {
    // Hour, month, minute and millisecond run together: at most 23 12 59 999.
    EXPECT_LE(SequenceCounter::SeedFromLocalTime(), 231259999u);
}

TEST(SequenceNumbers, ThreadsNeverGetTheSameNumber) {
    CmppClient client(FastTiming());
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) taken[t].push_back(client.NextSequence());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> all;
    for (auto& numbers : taken) all.insert(numbers.begin(), numbers.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace brenvik::test
