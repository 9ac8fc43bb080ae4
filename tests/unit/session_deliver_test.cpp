// CMPP_DELIVERs on a session: answered by the session and handed on once the answer is written,
// tried again on the next link while maxRetries allows; or left for the application to answer,
// at most manualAcks at a time, the reading held back beyond that.
#include <gtest/gtest.h>

#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

Bytes Deliver(uint32_t sequenceId, uint64_t msgId, bool report = false) {
    DeliverFields fields;
    fields.msgId = msgId;
    if (report) {
        fields.registeredDelivery = 1;
        fields.content = MakeReportContent(99, "DELIVRD", "13900000001", 1);
    } else {
        fields.content = {'h', 'i'};
    }
    return MakeDeliver(sequenceId, fields);
}

TEST(SessionDeliver, AnsweredThenHandedOnOnceTheAnswerIsWritten) {
    for (ProtocolVersion version : {ProtocolVersion::V20, ProtocolVersion::V30}) {
        SessionSettings settings = SessionHarness::DefaultSettings();
        settings.version = version;
        SessionHarness h(settings);
        h.LogIn();
        DeliverFields fields;
        fields.msgId = 0xA1A2A3A4A5A6A7A8ull;
        fields.content = {'h', 'i'};
        h.Feed(version == ProtocolVersion::V30 ? MakeDeliver30(0x56, fields) : MakeDeliver(0x56, fields));
        EXPECT_TRUE(h.EngineEvents(CMPP_EVENT_DELIVER).empty());  // its answer is not written yet
        h.FlushUpTo(5);
        EXPECT_TRUE(h.EngineEvents(CMPP_EVENT_DELIVER).empty());
        const Written answer = h.Flush();
        ASSERT_EQ(answer.packets.size(), 1u);
        Bytes expected{0,    0,    0,    0x15, 0x80, 0,    0,    5,    0,    0, 0,
                       0x56, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0};
        if (version == ProtocolVersion::V30) {
            expected[3] = 0x18;
            expected.resize(24, 0);
        }
        EXPECT_EQ(Hex(answer.packets[0]), Hex(expected));
        const std::vector<EngineEvent> delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].deliverMsgId, 0xA1A2A3A4A5A6A7A8ull);
        EXPECT_EQ(delivered[0].unansweredOn, 0u);
    }
}

// An answer the lost link did not carry goes again right behind the next login while
// maxRetries allows (tries after the first); past that the delivery is dropped, with no event.
TEST(SessionDeliver, AnswerNotWrittenIsTriedOnTheNextLinkWhileRetriesLast) {
    for (int32_t maxRetries : {0, 1, 2}) {
        SessionSettings settings = SessionHarness::DefaultSettings();
        settings.maxRetries = maxRetries;
        SessionHarness h(settings);
        h.LogIn();
        h.Feed(Deliver(0x60, 5, true));
        int32_t tries = 1;
        for (; tries <= 3; ++tries) {
            h.session.Closed(h.now, LinkLossReason::WriteFailed);
            h.now = h.session.NextConnectAt();
            h.Connect();
            const Written login = h.Flush();
            h.Feed(MakeConnectResp(SequenceOf(login.packets.at(0)), 0));
            if (h.session.PendingOutputLength() == 0) break;  // given up
        }
        EXPECT_EQ(tries, maxRetries + 1) << maxRetries;
        EXPECT_TRUE(h.EngineEvents(CMPP_EVENT_REPORT).empty());
    }
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.maxRetries = 1;
    SessionHarness h(settings);
    h.LogIn();
    h.Feed(Deliver(0x61, 6, true));
    h.session.Closed(h.now, LinkLossReason::WriteFailed);
    h.now = h.session.NextConnectAt();
    h.LogIn();
    EXPECT_EQ(h.Flush().Commands(), std::vector<uint32_t>{kDeliverResp});
    EXPECT_EQ(h.EngineEvents(CMPP_EVENT_REPORT).size(), 1u);
}

SessionSettings Manual(int32_t bound) {
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.manualAcks = bound;
    return settings;
}

TEST(SessionDeliver, ManualAnswersAreTheApplicationsAndBoundTheReading) {
    SessionHarness h(Manual(2));
    h.LogIn();
    Bytes three = Deliver(0x70, 1);
    for (const Bytes& more : {Deliver(0x71, 2), Deliver(0x72, 3)})
        three.insert(three.end(), more.begin(), more.end());
    const size_t taken = h.session.Received(three.data(), three.size(), h.now);
    h.Collect();
    // Two handed on unanswered; the third waits unread for a place.
    std::vector<EngineEvent> delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_FALSE(h.session.WantsRead());
    EXPECT_EQ(h.session.PendingOutputLength(), 0u);
    EXPECT_EQ(delivered[0].unansweredOn, h.session.Connection());
    EXPECT_EQ(h.session.UnansweredDeliveries(), 2);

    const DeliveryAck first{delivered[0].unansweredOn, delivered[0].deliverSequence,
                            delivered[0].deliverMsgId};
    EXPECT_TRUE(h.session.Acknowledge(first, h.now));
    EXPECT_FALSE(h.session.Acknowledge(first, h.now));  // answered already
    h.Collect();
    if (taken < three.size()) h.Feed(Bytes(three.begin() + static_cast<ptrdiff_t>(taken), three.end()));
    delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].deliverSequence, 0x72u);
    const Written answer = h.Flush();
    ASSERT_EQ(answer.Commands(), std::vector<uint32_t>{kDeliverResp});
    EXPECT_EQ(SequenceOf(answer.packets[0]), 0x70u);

    // A new connection voids what the old one left unanswered: the gateway sends it again.
    const DeliveryAck second{delivered[1].unansweredOn, delivered[1].deliverSequence,
                             delivered[1].deliverMsgId};
    h.session.Closed(h.now, LinkLossReason::ClosedByGateway);
    h.now = h.session.NextConnectAt();
    h.LogIn();
    EXPECT_FALSE(h.session.Acknowledge(second, h.now));
    EXPECT_EQ(h.session.UnansweredDeliveries(), 0);
    h.Feed(Deliver(0x71, 2));
    delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_NE(delivered[3].unansweredOn, second.connection);
    EXPECT_TRUE(h.session.Acknowledge(
        DeliveryAck{delivered[3].unansweredOn, delivered[3].deliverSequence, delivered[3].deliverMsgId},
        h.now));
}

TEST(SessionDeliver, CopyOfAnUnansweredDeliveryTakesNoPlace) {
    SessionHarness h(Manual(2));
    h.LogIn();
    h.Feed(Deliver(0x80, 8));
    h.Feed(Deliver(0x80, 8));  // sent again by the gateway: one answer serves both
    EXPECT_TRUE(h.session.WantsRead());
    h.Feed(Deliver(0x81, 9));
    EXPECT_EQ(h.EngineEvents(CMPP_EVENT_DELIVER).size(), 3u);
    EXPECT_EQ(h.session.UnansweredDeliveries(), 2);
}

// At the bound only a DELIVER waits for a place: a link test before it is read and answered,
// and nothing behind the waiting DELIVER is.
TEST(SessionDeliver, AtTheBoundOnlyTheNextDeliverWaits) {
    SessionHarness h(Manual(1));
    h.LogIn();
    h.Feed(Deliver(0x90, 1));
    EXPECT_EQ(h.session.UnansweredDeliveries(), 1);
    EXPECT_TRUE(h.session.WantsRead());
    Bytes more = MakeActiveTest(60);
    for (const Bytes& next : {Deliver(0x91, 2), MakeActiveTest(61)})
        more.insert(more.end(), next.begin(), next.end());
    const size_t taken = h.session.Received(more.data(), more.size(), h.now);
    h.Collect();
    EXPECT_FALSE(h.session.WantsRead());
    EXPECT_EQ(h.EngineEvents(CMPP_EVENT_DELIVER).size(), 1u);
    const Written answered = h.Flush();
    ASSERT_EQ(answered.Commands(), std::vector<uint32_t>{kActiveTestResp});
    EXPECT_EQ(SequenceOf(answered.packets[0]), 60u);

    const EngineEvent first = h.EngineEvents(CMPP_EVENT_DELIVER)[0];
    EXPECT_TRUE(h.session.Acknowledge(
        DeliveryAck{first.unansweredOn, first.deliverSequence, first.deliverMsgId}, h.now));
    h.Collect();
    if (taken < more.size()) h.Feed(Bytes(more.begin() + static_cast<ptrdiff_t>(taken), more.end()));
    EXPECT_EQ(h.EngineEvents(CMPP_EVENT_DELIVER).size(), 2u);
    // The answer, then the second link test, which waited behind the DELIVER.
    EXPECT_EQ(h.Flush().Commands(), (std::vector<uint32_t>{kDeliverResp, kActiveTestResp}));
}

// A packet begun in the buffer while the reading was held at the bound has its time counted from
// when the reading resumes: the session itself was not taking the rest, so the gateway stalled
// nothing.
TEST(SessionDeliver, ThePartOfAPacketHeldAtTheBoundIsNotAStall) {
    SessionHarness h(Manual(1));
    h.LogIn();
    const int64_t complete = SessionHarness::DefaultSettings().timing.packetCompleteMs;
    h.Feed(Deliver(0xA0, 1));
    Bytes more = Deliver(0xA1, 2);
    const Bytes third = Deliver(0xA2, 3);
    const size_t half = third.size() / 2;
    more.insert(more.end(), third.begin(), third.begin() + static_cast<ptrdiff_t>(half));
    ASSERT_EQ(h.session.Received(more.data(), more.size(), h.now), more.size());
    h.Collect();
    // Each place freed late: the next DELIVER comes through and the reading is held again.
    for (uint32_t sequence : {0xA0u, 0xA1u}) {
        h.now += 3 * complete;
        h.session.Tick(h.now);
        const std::vector<EngineEvent> delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
        ASSERT_FALSE(delivered.empty());
        const EngineEvent& last = delivered.back();
        ASSERT_EQ(last.deliverSequence, sequence);
        EXPECT_TRUE(h.session.Acknowledge(
            DeliveryAck{last.unansweredOn, last.deliverSequence, last.deliverMsgId}, h.now));
        h.session.Tick(h.now);
        h.Collect();
    }
    EXPECT_FALSE(h.SawLoss(LinkLossReason::Stalled));
    EXPECT_TRUE(h.session.LoggedIn());
    h.Feed(Bytes(third.begin() + static_cast<ptrdiff_t>(half), third.end()));
    const std::vector<EngineEvent> delivered = h.EngineEvents(CMPP_EVENT_DELIVER);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].deliverSequence, 0xA2u);
    // With a place free, the gateway's own stall still counts.
    EXPECT_TRUE(h.session.Acknowledge(
        DeliveryAck{delivered[2].unansweredOn, delivered[2].deliverSequence, delivered[2].deliverMsgId},
        h.now));
    h.Feed(Bytes(third.begin(), third.begin() + static_cast<ptrdiff_t>(half)));
    h.now += complete + 1;
    h.session.Tick(h.now);
    h.Collect();
    EXPECT_TRUE(h.SawLoss(LinkLossReason::Stalled));
}

}  // namespace
}  // namespace brenvik::test
