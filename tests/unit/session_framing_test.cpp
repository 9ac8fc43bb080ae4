// The session's reading: packets split anywhere come out whole and are answered exactly; a
// Total_Length no packet can have gives the link up; a packet too long for the buffer is
// skipped; a packet begun and never finished stalls the link.
#include <gtest/gtest.h>

#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

struct Outcome {
    std::vector<int32_t> errorCodes;
    std::vector<std::string> msgIds;
    Written written;
    size_t delivered = 0;
};

Bytes MixedStream(uint32_t first, uint32_t second) {
    DeliverFields deliver;
    deliver.msgId = 0xA1A2A3A4A5A6A7A8ull;
    deliver.content = {'h', 'i'};
    Bytes stream = MakeSubmitResp(first, 0x1122334455667788ull, 0);
    for (const Bytes& more : {MakeActiveTest(0x55), MakeDeliver(0x56, deliver), MakeSubmitResp(second, 9, 5)})
        stream.insert(stream.end(), more.begin(), more.end());
    return stream;
}

Outcome RunStream(bool oneByteAtATime) {
    SessionHarness h;
    h.LogIn();
    EXPECT_EQ(h.Submit(1), 0);
    EXPECT_EQ(h.Submit(2), 0);
    const Written submits = h.Flush();
    EXPECT_EQ(submits.CountOf(kSubmit), 2u);
    const Bytes stream = MixedStream(SequenceOf(submits.packets[0]), SequenceOf(submits.packets[1]));
    if (oneByteAtATime) {
        h.FeedOneByteAtATime(stream);
    } else {
        h.Feed(stream);
    }
    Outcome outcome;
    outcome.written = h.Flush();
    for (const SubmitResultEvent& r : h.Results()) {
        outcome.errorCodes.push_back(r.ErrorCode);
        outcome.msgIds.push_back(r.Msg_Id);
    }
    outcome.delivered = h.EngineEvents(CMPP_EVENT_DELIVER).size();
    return outcome;
}

TEST(SessionFraming, PacketsSplitAnywhereComeOutWholeAndAreAnsweredExactly) {
    for (bool oneByte : {false, true}) {
        const Outcome o = RunStream(oneByte);
        EXPECT_EQ(o.errorCodes, (std::vector<int32_t>{0, 5}));
        EXPECT_EQ(o.msgIds, (std::vector<std::string>{"1234605616436508552", "9"}));
        EXPECT_EQ(o.delivered, 1u);
        ASSERT_EQ(o.written.packets.size(), 2u);
        EXPECT_EQ(Hex(o.written.packets[0]), Hex({0, 0, 0, 0x0D, 0x80, 0, 0, 8, 0, 0, 0, 0x55, 0}));
        EXPECT_EQ(Hex(o.written.packets[1]), Hex({0,    0,    0,    0x15, 0x80, 0,    0,    5,    0,    0, 0,
                                                  0x56, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0}));
    }
}

Bytes HeaderWithLength(uint32_t totalLength) {
    Bytes header;
    AppendBe32(header, totalLength);
    AppendBe32(header, kDeliver);
    AppendBe32(header, 1);
    return header;
}

TEST(SessionFraming, TotalLengthNoPacketCanHaveGivesTheLinkUp) {
    for (uint32_t totalLength : {0u, 11u, 4097u, 0xFFFFFFFFu}) {
        SessionHarness h;
        h.LogIn();
        h.FeedOneByteAtATime(HeaderWithLength(totalLength));
        EXPECT_TRUE(h.SawLoss(LinkLossReason::ProtocolError)) << totalLength;
        EXPECT_TRUE(h.session.WantsClose());
        // What else comes on the connection given up is taken and dropped.
        const Bytes test = MakeActiveTest(9);
        EXPECT_EQ(h.session.Received(test.data(), test.size(), h.now), test.size());
        EXPECT_EQ(h.session.PendingOutputLength(), 0u);
    }
}

TEST(SessionFraming, PacketTooLongForTheBufferIsSkippedAndTheNextOneHandled) {
    for (uint32_t totalLength : {453u, 4096u}) {
        SessionHarness h;
        h.LogIn();
        Bytes stream = HeaderWithLength(totalLength);
        stream.resize(totalLength, 0xEE);
        const Bytes test = MakeActiveTest(0x77);
        stream.insert(stream.end(), test.begin(), test.end());
        h.Feed(stream);
        EXPECT_TRUE(h.session.LoggedIn()) << totalLength;
        EXPECT_EQ(h.Flush().Commands(), std::vector<uint32_t>{kActiveTestResp});
        EXPECT_TRUE(h.EngineEvents(CMPP_EVENT_DELIVER).empty());
    }
}

// Answers read before a packet that breaks the link still count: the gateway took those
// submissions. An answer in the other version's shape is no answer.
TEST(SessionFraming, AnswerOfTheOtherShapeGivesTheLinkUpAfterTheAnswersBeforeIt) {
    SessionHarness h;
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    ASSERT_EQ(h.Submit(2), 0);
    const Written sent = h.Flush();
    Bytes stream = MakeSubmitResp(SequenceOf(sent.packets[0]), 1, 0);
    const Bytes wrongShape = MakeSubmitResp30(SequenceOf(sent.packets[1]), 2, 0);
    stream.insert(stream.end(), wrongShape.begin(), wrongShape.end());
    h.Feed(stream);
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].UserRef1, 1);
    EXPECT_TRUE(h.SawLoss(LinkLossReason::ProtocolError));
    EXPECT_EQ(h.session.PendingSends(), 0);  // the other was written whole: it waits for its answer
}

TEST(SessionFraming, GatewaysTerminateIsAnsweredAndTheLinkGivenUp) {
    SessionHarness h;
    h.LogIn();
    h.Feed(MakePacket(kTerminate, 0x99));
    EXPECT_TRUE(h.SawLoss(LinkLossReason::ClosedByGateway));
    EXPECT_TRUE(h.session.WantsClose());
    const Written last = h.Flush();
    ASSERT_EQ(last.packets.size(), 1u);
    EXPECT_EQ(Hex(last.packets[0]), Hex({0, 0, 0, 12, 0x80, 0, 0, 2, 0, 0, 0, 0x99}));
}

// Answers the driver does not write hold the reading back instead of piling up: the output is
// allocated once and nothing is dropped.
TEST(SessionFraming, UnwrittenAnswersHoldTheReadingBack) {
    SessionHarness h;
    h.LogIn();
    DeliverFields fields;
    fields.content = {'x'};
    Bytes stream;
    for (uint32_t i = 0; i < 100; ++i) {
        fields.msgId = i;
        const Bytes deliver = MakeDeliver(i + 1, fields);
        stream.insert(stream.end(), deliver.begin(), deliver.end());
    }
    size_t taken = 0;
    while (taken < stream.size() && h.session.WantsRead())
        taken += h.session.Received(stream.data() + taken, stream.size() - taken, h.now);
    EXPECT_LT(taken, stream.size());
    size_t answers = 0;
    while (taken < stream.size()) {
        answers += h.Flush().CountOf(kDeliverResp);
        ASSERT_TRUE(h.session.WantsRead());
        taken += h.session.Received(stream.data() + taken, stream.size() - taken, h.now);
    }
    // Packets still buffered are taken as writes make room.
    while (h.session.PendingOutputLength() > 0) answers += h.Flush().CountOf(kDeliverResp);
    EXPECT_EQ(answers, 100u);
    const std::vector<EngineEvent> delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
    ASSERT_EQ(delivered.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(delivered[i].deliverMsgId, i);
}

TEST(SessionFraming, PacketBegunAndNeverFinishedStallsTheLink) {
    SessionHarness h;
    h.LogIn();
    const Bytes test = MakeActiveTest(3);
    h.Feed(Bytes(test.begin(), test.begin() + 5));
    EXPECT_EQ(h.session.NextDeadline(), h.now + 30001);
    h.Advance(30000);
    EXPECT_TRUE(h.session.LoggedIn());
    h.Advance(1);
    EXPECT_TRUE(h.SawLoss(LinkLossReason::Stalled));
}

}  // namespace
}  // namespace brenvik::test
