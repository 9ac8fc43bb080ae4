// Link tests on a session: the gateway's are answered; ours go out after 60 idle seconds, the
// idle time pausing while submissions wait to be sent, and a link whose tests go unanswered is
// given up.
#include <gtest/gtest.h>

#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

TEST(SessionLinkTest, GatewaysTestIsAnsweredWithItsSequenceId) {
    SessionHarness h;
    h.LogIn();
    h.Feed(MakeActiveTest(0x55));
    const Written written = h.Flush();
    ASSERT_EQ(written.packets.size(), 1u);
    EXPECT_EQ(Hex(written.packets[0]), Hex({0, 0, 0, 0x0D, 0x80, 0, 0, 8, 0, 0, 0, 0x55, 0}));
}

TEST(SessionLinkTest, GoesOutAfterSixtyIdleSecondsNotCountingTimeWithSendsWaiting) {
    SessionHarness h;
    h.LogIn();
    const int64_t loggedIn = h.now;
    EXPECT_EQ(h.session.NextDeadline(), loggedIn + 60000);
    h.AdvanceTo(loggedIn + 30000);
    ASSERT_EQ(h.Submit(1), 0);  // waits in the output for 10 s: that time is not idle
    h.AdvanceTo(loggedIn + 40000);
    EXPECT_EQ(h.Flush().Commands(), std::vector<uint32_t>{kSubmit});
    h.AdvanceTo(loggedIn + 69999);
    EXPECT_TRUE(h.Flush().packets.empty());
    h.AdvanceTo(loggedIn + 70000);
    const Written test = h.Flush();
    ASSERT_EQ(test.Commands(), std::vector<uint32_t>{kActiveTest});
    EXPECT_EQ(test.packets[0].size(), 12u);
    EXPECT_EQ(h.session.NextDeadline(),
              std::min<int64_t>(loggedIn + 130000, h.session.Window().NextOverdueAt()));
}

TEST(SessionLinkTest, LinkWhoseTestsGoUnansweredIsGivenUp) {
    for (bool answerOne : {false, true}) {
        SessionSettings settings = SessionHarness::DefaultSettings();
        settings.unansweredLinkTests = 2;
        SessionHarness h(settings);
        h.LogIn();
        const int64_t loggedIn = h.now;
        for (int period = 1; period <= 2; ++period) {
            h.AdvanceTo(loggedIn + 60000 * period);
            const Written test = h.Flush();
            ASSERT_EQ(test.Commands(), std::vector<uint32_t>{kActiveTest});
            if (answerOne && period == 2)
                h.Feed(MakePacket(kActiveTestResp, SequenceOf(test.packets[0]), {0}));
        }
        h.AdvanceTo(loggedIn + 180000);
        EXPECT_EQ(h.SawLoss(LinkLossReason::LinkTestsUnanswered), !answerOne);
        EXPECT_EQ(h.session.LoggedIn(), answerOne);
    }
}

}  // namespace
}  // namespace brenvik::test
