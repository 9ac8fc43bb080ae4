// Every submission the session accepts gets exactly one outcome, whatever happens to its link:
// random runs of submissions, partial writes, answers (late, repeated, Result 8), losses,
// refused logins, time jumps and a Close at the end, counted per submission.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "unit/session_harness.h"

namespace brenvik::test {
namespace {

// Plays 400 random steps on one session and then checks that each accepted submission had one
// result. Every submission gets its own UserRef1, which enters `outcomes` with a count of 0 when
// accepted; Close and the grace after it flush out what is still open, and the results are then
// counted by that reference. The settings and steps come from one generator, so the seed shown in
// a failure message replays the same run.
void RunRound(uint32_t seed) {
    std::mt19937 random(seed);
    // Gives 0..n-1, so n must not be 0. The standard fixes the numbers of mt19937 but not those of
    // its distributions, so a plain remainder keeps a seed's run the same across libraries.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    SessionSettings settings = SessionHarness::DefaultSettings();
    settings.windowSize = 1 + static_cast<int32_t>(pick(6));
    settings.maxRetries = static_cast<int32_t>(pick(4));
    settings.retryFlowControl = pick(2) == 0;
    settings.maxPerSecond = pick(2) == 0 ? 0 : 20;
    settings.responseTimeout = 5;
    SessionHarness h(settings);

    std::map<int32_t, int> outcomes;  // accepted submission -> outcomes seen
    std::vector<uint32_t> written;    // Sequence_Ids of submissions written whole
    int32_t nextRef = 1;
    auto flush = [&](size_t most) {
        for (const Bytes& p : h.FlushUpTo(most).packets)
            if (ReadBe32(p.data() + 4) == kSubmit) written.push_back(SequenceOf(p));
    };
    for (int step = 0; step < 400; ++step) {
        switch (pick(9)) {
            case 0:
            case 1:
                if (h.Submit(nextRef) == 0) outcomes[nextRef] = 0;
                // Counted up after a refusal too, so a reference is never used twice and a result
                // for a refused submission finds no entry below.
                ++nextRef;
                break;
            case 2:
                // Half the flushes take everything; the others take 0..399 bytes and can stop in
                // the middle of a packet.
                flush(pick(2) == 0 ? SIZE_MAX : pick(400));
                break;
            case 3:
                if (!written.empty() && h.session.LoggedIn()) {
                    // Sequence_Ids are never removed from `written`, so the pick can hit one that
                    // was already answered, timed out or resent.
                    const uint32_t sequence = written[pick(static_cast<uint32_t>(written.size()))];
                    const uint8_t results[] = {0, 0, 8, 5};
                    h.Feed(MakeSubmitResp(sequence, sequence, results[pick(4)]));
                }
                break;
            case 4:
                h.Advance(pick(3000));
                break;
            case 5:
                if (pick(4) == 0) {
                    const LinkLossReason reasons[] = {LinkLossReason::ClosedByGateway,
                                                      LinkLossReason::ReadFailed,
                                                      LinkLossReason::WriteFailed};
                    h.session.Closed(h.now, reasons[pick(3)]);
                    h.Collect();
                    // Bytes of a packet cut by the loss must not be joined to the first packet of
                    // the next link.
                    h.pendingBytes.clear();
                }
                break;
            case 6:
                if (h.session.WantsClose()) {
                    h.session.Closed(h.now);
                    h.Collect();
                    h.pendingBytes.clear();
                }
                if (h.session.WantsConnect(h.now)) {
                    h.Connect();
                    h.pendingBytes.clear();
                    h.Flush();
                    // One login in five is refused with status 3, which leads back to WantsClose
                    // in a later step.
                    h.Feed(MakeConnectResp(1, pick(5) == 0 ? 3 : 0));
                }
                break;
            case 7:
                if (h.session.LoggedIn()) h.Feed(MakeActiveTest(pick(100)));
                break;
            case 8:
                if (h.session.LoggedIn() && pick(8) == 0) h.Feed(MakePacket(kTerminate, 5));
                break;
        }
    }
    // Close has to settle what is still waiting; the 2000 ms then run through the whole grace,
    // where a second outcome would also show.
    h.session.Close(h.now);
    h.Collect();
    h.Advance(2000);
    for (const SubmitResultEvent& result : h.Results()) {
        auto found = outcomes.find(result.UserRef1);
        ASSERT_NE(found, outcomes.end()) << "an outcome for a submission never accepted, seed " << seed;
        ++found->second;
    }
    // 0 means a submission was lost without a result, 2 or more that it was reported again.
    for (const auto& [ref, count] : outcomes)
        ASSERT_EQ(count, 1) << "submission " << ref << ", seed " << seed;
}

TEST(SessionOutcomes, EveryAcceptedSubmissionGetsExactlyOneOutcome) {
    for (uint32_t seed = 1; seed <= 300; ++seed) RunRound(seed);
}

}  // namespace
}  // namespace brenvik::test
