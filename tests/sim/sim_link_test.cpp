// brenvik-sim's link handling: its own link tests, re-sent deliveries, CMPP_TERMINATE both ways,
// every fault mode, and malformed streams that must never disturb another link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "sim_fixture.h"
#include "support/client_peer.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

TEST(SimLink, IdleLinkIsTestedAndDroppedAfterThreeUnansweredTests) {
    SimProcess sim({"--active-test", "1"});
    RawLink link(sim.port());
    ASSERT_EQ(link.Login()[12], 0);
    for (int i = 0; i < 3; ++i) {
        Bytes test = link.Read(3000);
        ASSERT_EQ(test.size(), 12u) << "test " << i;
        EXPECT_EQ(ReadBe32(test.data() + 4), kActiveTest);
    }
    EXPECT_TRUE(link.WaitForClose(3000));
    EXPECT_TRUE(sim.WaitForOutput("3 CMPP_ACTIVE_TEST unanswered"));
}

TEST(SimLink, UnansweredDeliverIsSentFourTimesInAll) {
    SimProcess sim({"--deliver-retry", "1"});
    RawLink link(sim.port());
    ASSERT_EQ(link.Login()[12], 0);
    sim.Type("mo 13800000001 ping");
    uint32_t sequenceId = 0;
    for (int i = 0; i < 4; ++i) {
        Bytes deliver = link.ReadCommand(kDeliver, 3000);
        ASSERT_FALSE(deliver.empty()) << "send " << i;
        if (i == 0) sequenceId = ReadBe32(deliver.data() + 8);
        EXPECT_EQ(ReadBe32(deliver.data() + 8), sequenceId);
    }
    EXPECT_TRUE(sim.WaitForOutput("never answered after 4 sends", 3000));
}

TEST(SimLink, DeliverRespForNothingIsReportedAndTheLinkStays) {
    SimProcess sim;
    RawLink link(sim.port());
    ASSERT_EQ(link.Login()[12], 0);
    Bytes body(9, 0);
    ASSERT_TRUE(link.Send(MakePacket(kDeliverResp, 4242, body)));
    ASSERT_TRUE(link.Send(MakePacket(0x00000099, 5)));
    EXPECT_TRUE(sim.WaitForOutput("CMPP_DELIVER_RESP for no CMPP_DELIVER (Sequence_Id 4242)"));
    EXPECT_TRUE(sim.WaitForOutput("unknown Command_Id 0x00000099"));
    ASSERT_TRUE(link.Send(MakeActiveTest(6)));
    Bytes answer = link.ReadCommand(kActiveTestResp);
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_EQ(ReadBe32(answer.data() + 8), 6u);
}

TEST(SimLink, TerminateFromTheClientIsAnsweredAndOnStopEveryLinkGetsOne) {
    SimProcess sim;
    RawLink leaving(sim.port());
    ASSERT_EQ(leaving.Login()[12], 0);
    ASSERT_TRUE(leaving.Send(MakePacket(kTerminate, 31)));
    Bytes answer = leaving.ReadCommand(0x80000002);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(ReadBe32(answer.data() + 8), 31u);
    EXPECT_TRUE(leaving.WaitForClose());

    RawLink staying(sim.port());
    ASSERT_EQ(staying.Login()[12], 0);
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(ReadBe32(staying.ReadCommand(kTerminate).data() + 4), kTerminate);
}

// --- Fault modes ---------------------------------------------------------------------------

TEST(SimFaults, LatencyDelaysEveryAnswer) {
    SimProcess sim({"--latency", "300"});
    RawLink link(sim.port());
    int64_t start = NowMs();
    ASSERT_EQ(link.Login()[12], 0);
    EXPECT_GE(NowMs() - start, 300);
    start = NowMs();
    ASSERT_TRUE(link.Send(MakeSubmit(2, "13900000000", "slow")));
    ASSERT_EQ(link.ReadCommand(kSubmitResp).size(), 21u);
    EXPECT_GE(NowMs() - start, 300);
}

TEST(SimFaults, DropAfterClosesTheLinkAndTheLibraryLogsInAgain) {
    SimProcess sim({"--drop-after", "2"});
    SimClient client;
    ASSERT_EQ(client.Start(sim.port()), 0);
    ASSERT_EQ(client.Submit(MakeRequest("second packet", 1)), 0);
    EXPECT_TRUE(sim.WaitForOutput("dropped after 2 packets"));
    EXPECT_TRUE(client.WaitForResults(1));
    EXPECT_TRUE(sim.WaitForOutput("login of account", 5000, 2));
}

TEST(SimFaults, NoAnswerRatioOneLeavesSubmissionsToTimeOut) {
    SimProcess sim({"--no-answer-ratio", "1"});
    SimClient client;
    ASSERT_EQ(client.Start(sim.port()), 0);
    ASSERT_EQ(client.Submit(MakeRequest("into the void", 1)), 0);
    ASSERT_TRUE(client.WaitForResults(1, 8000));
    EXPECT_EQ(client.Results()[0].ErrorCode, ERR_RESPONSE_TIMEOUT);
}

TEST(SimFaults, FragmentedPacketsStillReachTheLibraryWhole) {
    SimProcess sim({"--fragment", "--report-delay", "0"});
    SimClient client;
    ASSERT_EQ(client.Start(sim.port()), 0);
    SubmitRequest request = MakeRequest("in pieces", 1);
    request.Registered_Delivery = 1;
    ASSERT_EQ(client.Submit(request), 0);
    ASSERT_TRUE(client.WaitForResults(1));
    EXPECT_EQ(client.Results()[0].ErrorCode, 0);
    ASSERT_TRUE(client.WaitForReports(1));
    EXPECT_EQ(std::string(client.Reports()[0].Stat, 7), "DELIVRD");
}

TEST(SimFaults, ResetEveryCutsTheLinkAndTheLibraryComesBack) {
    SimProcess sim({"--reset-every", "1"});
    SimClient client;
    ASSERT_EQ(client.Start(sim.port()), 0);
    ASSERT_TRUE(sim.WaitForOutput("reset (--reset-every 1)", 5000));
    ASSERT_TRUE(sim.WaitForOutput("login of account", 5000, 2));
    ASSERT_EQ(client.Submit(MakeRequest("after the reset", 1)), 0);
    ASSERT_TRUE(client.WaitForResults(1));
}

// --- Malformed streams ---------------------------------------------------------------------

TEST(SimMalformed, BadStreamsCloseOnlyTheirOwnLink) {
    SimProcess sim;
    SimClient bystander;
    ASSERT_EQ(bystander.Start(sim.port()), 0);
    int32_t submitted = 0;
    auto bystanderIsServed = [&] {
        ++submitted;
        if (bystander.Submit(MakeRequest("still served", submitted)) != 0) return false;
        if (!bystander.WaitForResults(static_cast<size_t>(submitted))) return false;
        return bystander.Results().back().ErrorCode == 0;
    };
    Bytes tooShort = {0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 1};
    Bytes tooLong = {0, 0, 0x13, 0x88, 0, 0, 0, 4, 0, 0, 0, 1};
    Bytes garbage(64);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
    Bytes cutOff = MakeSubmit(9, "13900000000", "never finished");
    cutOff.resize(40);
    struct Case {
        const char* name;
        bool login;
        Bytes bytes;
        bool closedBySim;
    } cases[] = {
        {"length below 12", false, tooShort, true},
        {"length above 4096", true, tooLong, true},
        {"garbage", true, garbage, true},
        {"packet cut off, then the client leaves", true, cutOff, false},
    };
    for (const Case& c : cases) {
        {
            RawLink link(sim.port());
            if (c.login) {
                ASSERT_EQ(link.Login()[12], 0) << c.name;
            }
            ASSERT_TRUE(link.Send(c.bytes)) << c.name;
            if (c.closedBySim) {
                EXPECT_TRUE(link.WaitForClose()) << c.name;
            }
        }
        EXPECT_TRUE(bystanderIsServed()) << "after " << c.name;
    }
    EXPECT_TRUE(sim.WaitForOutput("Total_Length below 12 or above 4096", 5000, 3));
    EXPECT_TRUE(sim.WaitForOutput("closed by the client in the middle of a packet"));
    EXPECT_EQ(sim.CountInOutput("login of account"), 4u) << "the bystander never had to log in again";
    EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace brenvik::test

namespace brenvik::test {
namespace {

TEST(SimOutput, QuietPrintsOnlyTheListeningLineAndLogGetsEverything) {
    char path[] = "/tmp/brenvik-sim-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        SimProcess sim({"--quiet", "--log", path});
        SimClient client;
        ASSERT_EQ(client.Start(sim.port()), 0);
        ASSERT_EQ(client.Submit(MakeRequest("logged", 1)), 0);
        ASSERT_TRUE(client.WaitForResults(1));
        auto logText = [&] {
            std::ifstream file(path);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        };
        EXPECT_TRUE(WaitUntil([&] { return logText().find("status: links 1 |") != std::string::npos; }));
        EXPECT_NE(logText().find("login of account 901234 accepted"), std::string::npos);
        EXPECT_EQ(logText().find(kSimSecret), std::string::npos);
        client.client().Close();
        EXPECT_EQ(sim.Stop(), 0);
        EXPECT_EQ(sim.Output(), "listening on 127.0.0.1:" + std::to_string(sim.port()) + "\n");
    }
    ::unlink(path);
}

}  // namespace
}  // namespace brenvik::test
