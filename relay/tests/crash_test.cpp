// kill -9 of the relay in the middle of a 20,000-message load, then a restart: every
// acknowledged message ends in exactly one final state, none is lost, the simulator receives
// none twice, and at most the killed relay's windows end unknown. Under a rate limit, what a
// crash leaves unknown is what was written to the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "answering_gateway.h"
#include "paced_texts.h"
#include "relay_fixture.h"
#include "support/fake_gateway.h"

namespace brenvik::relay::test {
namespace {

constexpr int kMessages = 20000;
constexpr int kBatch = 250;
constexpr int kPosters = 4;

// Posts batches [first, last) of ids m0..; each batch's ids are recorded once it is acknowledged.
void PostBatches(const Relay& relay, int first, int last, std::vector<std::atomic<bool>>& acked) {
    auto client = relay.Client();
    client->set_read_timeout(30);
    for (int batch = first; batch < last; ++batch) {
        json messages = json::array();
        for (int i = batch * kBatch; i < (batch + 1) * kBatch; ++i)
            messages.push_back({{"id", "m" + std::to_string(i)},
                                {"to", {"13900000000"}},
                                {"text", "load " + std::to_string(i)}});
        Answer answer = Post(*client, messages);
        if (answer.status != 202) return;  // the relay is gone: the rest waits for the restart
        for (int i = batch * kBatch; i < (batch + 1) * kBatch; ++i) acked[static_cast<size_t>(i)] = true;
    }
}

TEST(RelayCrash, KillNineMidLoadLosesNothingAndSendsNothingTwice) {
    Sim sim;
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.links = 2;
    account.window = 16;
    // Paced so that the kill lands while most of the load is still queued.
    account.extra = "rate = 2000";
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started());
    std::vector<std::atomic<bool>> acked(kMessages);
    constexpr int kBatches = kMessages / kBatch;
    std::vector<std::future<void>> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.push_back(std::async(std::launch::async, [&, p] {
            PostBatches(relay, p * kBatches / kPosters, (p + 1) * kBatches / kPosters, acked);
        }));
    ASSERT_TRUE(WaitFor([&] { return sim.Total("submits") >= 4000; }, 60000));
    relay.Kill();
    for (auto& poster : posters) poster.get();
    long ackedBeforeKill = std::count(acked.begin(), acked.end(), true);
    long receivedBeforeRestart = sim.Total("submits");
    EXPECT_GT(ackedBeforeKill, 4000);

    ASSERT_TRUE(relay.Restart());
    auto client = relay.Client();
    // What was not acknowledged is posted again; what was acknowledged may be too: same ids.
    std::vector<std::future<void>> reposts;
    for (int p = 0; p < kPosters; ++p)
        reposts.push_back(std::async(std::launch::async, [&, p] {
            PostBatches(relay, p * kBatches / kPosters, (p + 1) * kBatches / kPosters, acked);
        }));
    for (auto& repost : reposts) repost.get();
    ASSERT_EQ(std::count(acked.begin(), acked.end(), true), kMessages);
    std::map<std::string, long> counts;
    ASSERT_TRUE(WaitFor(
        [&] {
            counts = StateCounts(*client);
            return counts["queued"] == 0 && counts["sending"] == 0;
        },
        90000))
        << counts["queued"] << " queued, " << counts["sending"] << " sending";

    // Every message once, in one final state.
    std::atomic<long> missing{0}, notFinal{0};
    std::vector<std::future<void>> readers;
    for (int p = 0; p < kPosters; ++p)
        readers.push_back(std::async(std::launch::async, [&, p] {
            auto reader = relay.Client();
            for (int i = p; i < kMessages; i += kPosters) {
                Answer answer = Get(*reader, "/v1/messages/m" + std::to_string(i));
                if (answer.status != 200) {
                    ++missing;
                    continue;
                }
                std::string state = answer.body["state"];
                if (state != "accepted" && state != "unknown") ++notFinal;
            }
        }));
    for (auto& reader : readers) reader.get();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(notFinal, 0);
    long accepted = counts["accepted"], unknown = counts["unknown"];
    EXPECT_EQ(accepted + unknown, kMessages);
    // Unknown: at most what the killed relay's windows held.
    EXPECT_LE(unknown, account.links * account.window);
    // At the simulator: every accepted message once, and at most the unknown ones besides.
    long received = sim.Total("submits");
    EXPECT_GE(received, accepted);
    EXPECT_LE(received, accepted + unknown) << "a message reached the simulator twice";
    EXPECT_GE(receivedBeforeRestart, 4000);
    RecordProperty("acked_before_kill", static_cast<int>(ackedBeforeKill));
    RecordProperty("unknown", static_cast<int>(unknown));
    std::printf("acknowledged before the kill %ld, at the simulator then %ld; unknown %ld, accepted %ld\n",
                ackedBeforeKill, receivedBeforeRestart, unknown, accepted);
}

// A window far larger than what the rate lets out at once: the relay must not mark sending what
// would only wait behind the rate, so a crash leaves unknown only what went out (and at most a
// few per link between the claim and the write).
TEST(RelayCrash, UnderARateLimitEveryUnknownReachedTheGateway) {
    constexpr int kPaced = 3000;
    constexpr int kRate = 200;
    // Per link, claimed and not yet written when the kill came: a hand-off (a 20th of a
    // second's rate), and the next one should the library's write of it be late.
    constexpr int kSlack = 2 * kRate / 20;
    AnsweringGateway setUp;
    auto& [gateway, dir, account] = setUp;
    account.links = 2;
    account.window = 256;
    account.extra = "rate = " + std::to_string(kRate);
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    PostPacedTexts(*client, kPaced);
    if (HasFatalFailure()) return;
    // Well into the paced sending, and away from its start.
    ASSERT_TRUE(gateway.WaitForCount(brenvik::test::kSubmit, 500, 30000));
    relay.Kill();
    // Nothing more goes out after the restart: what is unknown now is what the kill left.
    gateway.StopListening();
    ASSERT_TRUE(relay.Restart()) << relay.process().Output();
    client = relay.Client();
    const std::set<int> received = PacedNumbersReceived(gateway);
    int unknown = 0, unknownUnsent = 0, queuedButSent = 0;
    for (int i = 0; i < kPaced; ++i) {
        Answer answer = Get(*client, "/v1/messages/p" + std::to_string(i));
        ASSERT_EQ(answer.status, 200);
        std::string state = answer.body["state"];
        bool sent = received.count(i) != 0;
        if (state == "unknown") ++unknown, unknownUnsent += !sent;
        if (state == "queued" && sent) ++queuedButSent;
    }
    std::printf("at the gateway %zu; unknown %d, of them never sent %d\n", received.size(), unknown,
                unknownUnsent);
    EXPECT_LE(unknownUnsent, account.links * kSlack) << unknown << " unknown";
    EXPECT_EQ(queuedButSent, 0) << "a message at the gateway would be sent again";
}

}  // namespace
}  // namespace brenvik::relay::test
