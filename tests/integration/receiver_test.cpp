// The receiver thread against a scripted gateway: answers to CMPP_ACTIVE_TEST and CMPP_DELIVER,
// matching CMPP_SUBMIT_RESP, reading packets however they are split, and repairing the link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "support/client_peer.h"
#include "support/send_override.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

// Collects delivered messages and reports from the two callbacks.
class DeliveryCollector {
public:
    static void BRENVIK_CALL OnDeliver(void* self, const void* payload) {
        auto* c = static_cast<DeliveryCollector*>(self);
        std::lock_guard<std::mutex> hold(c->mutex_);
        c->delivers_.push_back(*static_cast<const DeliverEvent*>(payload));
    }
    static void BRENVIK_CALL OnReport(void* self, const void* payload) {
        auto* c = static_cast<DeliveryCollector*>(self);
        std::lock_guard<std::mutex> hold(c->mutex_);
        c->reports_.push_back(*static_cast<const ReportEvent*>(payload));
    }
    void Attach(StartupArguments& arguments) {
        arguments.userData = this;
        arguments.DeliverCallback = &OnDeliver;
        arguments.ReportCallback = &OnReport;
    }
    std::vector<DeliverEvent> Delivers() {
        std::lock_guard<std::mutex> hold(mutex_);
        return delivers_;
    }
    std::vector<ReportEvent> Reports() {
        std::lock_guard<std::mutex> hold(mutex_);
        return reports_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return delivers_.size() + reports_.size();
    }

private:
    std::mutex mutex_;
    std::vector<DeliverEvent> delivers_;
    std::vector<ReportEvent> reports_;
};

class Receiver : public ::testing::Test {
protected:
    void Start(StartupArguments arguments, Timing timing = FastTiming()) {
        client = std::make_unique<CmppClient>(timing);
        ASSERT_EQ(client->Startup(arguments), 0);
        peer = std::make_unique<CmppClientTestPeer>(*client);
    }
    void Start() {
        StartupArguments arguments = ArgumentsFor(gateway);
        deliveries.Attach(arguments);
        Start(arguments);
    }
    void TearDown() override {
        if (client) client->Close();
    }
    // The gateway answers logins in 3.0's shape; then, on the gateway's thread, afterLogin.
    void Answer30Logins(std::function<void(const ReceivedPacket&)> afterLogin = {}) {
        gateway.SetLoginStatus(std::nullopt);
        gateway.SetOnPacket([this, afterLogin](const ReceivedPacket& p) {
            if (p.commandId != kConnect) return;
            gateway.SendTo(p.connection, MakeConnectResp30(p.sequenceId, 0));
            if (afterLogin) afterLogin(p);
        });
    }
    // An answered CMPP_ACTIVE_TEST proves that everything sent before it has been read.
    void ExpectLinkReads(uint32_t sequenceId) {
        size_t before = gateway.CountOf(kActiveTestResp);
        ASSERT_TRUE(gateway.Send(MakeActiveTest(sequenceId)));
        ASSERT_TRUE(gateway.WaitForCount(kActiveTestResp, before + 1));
    }

    FakeGateway gateway;
    DeliveryCollector deliveries;
    ResultCollector results;
    std::unique_ptr<CmppClient> client;
    std::unique_ptr<CmppClientTestPeer> peer;
};

TEST_F(Receiver, AnswersActiveTestWithItsSequenceId) {
    Start();
    ExpectLinkReads(0x55);
    EXPECT_EQ(Hex(gateway.PacketsOf(kActiveTestResp)[0].bytes), "00 00 00 0D 80 00 00 08 00 00 00 55 00");
}

TEST_F(Receiver, AnswersDeliverBeforeHandingItOn) {
    Start();
    DeliverFields fields;
    fields.msgId = 0xA1A2A3A4A5A6A7A8ull;
    fields.content = {'h', 'i'};
    ASSERT_TRUE(gateway.Send(MakeDeliver(0x56, fields)));
    ASSERT_TRUE(gateway.WaitForCount(kDeliverResp, 1));
    EXPECT_EQ(Hex(gateway.PacketsOf(kDeliverResp)[0].bytes),
              "00 00 00 15 80 00 00 05 00 00 00 56 A1 A2 A3 A4 A5 A6 A7 A8 00");
    ASSERT_TRUE(WaitUntil([&] { return deliveries.Count() == 1; }));
    DeliverEvent event = deliveries.Delivers()[0];
    EXPECT_STREQ(event.Sequence_Id, "86");
    EXPECT_STREQ(event.MsgIdHigh, "2711790500");
    EXPECT_EQ(event.Msg_Length, 2);
    EXPECT_STREQ(event.Msg_Content, "hi");
}

TEST_F(Receiver, DeliverWhoseAnswersAllFailIsDroppedAfterMaxRetriesReconnects) {
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.maxRetries = 3;
    deliveries.Attach(arguments);
    Start(arguments);
    ScopedSendOverride failing(SendMode::FailDeliverResp);
    ASSERT_TRUE(gateway.Send(MakeDeliver(0x56, DeliverFields{})));
    // The first answer and three retries, each failure rebuilding the link; then it is given up.
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 5));
    ScopedSendOverride::Set(SendMode::Forward);
    ExpectLinkReads(0x57);
    EXPECT_EQ(ScopedSendOverride::Count(kDeliverResp), 4);
    EXPECT_EQ(gateway.Connections(), 5);
    EXPECT_EQ(gateway.CountOf(kDeliverResp), 0u);
    EXPECT_EQ(deliveries.Count(), 0u);
}

// Answers read in the same read as a DELIVER whose answer cannot be written are still answers:
// matched and handed on before the link is rebuilt, never dropped with the old link's bytes.
TEST_F(Receiver, AnswersBehindADeliverWhoseAnswerFailsAreHandedOn) {
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = 10;
    arguments.maxRetries = 0;
    results.Attach(arguments);
    Start(arguments);
    for (int i = 0; i < 10; ++i) {
        SubmitRequest request = MakeRequest("x", i);
        ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    }
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 10));
    Bytes burst = MakeDeliver(0x56, DeliverFields{});
    uint64_t msgId = 500;
    for (const ReceivedPacket& submit : gateway.PacketsOf(kSubmit)) {
        const Bytes answer = MakeSubmitResp(submit.sequenceId, msgId++, 0);
        burst.insert(burst.end(), answer.begin(), answer.end());
    }
    ScopedSendOverride failing(SendMode::FailDeliverResp);
    ASSERT_TRUE(gateway.Send(burst));  // one write: the receiver reads it whole
    ASSERT_TRUE(results.WaitForCount(10));
    for (const SubmitResultEvent& result : results.Results()) EXPECT_EQ(result.ErrorCode, 0);
    ASSERT_TRUE(gateway.WaitForConnections(2));
    EXPECT_EQ(gateway.CountOf(kDeliverResp), 0u);  // unanswered: the gateway sends it again
}

// maxRetries counts the attempts after the first: even 0 answers and hands on every message and
// report.
class ReceiverRetries : public Receiver, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ReceiverRetries, EveryMessageAndReportIsAnsweredAndHandedOn) {
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.maxRetries = GetParam();
    deliveries.Attach(arguments);
    Start(arguments);
    DeliverFields report;
    report.registeredDelivery = 1;
    report.content = MakeReportContent(77, "DELIVRD", "13900000000", 1);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(gateway.Send(MakeDeliver(0x60 + i, DeliverFields{})));
        ASSERT_TRUE(gateway.Send(MakeDeliver(0x70 + i, report)));
    }
    ASSERT_TRUE(gateway.WaitForCount(kDeliverResp, 10));
    ASSERT_TRUE(
        WaitUntil([&] { return deliveries.Delivers().size() == 5 && deliveries.Reports().size() == 5; }));
    EXPECT_EQ(gateway.Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(MaxRetries, ReceiverRetries, ::testing::Values(0, 1, 3));

// A gateway that accepts every login and drops the link at once is not flooded with logins: only
// a link that did real work makes the next reconnect immediate.
TEST_F(Receiver, LinkDroppedRightAfterItsLoginIsRebuiltAtTheBackOffPace) {
    gateway.SetOnPacket([&](const ReceivedPacket& p) {
        if (p.commandId == kConnect) gateway.CloseConnection();
    });
    Timing timing = FastTiming();
    timing.reconnectFirstDelayMs = 100;
    timing.reconnectMaxDelayMs = 3000;
    client = std::make_unique<CmppClient>(timing);
    client->Startup(ArgumentsFor(gateway));  // 0, or -1 when the close overtakes the answer
    ASSERT_TRUE(gateway.WaitForConnections(2));
    // Watching a rate: connections after 0, 0.1, 0.3 and 0.7 s of back-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LE(gateway.Connections(), 5);
}

// A 3.0 gateway may send its status reports in the 60-byte layout (Dest_terminal_Id of 21): it is
// answered and handed on like the 71-byte one.
TEST_F(Receiver, ThreeZeroReportsOfEitherLayoutAreAnsweredAndHandedOn) {
    Answer30Logins();
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.version = ProtocolVersion::V30;
    deliveries.Attach(arguments);
    Start(arguments);
    DeliverFields narrow;
    narrow.registeredDelivery = 1;
    narrow.content = MakeReportContent(77, "DELIVRD", "13900000001", 1);  // 60 bytes
    DeliverFields wide = narrow;
    wide.content.insert(wide.content.begin() + 56, 11, 0);  // Dest_terminal_Id of 32: 71 bytes
    wide.content[35] = '2';
    ASSERT_TRUE(gateway.Send(MakeDeliver30(0x31, narrow)));
    ASSERT_TRUE(gateway.Send(MakeDeliver30(0x32, wide)));
    ASSERT_TRUE(gateway.WaitForCount(kDeliverResp, 2));
    ASSERT_TRUE(WaitUntil([&] { return deliveries.Reports().size() == 2; }));
    EXPECT_STREQ(deliveries.Reports()[0].Dest_terminal_Id, "13900000001");
    EXPECT_STREQ(deliveries.Reports()[1].Dest_terminal_Id, "23900000001");
    EXPECT_STREQ(deliveries.Reports()[0].Stat, "DELIVRD");
    EXPECT_EQ(gateway.Connections(), 1);
}

// A link rebuilt for a packet it could not take has not proven itself: a gateway that sends a
// malformed CMPP_DELIVER after every login is met at the back-off pace, not in a tight loop.
TEST_F(Receiver, LinkRebuiltForABadDeliverReconnectsAtTheBackOffPace) {
    DeliverFields fields;
    fields.content = {'h', 'i'};
    Bytes bad = MakeDeliver30(0x33, fields);
    bad[12 + 76] = 3;  // Msg_Length past where Total_Length ends the content
    Answer30Logins([&](const ReceivedPacket& p) { gateway.SendTo(p.connection, bad); });
    Timing timing = FastTiming();
    timing.reconnectFirstDelayMs = 100;
    timing.reconnectMaxDelayMs = 3000;
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.version = ProtocolVersion::V30;
    client = std::make_unique<CmppClient>(timing);
    client->Startup(arguments);  // 0, or -1 when the rebuild overtakes the login answer
    ASSERT_TRUE(gateway.WaitForConnections(2));
    // Watching a rate: connections after 0.1, 0.3, 0.7 s of back-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LE(gateway.Connections(), 6);
    EXPECT_EQ(gateway.CountOf(kDeliverResp), 0u);
}

TEST_F(Receiver, ConnectRespStatusDecidesWhetherTheLinkIsRebuilt) {
    Start();
    ASSERT_TRUE(gateway.Send(MakeConnectResp(1, 0)));
    ExpectLinkReads(3);
    EXPECT_EQ(gateway.Connections(), 1);

    ASSERT_TRUE(gateway.Send(MakeConnectResp(4, 3)));
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 2));
    EXPECT_EQ(gateway.PacketsOf(kConnect)[1].connection, 1);

    // A CMPP_CONNECT_RESP of another length is no login, whatever its Status byte reads.
    ASSERT_TRUE(gateway.WaitForConnections(2));
    ASSERT_TRUE(gateway.Send(MakePacket(kConnectResp, 5)));
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 3));
    EXPECT_EQ(gateway.PacketsOf(kConnect)[2].connection, 2);
}

TEST_F(Receiver, SubmitRespFreesTheFirstOccupiedSlotWithItsSequenceId) {
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.windowSize = 4;
    results.Attach(arguments);
    Start(arguments);
    for (const char* sequence : {"100", "555", "555", "555"}) {
        SubmitRequest request = MakeRequest("x");
        std::strcpy(request.Sequence_Id, sequence);
        ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    }
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 4));
    ASSERT_TRUE(gateway.Send(MakeSubmitResp(555, 1, 0)));  // frees slot 1
    ASSERT_TRUE(results.WaitForCount(1));
    EXPECT_FALSE(SlotOccupied(peer->Slot(1)));

    ASSERT_TRUE(gateway.Send(MakeSubmitResp(555, 10376293541461622784ull, 0x85)));
    ASSERT_TRUE(results.WaitForCount(2));
    EXPECT_FALSE(SlotOccupied(peer->Slot(2)));
    EXPECT_TRUE(SlotOccupied(peer->Slot(3)));
    EXPECT_EQ(peer->SemaphoreCount(), 2);
    SubmitResultEvent result = results.Results()[1];
    EXPECT_EQ(result.ErrorCode, -123);
    // A 20-digit Msg_Id fills its field; the Sequence_Id text follows at once.
    EXPECT_EQ(std::string(result.Msg_Id, 20), "10376293541461622784");
    EXPECT_STREQ(result.Sequence_Id, "555");

    ASSERT_TRUE(gateway.Send(MakeSubmitResp(999, 2, 0)));  // matches nothing
    ExpectLinkReads(7);
    EXPECT_EQ(results.Count(), 2u);
    EXPECT_EQ(peer->SemaphoreCount(), 2);
}

// A CMPP_SUBMIT_RESP is read by its 2.0 shape, 21 bytes: one of another length (the 3.0 shape,
// or a bare header) answers nothing, whatever its byte 20 holds, and rebuilds the link.
struct SubmitRespShape {
    const char* what;
    size_t bodyLength;  // Msg_Id, then the Result at byte 20 of the packet
    bool answers;
};

class ReceiverSubmitRespShapes : public Receiver, public ::testing::WithParamInterface<SubmitRespShape> {};

TEST_P(ReceiverSubmitRespShapes, OnlyTheVersionsShapeAnswersASubmission) {
    StartupArguments arguments = ArgumentsFor(gateway);
    results.Attach(arguments);
    Start(arguments);
    SubmitRequest request = MakeRequest("x");
    ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1));
    Bytes body(GetParam().bodyLength, 0);
    if (body.size() >= 9) body[7] = 0x2A;  // Msg_Id 42
    if (body.size() >= 12) body[11] = 8;   // a 3.0 Result of 8 in four bytes
    ASSERT_TRUE(gateway.Send(MakePacket(kSubmitResp, gateway.PacketsOf(kSubmit)[0].sequenceId, body)));
    if (GetParam().answers) {
        ASSERT_TRUE(results.WaitForCount(1));
        EXPECT_EQ(results.Results()[0].ErrorCode, 0);
        EXPECT_STREQ(results.Results()[0].Msg_Id, "42");
        EXPECT_EQ(gateway.Connections(), 1);
        return;
    }
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 2));
    ASSERT_TRUE(gateway.WaitForConnections(2));
    ExpectLinkReads(9);  // the new link works, and nothing was taken as an answer
    EXPECT_EQ(results.Count(), 0u);
    EXPECT_TRUE(SlotOccupied(peer->Slot(0)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverSubmitRespShapes,
                         ::testing::Values(SubmitRespShape{"TwentyOneBytes", 9, true},
                                           SubmitRespShape{"ThreeZeroShape", 12, false},
                                           SubmitRespShape{"HeaderOnly", 0, false}),
                         [](const ::testing::TestParamInfo<SubmitRespShape>& info) {
                             return info.param.what;
                         });

// The record carries the gateway's Result as sent beside the ErrorCode; on 3.0 a Result above
// 255 reads as ERR_GATEWAY_RESULT, so no answer can pass for one of the library's own codes.
struct GatewayResultCase {
    const char* what;
    ProtocolVersion version;
    uint32_t result;
    int32_t errorCode;
    int32_t recordResult;
};

class ReceiverGatewayResults : public Receiver, public ::testing::WithParamInterface<GatewayResultCase> {};

TEST_P(ReceiverGatewayResults, RecordCarriesTheResultAsSentAndACodeOfItsOwn) {
    const GatewayResultCase& c = GetParam();
    const bool v30 = c.version == ProtocolVersion::V30;
    if (v30) Answer30Logins();
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.version = c.version;
    results.Attach(arguments);
    Start(arguments);
    SubmitRequest request = MakeRequest("x");
    ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1));
    const uint32_t sequenceId = gateway.PacketsOf(kSubmit)[0].sequenceId;
    ASSERT_TRUE(gateway.Send(v30 ? MakeSubmitResp30(sequenceId, 7, c.result)
                                 : MakeSubmitResp(sequenceId, 7, static_cast<uint8_t>(c.result))));
    ASSERT_TRUE(results.WaitForCount(1));
    const SubmitResultEvent result = results.Results()[0];
    EXPECT_EQ(result.ErrorCode, c.errorCode);
    EXPECT_EQ(result.Result, c.recordResult);
    EXPECT_STREQ(result.Msg_Id, "7");
    EXPECT_EQ(gateway.CountOf(kSubmit), 1u);  // answered: never sent again
}

INSTANTIATE_TEST_SUITE_P(
    Results, ReceiverGatewayResults,
    ::testing::Values(
        GatewayResultCase{"V20Accepted", ProtocolVersion::V20, 0, 0, 0},
        GatewayResultCase{"V20HighByte", ProtocolVersion::V20, 0x85, -123, 133},
        GatewayResultCase{"V30Accepted", ProtocolVersion::V30, 0, 0, 0},
        GatewayResultCase{"V30Byte", ProtocolVersion::V30, 200, 200, 200},
        GatewayResultCase{"V30JustAboveAByte", ProtocolVersion::V30, 256, ERR_GATEWAY_RESULT, 256},
        GatewayResultCase{"V30LikeNotSent", ProtocolVersion::V30, 5002, ERR_GATEWAY_RESULT, 5002},
        GatewayResultCase{"V30LikeTimedOut", ProtocolVersion::V30, 5003, ERR_GATEWAY_RESULT, 5003},
        GatewayResultCase{"V30Largest", ProtocolVersion::V30, 0xFFFFFFFFu, ERR_GATEWAY_RESULT, -1}),
    [](const ::testing::TestParamInfo<GatewayResultCase>& info) { return info.param.what; });

TEST_F(Receiver, ResponseToAQueuedSlotLowersPendingSends) {
    StartupArguments arguments = ArgumentsFor(gateway);
    arguments.mode = 1;  // nothing is ever sent
    results.Attach(arguments);
    Start(arguments);
    peer->StoreWithoutSender();
    for (int i = 0; i < 2; ++i) {
        SubmitRequest request = MakeRequest("x");
        std::strcpy(request.Sequence_Id, "777");
        ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    }
    ASSERT_EQ(peer->PendingSends(), 2);
    ASSERT_TRUE(gateway.Send(MakeSubmitResp(777, 1, 0)));
    ASSERT_TRUE(results.WaitForCount(1));
    EXPECT_EQ(peer->PendingSends(), 1);
    EXPECT_TRUE(peer->SendWakeSet());
    ASSERT_TRUE(gateway.Send(MakeSubmitResp(777, 2, 0xFF)));
    ASSERT_TRUE(results.WaitForCount(2));
    EXPECT_EQ(results.Results()[1].ErrorCode, -1);
    EXPECT_EQ(peer->PendingSends(), 0);
    EXPECT_FALSE(peer->SendWakeSet());
}

TEST_F(Receiver, SameMsgIdGivesTheSameTextInResultAndReport) {
    // Reports through the callback, submission results through the queue.
    Start();
    SubmitRequest request = MakeRequest("x");
    ASSERT_EQ(client->SubmitToWindow(&request, 1000), 0);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 1));
    uint64_t msgId = 0x8000000000000000ull;
    ASSERT_TRUE(gateway.Send(MakeSubmitResp(gateway.PacketsOf(kSubmit)[0].sequenceId, msgId, 0)));
    DeliverFields report;
    report.registeredDelivery = 1;
    report.content = MakeReportContent(msgId, "DELIVRD", "13900000000", 0xFFFFFFFFu);
    ASSERT_TRUE(gateway.Send(MakeDeliver(9, report)));
    int32_t type = -1;
    DeliverEvent deliver;
    ReportEvent unused;
    SubmitResultEvent result;
    ASSERT_EQ(client->Deliver(&type, &deliver, &unused, &result, 5000), 0);
    ASSERT_EQ(type, CMPP_EVENT_SUBMIT_RESULT);
    ASSERT_TRUE(WaitUntil([&] { return deliveries.Reports().size() == 1; }));
    ReportEvent event = deliveries.Reports()[0];
    EXPECT_STREQ(result.Msg_Id, "9223372036854775808");
    EXPECT_EQ(std::string(result.Msg_Id, 20), std::string(event.Msg_Id, 20));
    EXPECT_STREQ(event.SMSC_sequence, "-1");
    EXPECT_STREQ(event.Stat, "DELIVRD");
}

// A gateway that ends the session gets its CMPP_TERMINATE_RESP; the link is then closed and
// built again, at the back-off pace when it had done no real work.
TEST_F(Receiver, TerminateFromTheGatewayIsAnsweredAndTheLinkRebuiltAtTheBackOffPace) {
    Timing timing = FastTiming();
    timing.reconnectFirstDelayMs = 300;
    Start(ArgumentsFor(gateway), timing);
    ASSERT_TRUE(gateway.Send(MakePacket(kTerminate, 5)));
    ASSERT_TRUE(gateway.WaitForCount(kTerminateResp, 1));
    const ReceivedPacket answer = gateway.PacketsOf(kTerminateResp)[0];
    EXPECT_EQ(Hex(answer.bytes), "00 00 00 0C 80 00 00 02 00 00 00 05");
    EXPECT_EQ(answer.connection, 0);
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 2));
    EXPECT_GE(gateway.PacketsOf(kConnect)[1].atMs - answer.atMs, 300 - 10);
    EXPECT_EQ(gateway.PacketsOf(kConnect)[1].connection, 1);
    ExpectLinkReads(7);
}

// The answer to a CMPP_TERMINATE that cannot be written is not tried for ever: the link is
// rebuilt all the same.
TEST_F(Receiver, TerminateWhoseAnswerCannotBeWrittenStillRebuildsTheLink) {
    Start();
    {
        ScopedSendOverride failing(SendMode::FailAll);
        ASSERT_TRUE(gateway.Send(MakePacket(kTerminate, 5)));
        ASSERT_TRUE(WaitUntil([&] { return !client->LoggedIn(); }));
    }
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 2));
    ASSERT_TRUE(WaitUntil([&] { return client->LoggedIn(); }));
    ExpectLinkReads(7);
}

TEST_F(Receiver, PacketsSplitAnywhereAreReadWhole) {
    Start();
    DeliverFields fields;
    fields.content = Bytes(140, 'z');
    fields.reserved = "RSV";
    Bytes packet = MakeDeliver(11, fields);
    ASSERT_TRUE(gateway.SendInPieces(packet, {3, 4, 5}, 15));                         // the header in pieces
    ASSERT_TRUE(gateway.SendInPieces(MakeDeliver(12, fields), {12, 40, 1, 60}, 15));  // the body in pieces
    ASSERT_TRUE(WaitUntil([&] { return deliveries.Count() == 2; }));
    for (const DeliverEvent& event : deliveries.Delivers()) {
        EXPECT_EQ(event.Msg_Length, 140);
        EXPECT_EQ(std::string(event.Msg_Content), std::string(140, 'z'));
        EXPECT_STREQ(event.Reserved, "RSV");
    }
    EXPECT_EQ(gateway.Connections(), 1);
}

struct LengthCase {
    const char* what;
    uint32_t totalLength;
    bool rebuildsLink;
};

class ReceiverLengths : public Receiver, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReceiverLengths, ImpossibleLengthsRebuildTheLinkAndLongOnesAreSkipped) {
    Start();
    Bytes packet;
    AppendBe32(packet, GetParam().totalLength);
    AppendBe32(packet, kDeliver);
    AppendBe32(packet, 1);
    if (GetParam().totalLength > 12 && GetParam().totalLength <= 4096) {
        packet.resize(GetParam().totalLength, 0x41);
    }
    ASSERT_TRUE(gateway.Send(packet));
    if (GetParam().rebuildsLink) {
        ASSERT_TRUE(gateway.WaitForCount(kConnect, 2));
    } else {
        ExpectLinkReads(2);
        EXPECT_EQ(gateway.Connections(), 1);
    }
    EXPECT_EQ(gateway.CountOf(kDeliverResp), 0u);
    EXPECT_EQ(deliveries.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TotalLength, ReceiverLengths,
                         ::testing::Values(LengthCase{"BelowHeader", 8, true}, LengthCase{"Zero", 0, true},
                                           LengthCase{"JustOverBuffer", 453, false},
                                           LengthCase{"Largest", 4096, false},
                                           LengthCase{"TooLarge", 4097, true},
                                           LengthCase{"Huge", 0xFFFFFFF0u, true}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.what; });

TEST_F(Receiver, PacketThatNeverCompletesRebuildsTheLink) {
    Start();
    Bytes packet = MakeDeliver(3, DeliverFields{});
    packet.resize(30);
    ASSERT_TRUE(gateway.Send(packet));
    int64_t sent = NowMs();
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 2, 10'000));
    EXPECT_GE(gateway.PacketsOf(kConnect)[1].atMs - sent, client->timing().packetCompleteMs - 50);
    EXPECT_EQ(deliveries.Count(), 0u);
}

TEST_F(Receiver, ReconnectsArePacedWhileTheGatewayRefusesThem) {
    Timing timing = FastTiming();
    timing.reconnectFirstDelayMs = 100;
    timing.reconnectMaxDelayMs = 400;
    StartupArguments arguments = ArgumentsFor(gateway);
    Start(arguments, timing);
    // From now on the gateway hangs up on every login.
    gateway.SetLoginStatus(std::nullopt);
    gateway.SetOnPacket([&](const ReceivedPacket& p) {
        if (p.commandId == kConnect) gateway.CloseConnection();
    });
    gateway.CloseConnection();
    ASSERT_TRUE(gateway.WaitForCount(kConnect, 6, 10'000));
    auto connects = gateway.PacketsOf(kConnect);
    // The first attempt after a working link is immediate; then 100, 200, 400 and 400 ms apart.
    const int64_t expected[] = {100, 200, 400, 400};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(connects[i + 2].atMs - connects[i + 1].atMs, expected[i] - 10) << "attempt " << i + 2;
    }
}

TEST_F(Receiver, FirstReconnectAfterAWorkingLinkIsImmediate) {
    Timing timing = FastTiming();
    timing.reconnectFirstDelayMs = 3000;
    Start(ArgumentsFor(gateway), timing);
    for (int cut = 1; cut <= 2; ++cut) {
        ExpectLinkReads(static_cast<uint32_t>(100 + cut));  // the link has done real work
        int64_t cutAt = NowMs();
        gateway.CloseConnection();
        ASSERT_TRUE(gateway.WaitForCount(kConnect, static_cast<size_t>(cut + 1)));
        EXPECT_LT(gateway.PacketsOf(kConnect)[cut].atMs - cutAt, 2500) << "cut " << cut;
        ExpectLinkReads(static_cast<uint32_t>(cut));  // the new login was accepted
    }
}

TEST_F(Receiver, CloseWhileADeliverIsArrivingSendsNoAnswerAndNoEvent) {
    Start();
    Bytes packet = MakeDeliver(3, DeliverFields{});
    packet.resize(40);
    ASSERT_TRUE(gateway.Send(packet));
    int64_t closing = NowMs();
    client->Close();
    EXPECT_LT(NowMs() - closing, 1500);
    EXPECT_EQ(gateway.CountOf(kDeliverResp), 0u);
    EXPECT_EQ(deliveries.Count(), 0u);
}

}  // namespace
}  // namespace brenvik::test
