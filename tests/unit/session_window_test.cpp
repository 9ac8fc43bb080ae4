// The session's window: a full window fails at once, answers are matched by Sequence_Id,
// response time-outs count from the write, failed tries end in 5002 after maxRetries, Result 8
// pauses and resends, and the send rate spaces the writes.
#include <gtest/gtest.h>

#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

// Checks the places of the session's window from Submit to the result that gives them back. A test
// logs in, submits, takes the packets with Flush and then feeds answers, moves the clock or drops
// the link; results pile up in Results, so a size that stays the same proves that nothing more was
// reported. A place stays taken through pauses, resends and the loss of a link, and comes free
// with the submission's one result.
SessionSettings WithWindow(int32_t size) {
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.windowSize = size;
    return settings;
}

TEST(SessionWindow, FullWindowFailsAtOnceAndAnAnswerGivesThePlaceBack) {
    SessionHarness h(WithWindow(2));
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    ASSERT_EQ(h.Submit(2), 0);
    EXPECT_EQ(h.Submit(3), -1);
    EXPECT_EQ(h.lastError, ERR_WINDOW_FULL);
    EXPECT_EQ(h.session.FreeWindowPlaces(), 0);
    const Written written = h.Flush();
    // The second packet is answered while the first still waits: places come free in any order.
    h.Feed(MakeSubmitResp(SequenceOf(written.packets[1]), 1, 0));
    EXPECT_EQ(h.session.FreeWindowPlaces(), 1);
    EXPECT_EQ(h.Submit(4), 0);
}

TEST(SessionWindow, FullWindowReportsWhatIsOverdueAndTheNextCallGetsThePlace) {
    SessionHarness h(WithWindow(1));
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    h.Flush();
    h.now += 61000;  // no Tick: the failing Submit itself looks
    // The call that finds the overdue submission reports it but still fails; the place it frees
    // serves the next call.
    EXPECT_EQ(h.Submit(2), -1);
    EXPECT_EQ(h.lastError, ERR_WINDOW_FULL);
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].ErrorCode, ERR_RESPONSE_TIMEOUT);
    EXPECT_EQ(h.Submit(3), 0);
}

struct AnswerCase {
    const char* name;
    ProtocolVersion version;
    const char* ownSequence;  // the request's Sequence_Id text, or null
    bool known;               // the answer carries the submission's Sequence_Id
    uint32_t result;
    // The 2.0 Result is one byte read as signed: 0x85 is 133, and 133 - 256 = -123. The 3.0 Result
    // of 300 does not go through this field but becomes ERR_GATEWAY_RESULT, while gatewayResult
    // keeps the number itself.
    int32_t errorCode;
    // The Sequence_Id printed as a signed 32-bit number: 4294967280 - 4294967296 = -16.
    const char* sequenceText;
};

class SessionAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SessionAnswer, IsMatchedBySequenceId) {
    const AnswerCase& c = GetParam();
    SessionSettings settings = WithWindow(2);
    settings.version = c.version;
    SessionHarness h(settings);
    h.LogIn();
    ASSERT_EQ(h.Submit(41, c.ownSequence, 0xABCDEF), 0);
    const uint32_t sequence = SequenceOf(h.Flush().packets.at(0));
    // With one submission waiting, 1000 above its number matches nothing.
    const uint32_t answered = c.known ? sequence : sequence + 1000;
    h.Feed(c.version == ProtocolVersion::V30 ? MakeSubmitResp30(answered, 77, c.result)
                                             : MakeSubmitResp(answered, 77, static_cast<uint8_t>(c.result)));
    const std::vector<EngineEvent> results = h.EngineEvents(CMPP_EVENT_SUBMIT_RESULT);
    if (!c.known) {
        // An answer nobody waits for is dropped: no result, the link stays up, and the submission
        // keeps its place, leaving 1 of 2 free.
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(h.session.FreeWindowPlaces(), 1);
        EXPECT_TRUE(h.session.LoggedIn());
        return;
    }
    ASSERT_EQ(results.size(), 1u);
    const SubmitResultEvent& r = results[0].record.Payload.SubmitResult;
    EXPECT_EQ(r.ErrorCode, c.errorCode);
    EXPECT_EQ(r.UserRef1, 41);
    EXPECT_STREQ(r.Msg_Id, "77");
    EXPECT_STREQ(r.Sequence_Id, c.sequenceText);
    EXPECT_STREQ(r.Dest_terminal_Id, "13900000000");
    // The tag given to Submit comes back unchanged beside the record, so a caller can tell whose
    // result it is.
    EXPECT_EQ(results[0].tag, 0xABCDEFu);
    EXPECT_TRUE(results[0].answered);
    EXPECT_EQ(results[0].gatewayResult, c.result);
    EXPECT_EQ(h.session.FreeWindowPlaces(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SessionAnswer,
    ::testing::Values(AnswerCase{"accepted", ProtocolVersion::V20, "1234", true, 0, 0, "1234"},
                      AnswerCase{"refused_0x85", ProtocolVersion::V20, "1234", true, 0x85, -123, "1234"},
                      AnswerCase{"sequence_above_2_31", ProtocolVersion::V20, "4294967280", true, 0, 0,
                                 "-16"},
                      AnswerCase{"unknown_sequence", ProtocolVersion::V20, nullptr, false, 0, 0, ""},
                      AnswerCase{"three_zero_large_result", ProtocolVersion::V30, "55", true, 300,
                                 ERR_GATEWAY_RESULT, "55"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(SessionWindow, SharedSequenceIdIsAnsweredLowestSlotFirst) {
    SessionHarness h(WithWindow(3));
    h.LogIn();
    ASSERT_EQ(h.Submit(1, "777"), 0);
    // The session does not refuse a Sequence_Id that is already waiting, so an answer to 777 could
    // belong to either submission. Each answer settles just one, and the third finds none left.
    ASSERT_EQ(h.Submit(2, "777"), 0);
    h.Flush();
    h.Feed(MakeSubmitResp(777, 1, 0));
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].UserRef1, 1);
    h.Feed(MakeSubmitResp(777, 2, 0));
    ASSERT_EQ(h.Results().size(), 2u);
    EXPECT_EQ(h.Results()[1].UserRef1, 2);
    h.Feed(MakeSubmitResp(777, 3, 0));
    EXPECT_EQ(h.Results().size(), 2u);
}

TEST(SessionWindow, ResponseTimeOutCountsFromTheWrite) {
    SessionHarness h;
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    // Twice the time-out passes before the write, which shows that the wait in the output does not
    // count.
    h.AdvanceTo(h.now + 120000);  // never written: no time-out runs
    EXPECT_TRUE(h.Results().empty());
    const uint32_t sequence = SequenceOf(h.Flush().packets.at(0));
    const int64_t writtenAt = h.now;
    // The session must ask to be woken no later than the first millisecond at which the time-out
    // can be reported.
    EXPECT_LE(h.session.NextDeadline(), writtenAt + 60001);
    // Exactly 60000 ms is still in time; the submission is overdue one millisecond later, at
    // 60001.
    h.AdvanceTo(writtenAt + 60000);
    EXPECT_TRUE(h.Results().empty());
    h.Advance(1);
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].ErrorCode, ERR_RESPONSE_TIMEOUT);
    EXPECT_STREQ(h.Results()[0].Sequence_Id, "");
    h.Feed(MakeSubmitResp(sequence, 1, 0));  // too late
    EXPECT_EQ(h.Results().size(), 1u);
}

// Each answer to a written submission is a response time, from its write to the answer, at
// the session's millisecond resolution (read as an upper bound, as the histogram is).
TEST(SessionWindow, AnswersCountTheirResponseTimes) {
    // Declared before the harness so that it is destroyed after it: the session's settings hold
    // its address.
    LinkCounters counters;
    SessionSettings settings = WithWindow(3);
    settings.counters = &counters;
    SessionHarness h(settings);
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    ASSERT_EQ(h.Submit(2), 0);
    const Written written = h.Flush();
    ASSERT_EQ(written.packets.size(), 2u);
    h.now += 250;
    h.Feed(MakeSubmitResp(SequenceOf(written.packets[0]), 1, 0));
    h.Feed(MakeSubmitResp(SequenceOf(written.packets[1]), 2, 0));
    h.Feed(MakeSubmitResp(SequenceOf(written.packets[1]), 2, 0));  // a repeat matches nothing
    // Two and not three, as the repeated answer had no submission left to be measured against.
    const ResponseTimes::Summary summary = counters.responseTimes.Summarize(h.now);
    EXPECT_EQ(summary.count, 2u);
    EXPECT_GE(summary.maxSeconds, 0.250);
    EXPECT_LE(summary.maxSeconds, 0.252);
}

// With no login to be had, each wait for it (1 s) is a failed try and the pause (1 s) follows:
// maxRetries m allows (m + 1) / 2 + 1 tries, and then the submission is given up with 5002.
TEST(SessionWindow, SubmissionWithNoLinkIsGivenUpAfterMaxRetries) {
    // Pairs of maxRetries and tries, with the division rounding down: 3 gives 4 / 2 + 1 = 3, and 4
    // gives 5 / 2 + 1 = 3 as well.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 3}, {4, 3}, {5, 4}};
    for (const auto& [maxRetries, tries] : cases) {
        SessionSettings settings = SessionHarness::DefaultSettings();
        settings.maxRetries = maxRetries;
        SessionHarness h(settings);
        const int64_t start = h.now;
        ASSERT_EQ(h.Submit(1), 0);
        while (h.Results().empty() && h.now < start + 20000) h.Advance(100);
        ASSERT_EQ(h.Results().size(), 1u);
        EXPECT_EQ(h.Results()[0].ErrorCode, ERR_SEND_FAILED);
        // Each try costs 1000 ms of waiting and 1000 ms of pause, so 3 tries end at 6000. The
        // clock moves in steps of 100, which divide 2000, so the moment is met exactly.
        EXPECT_EQ(h.now - start, 2000 * tries) << "maxRetries " << maxRetries;
        EXPECT_EQ(h.session.FreeWindowPlaces(), h.session.Window().Size());
    }
}

TEST(SessionWindow, WriteCutByALostLinkIsSentAgainOnTheNextOne) {
    SessionHarness h;
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    // Copied while still unsent, to compare with what the next link carries.
    const Bytes packet(h.session.PendingOutput(),
                       h.session.PendingOutput() + h.session.PendingOutputLength());
    h.FlushUpTo(50);
    h.session.Closed(h.now, LinkLossReason::WriteFailed);
    h.Collect();
    EXPECT_TRUE(h.Results().empty());
    EXPECT_EQ(h.session.PendingSends(), 1);
    // Drops the 50 bytes the harness got from the lost link; the new link starts with a fresh
    // packet.
    h.pendingBytes.clear();
    h.now += 1000;  // the back-off, and the pause after the failed write
    ASSERT_TRUE(h.session.WantsConnect(h.now));
    h.LogIn();
    const Written again = h.Flush();
    ASSERT_EQ(again.packets.size(), 1u);
    // Sent again from its first byte and with the same Sequence_Id, so the answer to the original
    // number still matches.
    EXPECT_EQ(again.packets[0], packet);
    h.Feed(MakeSubmitResp(SequenceOf(packet), 1, 0));
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].ErrorCode, 0);
}

// A submission written whole before its link was lost is not sent again: its answer may still
// come on the next link, or its time-out reports it.
TEST(SessionWindow, SentSubmissionOutlivesItsLinkUntilItsAnswerOrItsTimeOut) {
    for (bool answered : {true, false}) {
        SessionHarness h;
        h.LogIn();
        ASSERT_EQ(h.Submit(1), 0);
        const uint32_t sequence = SequenceOf(h.Flush().packets.at(0));
        const int64_t writtenAt = h.now;
        h.session.Closed(h.now, LinkLossReason::ReadFailed);
        h.now = h.session.NextConnectAt();
        h.LogIn();
        EXPECT_TRUE(h.Flush().packets.empty());
        if (answered) {
            h.Feed(MakeSubmitResp(sequence, 3, 0));
        } else {
            // The time-out still counts from the write on the lost link; the new login does not
            // restart it.
            h.AdvanceTo(writtenAt + 60001);
        }
        ASSERT_EQ(h.Results().size(), 1u);
        EXPECT_EQ(h.Results()[0].ErrorCode, answered ? 0 : ERR_RESPONSE_TIMEOUT);
    }
}

TEST(SessionWindow, ResultEightPausesAndResendsWhileRetriesLast) {
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.retryFlowControl = true;
    settings.maxRetries = 2;
    SessionHarness h(settings);
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    const Bytes packet = h.Flush().packets.at(0);
    // maxRetries 2 allows two resends, so the packet goes out three times in all, and the third
    // Result 8 is the one reported.
    for (int resend = 0; resend < 2; ++resend) {
        h.Feed(MakeSubmitResp(SequenceOf(packet), 0, 8));
        EXPECT_TRUE(h.Results().empty());
        // During the pause nothing goes out, yet the submission is still held, and the deadline
        // tells the caller to come back in 200 ms.
        EXPECT_TRUE(h.Flush().packets.empty());
        EXPECT_EQ(h.session.NextDeadline(), h.now + 200);
        h.Advance(199);
        EXPECT_TRUE(h.Flush().packets.empty());
        h.Advance(1);
        const Written again = h.Flush();
        ASSERT_EQ(again.packets.size(), 1u);
        EXPECT_EQ(again.packets[0], packet);
    }
    h.Feed(MakeSubmitResp(SequenceOf(packet), 0, 8));  // retries spent: reported
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].ErrorCode, 8);
}

TEST(SessionWindow, ResultEightIsReportedWhenNotRetried) {
    SessionHarness h;
    h.LogIn();
    ASSERT_EQ(h.Submit(1), 0);
    h.Feed(MakeSubmitResp(SequenceOf(h.Flush().packets.at(0)), 0, 8));
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].ErrorCode, 8);
}

TEST(SessionWindow, SendRateSpacesTheWrites) {
    // Wide enough for all 30 submissions at once, so the rate alone holds back the writes.
    SessionSettings settings = WithWindow(64);
    settings.maxPerSecond = 10;
    SessionHarness h(settings);
    h.LogIn();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(h.Submit(i), 0);
    std::vector<int64_t> writes;
    const int64_t start = h.now;
    for (;;) {
        // Notes one time per packet, so packets leaving in the same flush get equal times and fail
        // the spacing check below.
        for (size_t n = h.Flush().packets.size(); n > 0; --n) writes.push_back(h.now - start);
        if (h.now - start >= 3000) break;
        // Jumps straight to the moment the session asked for, cut to 3000 so that the loop ends
        // there; Tick must run before the next Flush to let the due submission out.
        h.now = std::min(h.session.NextDeadline(), start + 3000);
        h.session.Tick(h.now);
    }
    // Never more than 10 in any second, one at a time, none closer than half an interval.
    ASSERT_GE(writes.size(), 29u);
    // Any 11 writes in a row must span at least 1000 ms, so no second holds more than 10.
    for (size_t i = 10; i < writes.size(); ++i) EXPECT_GE(writes[i] - writes[i - 10], 1000) << i;
    // The interval is 1000 / 10 = 100 ms, and half of it is 50.
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i] - writes[i - 1], 50) << i;
}

}  // namespace
}  // namespace brenvik::test
