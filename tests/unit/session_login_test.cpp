// The session's login: the CMPP_CONNECT it queues, what each kind of answer leads to, the login
// time, the pace of reconnects, and Close with CMPP_TERMINATE.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/md5.h"
#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

// Runs the login from both ends: a test queues the CMPP_CONNECT with Connect, takes the written
// packets with Flush, answers with Feed and then reads the session's state, wishes and link
// events. Time is the harness's own `now`, passed into the session calls, so limits are checked to
// the millisecond. A loss makes the session ask for a close and schedule a reconnect; the link's
// owner confirms with Closed, and WantsConnect turns true once the delay is over. Close by the
// user takes another path, which ends without a reconnect.
TEST(SessionLogin, ConnectCarriesTheAccountTheAuthenticatorAndTheTimestamp) {
    for (ProtocolVersion version : {ProtocolVersion::V20, ProtocolVersion::V30}) {
        SessionSettings settings = SessionHarness::DefaultSettings();
        settings.version = version;
        SessionHarness h(settings);
        EXPECT_TRUE(h.session.WantsConnect(h.now));
        h.Connect();
        const Written written = h.Flush();
        ASSERT_EQ(written.packets.size(), 1u);
        const Bytes& connect = written.packets[0];
        // A 12-byte header, 6 of account, 16 of authenticator, 1 of version and 4 of timestamp: 12
        // + 6 + 16 + 1 + 4 = 39. The offsets 12, 18, 34 and 35 used below follow from this.
        ASSERT_EQ(connect.size(), 39u);
        EXPECT_EQ(ReadBe32(connect.data() + 4), kConnect);
        EXPECT_EQ(SequenceOf(connect), 101u);  // the first after firstSequence
        EXPECT_EQ(std::memcmp(connect.data() + 12, "901234", 6), 0);
        EXPECT_EQ(connect[34], version == ProtocolVersion::V30 ? 0x30 : 0x20);
        EXPECT_EQ(ReadBe32(connect.data() + 35), 1225130405u);  // 12-25 13:04:05
        // MD5 over the account, 9 zero bytes, the secret and the same timestamp text.
        uint8_t input[50] = {};
        // The account fills 0..5 and the zeros left by the initialiser stand at 6..14, so the
        // secret starts at 15, the timestamp at 21, and 21 + 10 = 31 bytes are hashed. The packet
        // carries the timestamp as a binary number, but the digest takes its ten digits as text.
        std::memcpy(input, "901234", 6);
        std::memcpy(input + 15, "secret", 6);
        std::memcpy(input + 21, "1225130405", 10);
        Md5Context md5;
        md5.Md5Init();
        md5.Md5Update(input, 31);
        md5.Md5Final();
        uint8_t digest[16];
        md5.Md5Digest(digest);
        EXPECT_EQ(std::memcmp(connect.data() + 18, digest, 16), 0);
        EXPECT_EQ(h.session.CurrentState(), LinkSession::State::LoggingIn);
        // The login time runs from the connect, so the session must be looked at again 3000 ms
        // later even if nothing arrives.
        EXPECT_EQ(h.session.NextDeadline(), h.now + 3000);
    }
}

struct LoginCase {
    const char* name;
    ProtocolVersion version;
    Bytes answer;  // the first packet after the CMPP_CONNECT
    bool loggedIn;
    // Checked just for the cases that fail to log in.
    LinkLossReason loss;
    // The status byte of the answer, kept even when the login fails; -1 when no usable connect
    // answer was read.
    int64_t lastStatus;
    bool otherVersion;
};

class SessionLoginAnswer : public ::testing::TestWithParam<LoginCase> {};

// Feeds one answer to a waiting login. An accepted login ends the test early; the other cases go
// on to the loss, the wish to close and the first reconnect delay.
TEST_P(SessionLoginAnswer, LeadsToItsOutcome) {
    const LoginCase& c = GetParam();
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.version = c.version;
    SessionHarness h(settings);
    h.Connect();
    h.Flush();
    h.Feed(c.answer);
    EXPECT_EQ(h.session.LoggedIn(), c.loggedIn);
    EXPECT_EQ(h.session.LastLoginStatus(), c.lastStatus);
    EXPECT_EQ(h.session.AnsweredInOtherVersion(), c.otherVersion);
    if (c.loggedIn) {
        EXPECT_FALSE(h.session.WantsClose());
        EXPECT_EQ(h.LinkEvents().back().state, LinkEventKind::LoggedIn);
        return;
    }
    EXPECT_TRUE(h.SawLoss(c.loss)) << c.name;
    EXPECT_TRUE(h.session.WantsClose());
    // The reconnect is already scheduled while the session still waits for its owner to close the
    // link, so this is the last event before Closed is called.
    EXPECT_EQ(h.LinkEvents().back().state, LinkEventKind::ReconnectScheduled);
    EXPECT_EQ(h.LinkEvents().back().delayMs, 1000);
    h.session.Closed(h.now);
    // No time passes between the answer and Closed, so the 1000 ms count from the same moment:
    // refused at 999, allowed at 1000.
    EXPECT_FALSE(h.session.WantsConnect(h.now + 999));
    EXPECT_TRUE(h.session.WantsConnect(h.now + 1000));
}

// Cuts a packet and makes Total_Length agree with the cut, so that it counts as whole and not as
// one still arriving. Just the lowest length byte is rewritten, which holds for lengths below 256
// with the upper bytes already 0.
Bytes Shortened(Bytes packet, size_t length) {
    packet.resize(length);
    packet[3] = static_cast<uint8_t>(length);
    return packet;
}

// The version is judged before the status: a 2.0 answer with status 5 to a 3.0 login is lost as
// OtherVersion, not LoginRefused, though the 5 is still kept as last status. The last case sends
// 12 bytes whose Total_Length claims 8, less than the header itself.
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionLoginAnswer,
    ::testing::Values(LoginCase{"accepted 2.0", ProtocolVersion::V20, MakeConnectResp(101, 0), true,
                                LinkLossReason::None, 0, false},
                      LoginCase{"accepted 3.0", ProtocolVersion::V30, MakeConnectResp30(101, 0), true,
                                LinkLossReason::None, 0, false},
                      LoginCase{"refused 3", ProtocolVersion::V20, MakeConnectResp(101, 3), false,
                                LinkLossReason::LoginRefused, 3, false},
                      LoginCase{"refused 0x80", ProtocolVersion::V20, MakeConnectResp(101, 0x80), false,
                                LinkLossReason::LoginRefused, 0x80, false},
                      LoginCase{"3.0 answer to 2.0", ProtocolVersion::V20, MakeConnectResp30(101, 0), false,
                                LinkLossReason::OtherVersion, 0, true},
                      LoginCase{"2.0 answer to 3.0", ProtocolVersion::V30, MakeConnectResp(101, 5), false,
                                LinkLossReason::OtherVersion, 5, true},
                      LoginCase{"another packet first", ProtocolVersion::V20, MakeActiveTest(7), false,
                                LinkLossReason::ProtocolError, -1, false},
                      LoginCase{"answer of neither length", ProtocolVersion::V20,
                                Shortened(MakeConnectResp(101, 0), 20), false, LinkLossReason::ProtocolError,
                                -1, false},
                      LoginCase{"Total_Length below a header", ProtocolVersion::V20,
                                Bytes{0, 0, 0, 8, 0x80, 0, 0, 1, 0, 0, 0, 1}, false,
                                LinkLossReason::ProtocolError, -1, false}),
    [](const ::testing::TestParamInfo<LoginCase>& info) {
        std::string name = info.param.name;
        // GoogleTest takes letters, digits and underscores in these names, so "accepted 2.0"
        // becomes "accepted_2_0". Two names must not become equal by this, as duplicates are
        // rejected.
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SessionLogin, NoWholeAnswerWithinTheLoginTimeGivesTheLinkUp) {
    for (bool partial : {false, true}) {
        SessionHarness h;
        h.Connect();
        h.Flush();
        const Bytes answer = MakeConnectResp(101, 0);
        // The header is whole but the body is cut, and Total_Length still promises more, so the
        // session has to keep waiting.
        if (partial) h.Feed(Bytes(answer.begin(), answer.begin() + 20));
        h.Advance(2999);
        EXPECT_EQ(h.session.CurrentState(), LinkSession::State::LoggingIn);
        h.Advance(1);
        // Both runs end at 2999 + 1 = 3000 ms; the bytes already received decide which reason is
        // given, since half an answer is not the same as silence.
        EXPECT_TRUE(h.SawLoss(partial ? LinkLossReason::ProtocolError : LinkLossReason::LoginUnanswered));
        EXPECT_TRUE(h.session.WantsClose());
    }
}

TEST(SessionLogin, NothingButTheLoginGoesOutBeforeItIsAccepted) {
    SessionHarness h;
    // A submission is accepted before there is any link; it waits in the session until the login
    // is through.
    ASSERT_EQ(h.Submit(1), 0);
    h.Connect();
    EXPECT_EQ(h.Flush().Commands(), std::vector<uint32_t>{kConnect});
    h.Feed(MakeConnectResp(101, 0));
    EXPECT_EQ(h.Flush().Commands(), std::vector<uint32_t>{kSubmit});
}

// Losses of links that did no work wait 1 s, doubling to 30 s; a link that did work (an answer
// came, or it stayed logged in 10 s) is rebuilt at once and the back-off starts again.
TEST(SessionReconnect, AttemptsArePacedByWhatTheLinkDid) {
    SessionHarness h;
    std::vector<int32_t> delays;
    // Ends the link for the given reason, notes the delay announced and moves the clock to the end
    // of it. Collect is needed because Closed is called on the session directly. A failed ASSERT
    // leaves just this lambda, not the test.
    auto loseAndWait = [&](LinkLossReason reason) {
        h.session.Closed(h.now, reason);
        h.Collect();
        ASSERT_EQ(h.LinkEvents().back().state, LinkEventKind::ReconnectScheduled);
        const int32_t delay = h.LinkEvents().back().delayMs;
        delays.push_back(delay);
        EXPECT_EQ(h.session.NextConnectAt(), h.now + delay);
        // With a delay of 0 the attempt is due now, so there is no earlier moment to check.
        if (delay > 0) {
            EXPECT_FALSE(h.session.WantsConnect(h.now + delay - 1));
        }
        h.now += delay;
        EXPECT_TRUE(h.session.WantsConnect(h.now));
    };
    for (int i = 0; i < 7; ++i) {
        h.session.Connecting(h.now);
        loseAndWait(LinkLossReason::ConnectFailed);
    }
    // Each delay doubles the last one: after 16000 would come 32000, which the limit cuts to
    // 30000, and there it stays.
    EXPECT_EQ(delays, (std::vector<int32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    EXPECT_TRUE(h.SawLoss(LinkLossReason::ConnectFailed));

    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    const uint32_t sequence = SequenceOf(h.Flush().packets.at(0));
    h.Feed(MakeSubmitResp(sequence, 1, 0));
    loseAndWait(LinkLossReason::ClosedByGateway);  // worked: at once
    h.LogIn();
    // 1000 and not 30000 shows that the answered submission before it had reset the back-off,
    // which seven failures had driven to its limit.
    loseAndWait(LinkLossReason::ClosedByGateway);  // did nothing: the back-off from its start
    h.LogIn();
    h.Advance(10000);
    loseAndWait(LinkLossReason::ReadFailed);  // logged in long enough
    EXPECT_EQ(std::vector<int32_t>(delays.end() - 3, delays.end()), (std::vector<int32_t>{0, 1000, 0}));
}

// A login the gateway refuses on the link ends it before the link ends: however long the link
// was logged in, the back-off applies (a link closed after as long is rebuilt at once).
TEST(SessionReconnect, ALoginRefusedOnTheLinkProvesNothingByItsAge) {
    SessionHarness h;
    // Both rounds share one session, so the order matters: the gateway's close gives a delay of 0,
    // and the second login can follow at once with a fresh back-off.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused on the link" : "closed by the gateway");
        h.LogIn();
        h.Advance(10000);
        if (refused) {
            // A connect answer with status 3 arriving after the login was accepted; Feed alone
            // makes the session give up the link.
            h.Feed(MakeConnectResp(77, 3));
        } else {
            h.session.Closed(h.now, LinkLossReason::ClosedByGateway);
            h.Collect();
        }
        ASSERT_EQ(h.LinkEvents().back().state, LinkEventKind::ReconnectScheduled);
        EXPECT_EQ(h.LinkEvents().back().delayMs, refused ? 1000 : 0);
        if (!refused) continue;
        EXPECT_TRUE(h.SawLoss(LinkLossReason::LoginRefused));
    }
}

TEST(SessionClose, SendsTerminateReportsTheWindowAndEndsOnTheAnswerOrTheGrace) {
    for (bool answered : {true, false}) {
        SessionHarness h;
        h.LogIn();
        ASSERT_EQ(h.Submit(1), 0);
        h.Flush();                  // sent, waiting for its answer
        ASSERT_EQ(h.Submit(2), 0);  // still in the output
        h.session.Close(h.now);
        h.Collect();
        std::vector<SubmitResultEvent> results = h.Results();
        ASSERT_EQ(results.size(), 2u);
        // Close reports both submissions at once, the sent one and the unsent one, without waiting
        // for the grace to end.
        EXPECT_EQ(results[0].ErrorCode, ERR_RESPONSE_TIMEOUT);
        EXPECT_EQ(results[1].ErrorCode, ERR_RESPONSE_TIMEOUT);
        EXPECT_EQ(h.session.CurrentState(), LinkSession::State::Closing);
        EXPECT_EQ(h.session.NextDeadline(), h.now + 2000);
        const Written written = h.Flush();
        EXPECT_EQ(written.CountOf(kTerminate), 1u);
        // CMPP_TERMINATE has no body, so it is the bare 12-byte header, and it goes out last.
        EXPECT_EQ(written.packets.back().size(), 12u);
        EXPECT_EQ(h.Submit(3), -1);
        EXPECT_EQ(h.lastError, ERR_NOT_STARTED);
        if (answered) {
            h.Feed(MakeSubmitResp(SequenceOf(written.packets[0]), 1, 0));  // too late: not matched
            h.Feed(MakePacket(kTerminateResp, SequenceOf(written.packets.back())));
        } else {
            h.Advance(1999);
            EXPECT_EQ(h.session.CurrentState(), LinkSession::State::Closing);
            h.Advance(1);
        }
        EXPECT_EQ(h.session.CurrentState(), LinkSession::State::Closed);
        EXPECT_TRUE(h.session.WantsClose());
        // Still two: neither the late answer nor the end of the grace adds a second outcome.
        EXPECT_EQ(h.Results().size(), 2u);
        h.session.Closed(h.now);
        // A link closed on request is not a loss, so no reconnect falls due even a minute later.
        EXPECT_FALSE(h.session.WantsConnect(h.now + 60000));
        EXPECT_FALSE(h.SawLoss(LinkLossReason::ClosedByGateway));
    }
}

}  // namespace
}  // namespace brenvik::test
