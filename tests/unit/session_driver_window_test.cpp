// A session whose driver keeps its own window and keep-alive (the threads' engine): it hands the
// CMPP_SUBMIT_RESPs out, answers what the gateway asks and sends no link test of its own.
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

TEST(SessionForAWindowOfTheDriver, HandsTheAnswersOutInOrderAndMatchesNone) {
    SessionHarness h(DriverSettings());
    h.LogIn();
    // Split anywhere: both reach the driver in order, none is matched in the session.
    Bytes bytes = MakeSubmitResp(5, 0x51, 0);
    const Bytes second = MakeSubmitResp(6, 0x61, 8);
    bytes.insert(bytes.end(), second.begin(), second.end());
    h.FeedOneByteAtATime(bytes);
    std::vector<SubmitAnswer> answers;
    h.session.TakeAnswers(answers);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].sequenceId, 5u);
    EXPECT_EQ(answers[0].msgId, 0x51u);
    EXPECT_EQ(answers[1].sequenceId, 6u);
    EXPECT_EQ(answers[1].result, 8u);
    h.session.TakeAnswers(answers);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(h.Results().empty());
    // One of the wrong shape is a protocol error, as when the session matches them.
    h.Feed(MakePacket(kSubmitResp, 7, Bytes(3, 0)));
    EXPECT_TRUE(h.SawLoss(LinkLossReason::ProtocolError));
    h.session.TakeAnswers(answers);
    EXPECT_TRUE(answers.empty());
}

TEST(SessionForAWindowOfTheDriver, AnswersTheGatewaysLinkTestsAndSendsNoneOfItsOwn) {
    SessionHarness h(DriverSettings());
    h.LogIn();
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

// The driver numbers its connections itself, so the bytes it writes for one are never written
// on the next.
TEST(SessionForAWindowOfTheDriver, ConnectionCarriesTheDriversNumber) {
    SessionHarness h(DriverSettings());
    h.session.Connecting(h.now);
    h.session.Connected(h.now, 4242);
    EXPECT_EQ(h.session.Connection(), 4242u);
    h.session.Closed(h.now, LinkLossReason::ReadFailed);
    h.AdvanceTo(h.session.NextConnectAt());
    h.session.Connecting(h.now);
    h.session.Connected(h.now);
    EXPECT_NE(h.session.Connection(), 4242u);
    EXPECT_NE(h.session.Connection(), 0u);
}

}  // namespace
}  // namespace brenvik::test
