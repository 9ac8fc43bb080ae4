// A session on a connection its driver logged in itself, with the driver's own window and
// keep-alive (the threads' engine): it takes over from the login, hands the CMPP_SUBMIT_RESPs
// out, answers what the gateway asks and sends no link test of its own.
#include <gtest/gtest.h>

#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

SessionSettings DriverSettings() {
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.answersToDriver = true;
    settings.sendsLinkTests = false;
    return settings;
}

TEST(SessionAdopted, TakesOverLoggedInAndHandsTheAnswersOut) {
    SessionHarness h(DriverSettings());
    h.session.Adopt(77, h.now);
    h.Collect();
    EXPECT_TRUE(h.session.LoggedIn());
    EXPECT_EQ(h.session.Connection(), 77u);
    EXPECT_EQ(h.session.PendingOutputLength(), 0u);  // the login was the driver's
    EXPECT_TRUE(h.LinkEvents().empty());

    // Split anywhere, and one left buffered when the connection goes: all reach the driver in
    // order, none is matched in the session.
    Bytes bytes = MakeSubmitResp(5, 0x51, 0);
    const Bytes second = MakeSubmitResp(6, 0x61, 8);
    bytes.insert(bytes.end(), second.begin(), second.end());
    const Bytes third = MakeSubmitResp(7, 0x71, 0);
    bytes.insert(bytes.end(), third.begin(), third.begin() + 12);
    h.FeedOneByteAtATime(bytes);
    std::vector<SubmitAnswer> answers;
    h.session.TakeAnswers(answers);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].sequenceId, 5u);
    EXPECT_EQ(answers[1].sequenceId, 6u);
    EXPECT_EQ(answers[1].result, 8u);
    h.Feed(Bytes(third.begin() + 12, third.end() - 1));
    h.session.Closed(h.now, LinkLossReason::ReadFailed);
    h.session.TakeAnswers(answers);
    EXPECT_TRUE(answers.empty());  // the third never came whole
    h.Feed(third);                 // nothing more is read on a connection given up
    h.session.TakeAnswers(answers);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(h.Results().empty());
}

TEST(SessionAdopted, AnswersTheGatewaysLinkTestsAndSendsNoneOfItsOwn) {
    SessionHarness h(DriverSettings());
    h.session.Adopt(78, h.now);
    h.AdvanceTo(h.now + 10 * h.settings.timing.linkTestIdleMs, 10000);
    EXPECT_EQ(h.Flush().CountOf(kActiveTest), 0u);
    EXPECT_TRUE(h.session.LoggedIn());

    h.Feed(MakeActiveTest(0x33));
    const Written answer = h.Flush();
    ASSERT_EQ(answer.Commands(), std::vector<uint32_t>{kActiveTestResp});
    EXPECT_EQ(SequenceOf(answer.packets[0]), 0x33u);
    // Answers to the driver's own tests are counted for it.
    const uint64_t before = h.session.LinkTestAnswers();
    h.Feed(MakePacket(kActiveTestResp, 0x34, Bytes{0}));
    h.Feed(MakePacket(kActiveTestResp, 0x35, Bytes{0}));
    EXPECT_EQ(h.session.LinkTestAnswers(), before + 2);
}

// A delivery whose answer the lost connection did not carry is answered right at the start of
// the next connection the driver hands over, and handed on once that answer is written.
TEST(SessionAdopted, AnswerOwedByALostLinkGoesFirstOnTheNextAdopted) {
    SessionHarness h(DriverSettings());
    h.session.Adopt(79, h.now);
    DeliverFields fields;
    fields.msgId = 0x99;
    fields.content = {'h', 'i'};
    h.Feed(MakeDeliver(0x44, fields));
    h.session.Closed(h.now, LinkLossReason::WriteFailed);
    h.Collect();
    EXPECT_TRUE(h.EngineEvents(CMPP_EVENT_DELIVER).empty());
    h.session.Adopt(80, h.now);
    const Written answer = h.Flush();
    ASSERT_EQ(answer.Commands(), std::vector<uint32_t>{kDeliverResp});
    EXPECT_EQ(SequenceOf(answer.packets[0]), 0x44u);
    EXPECT_EQ(h.EngineEvents(CMPP_EVENT_DELIVER).size(), 1u);
}

}  // namespace
}  // namespace brenvik::test
