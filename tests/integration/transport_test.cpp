// The stream under the packets: writes that the socket takes in parts, a gateway that stops
// reading, and reads that arrive in pieces.
#include <gtest/gtest.h>

#include <cstring>

#include "support/client_peer.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

TEST(Transport, ShortWritesStillPutWholePacketsOnTheWire) {
    ScopedSendOverride shortWrites(SendMode::FivePerCall);
    FakeGateway gateway;
    CmppClient client(FastTiming());
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    const char* text = "a message long enough to need many calls";
    SubmitRequest request = MakeRequest(text);
    ASSERT_EQ(client.SubmitToWindow(&request, 1000), 0);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1));
    client.Close();
    ASSERT_TRUE(gateway.WaitForCount(kTerminate, 1));
    // Every packet the gateway cut out of the stream is a known command: the framing held.
    for (const ReceivedPacket& p : gateway.Packets()) {
        EXPECT_TRUE(p.commandId == kConnect || p.commandId == kSubmit || p.commandId == kTerminate)
            << std::hex << p.commandId;
    }
    EXPECT_EQ(gateway.PacketsOf(kSubmit)[0].bytes.size(), 159u + std::strlen(text));
}

TEST(Transport, GatewayThatStopsReadingFailsTheSendAndTheLinkIsRebuilt) {
    FakeGateway gateway;
    CmppClient client(FastTiming());
    ASSERT_EQ(client.Startup(ArgumentsFor(gateway)), 0);
    {
        ScopedSendOverride stalled(SendMode::WouldBlock);
        uint8_t packet[12] = {0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0, 1};
        int64_t started = NowMs();
        EXPECT_EQ(client.SendPacket(packet, sizeof packet), -1);
        EXPECT_GE(NowMs() - started, client.timing().sendStallMs - 50);
    }
    // The shut-down link is found by the receiver, which connects and logs in again.
    EXPECT_TRUE(gateway.WaitForCount(kConnect, 2));
    EXPECT_EQ(gateway.Connections(), 2);
    client.Close();
}

// A gateway that takes a byte every 200 ms keeps restarting the stall time; the whole write is
// bounded all the same, so the link is given up and rebuilt instead of holding sendLock (and
// every link test and answer behind it) for the half minute the trickle would take.
TEST(Transport, GatewayThatTricklesTheBytesInFailsTheWriteWithinItsBound) {
    FakeGateway gateway;
    gateway.SetAnswerSubmits(true);
    CmppClient client(FastTiming());
    struct Losses {
        static void Hook(void* self, const LinkEvent& event) {
            if (event.state == LinkEventKind::Lost && event.reason == LinkLossReason::WriteFailed)
                ++*static_cast<std::atomic<int>*>(self);
        }
    };
    std::atomic<int> writeFailures{0};
    ResultCollector results;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.linkEvents = &Losses::Hook;
    arguments.linkEventsUser = &writeFailures;
    results.Attach(arguments);
    ASSERT_EQ(client.Startup(arguments), 0);
    {
        ScopedSendOverride trickle(SendMode::Trickle);
        SubmitRequest request = MakeRequest("a message of some length, written one byte at a time");
        ASSERT_EQ(client.SubmitToWindow(&request, 200), 0);
        // 2 * sendStallMs after the socket first filled, and a margin.
        EXPECT_TRUE(
            WaitUntil([&] { return writeFailures.load() > 0; }, 2 * client.timing().sendStallMs + 3000));
    }
    // Sent again on the rebuilt link.
    ASSERT_TRUE(results.WaitForCount(1, 10000));
    EXPECT_EQ(results.Results()[0].ErrorCode, 0);
    client.Close();
}

TEST(Transport, SendWithoutAConnectionFails) {
    CmppClient client(FastTiming());
    uint8_t packet[12] = {0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0, 1};
    EXPECT_EQ(client.SendPacket(packet, sizeof packet), -1);
}

}  // namespace
}  // namespace brenvik::test
