// Loads on relays sharing Redis, with an instance killed (kill -9) and restarted, and with Redis
// itself killed and restarted: every acknowledged message ends in exactly one final state, none
// is lost, none reaches the simulator twice, and no login is refused for too many links.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>

#include "redis_fixture.h"

namespace brenvik::relay::test {
namespace {

constexpr int kBatch = 250;
constexpr int kPosters = 3;

// Posts the batches of ids m0.. to the instances in turn; a batch that one does not acknowledge
// goes to the next, until one does (the same ids: a second acknowledgement is the first message).
class Load {
public:
    Load(std::vector<Relay*> relays, int messages, std::vector<std::string> accounts)
        : relays_(std::move(relays)), accounts_(std::move(accounts)), acked_(static_cast<size_t>(messages)) {}

    void Start() {
        int batches = static_cast<int>(acked_.size()) / kBatch;
        for (int p = 0; p < kPosters; ++p)
            posters_.push_back(std::async(std::launch::async, [this, p, batches] {
                for (int batch = p; batch < batches; batch += kPosters) PostUntilAcknowledged(batch);
            }));
    }
    void Finish() {
        for (auto& poster : posters_) poster.get();
    }
    long Acknowledged() const { return std::count(acked_.begin(), acked_.end(), true); }
    std::atomic<long> refusedPosts{0};  // a 503 or no answer, posted again

private:
    void PostUntilAcknowledged(int batch) {
        json messages = json::array();
        for (int i = batch * kBatch; i < (batch + 1) * kBatch; ++i)
            messages.push_back({{"id", "m" + std::to_string(i)},
                                {"account", accounts_[static_cast<size_t>(i) % accounts_.size()]},
                                {"to", {"13900000000"}},
                                {"text", "load " + std::to_string(i)}});
        for (size_t attempt = static_cast<size_t>(batch);; ++attempt) {
            Relay& relay = *relays_[attempt % relays_.size()];
            if (relay.started()) {
                auto client = relay.Client();
                client->set_read_timeout(10);
                if (Post(*client, messages).status == 202) break;
            }
            ++refusedPosts;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int i = batch * kBatch; i < (batch + 1) * kBatch; ++i) acked_[static_cast<size_t>(i)] = true;
    }

    std::vector<Relay*> relays_;
    std::vector<std::string> accounts_;
    std::vector<std::atomic<bool>> acked_;
    std::vector<std::future<void>> posters_;
};

// Waits until nothing is queued or sending, then reads every message back: the counts of the
// final states, and how many were missing or not final.
struct Outcome {
    std::map<std::string, long> counts;
    long missing = 0, notFinal = 0;
};
Outcome Settle(Relay& relay, int messages, int timeoutMs) {
    Outcome outcome;
    auto client = relay.Client();
    WaitFor(
        [&] {
            outcome.counts = StateCounts(*client);
            return outcome.counts["queued"] == 0 && outcome.counts["sending"] == 0 &&
                   outcome.counts["accepted"] + outcome.counts["unknown"] >= messages;
        },
        timeoutMs);
    std::atomic<long> missing{0}, notFinal{0};
    std::vector<std::future<void>> readers;
    for (int p = 0; p < 4; ++p)
        readers.push_back(std::async(std::launch::async, [&, p] {
            auto reader = relay.Client();
            for (int i = p; i < messages; i += 4) {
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
    outcome.missing = missing;
    outcome.notFinal = notFinal;
    return outcome;
}

// The leases an instance holds now, over every account.
int LeasesOf(RedisServer& redis, const std::string& instance, const std::vector<std::string>& accounts,
             int maxLinks) {
    int held = 0;
    for (const std::string& account : accounts)
        for (int i = 0; i < maxLinks; ++i) {
            RedisReply reply = redis.Run({"GET", "brenvik:{" + account + "}:lease:" + std::to_string(i)});
            // The lease holds its token: "INDEX|INSTANCE|N".
            held += reply && ReplyText(reply.get()).find("|" + instance + "|") != std::string::npos;
        }
    return held;
}

// What the instances' status calls list as problems, to tell why a test failed.
std::string Problems(const std::vector<Relay*>& relays) {
    std::string text;
    for (Relay* relay : relays) {
        auto client = relay->Client();
        json status = Body(client->Get("/v1/status"));
        if (status.is_object()) text += status["problems"].dump() + "\n";
    }
    return text;
}

TEST(RedisLoad, ThreeInstancesOneKilledMidLoadAndRestarted) {
    constexpr int kMessages = 30000, kMaxLinks = 3, kWindow = 16;
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--max-links", std::to_string(kMaxLinks)}, {"901234:secret1", "901235:secret2"});
    TempDir dir;
    AccountSpec one, two;
    one.name = "one", one.port = sim.port(), one.window = kWindow;
    two.name = "two", two.account = "901235", two.secret = "secret2", two.port = sim.port(),
    two.window = kWindow;
    for (AccountSpec* account : {&one, &two})
        account->extra =
            "max_links = " + std::to_string(kMaxLinks) + "\nrate = 800";  // paced: the kill lands mid-load
    std::string config = RedisRelayConfig(dir, redis, {one, two});
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < 3; ++i) relays.push_back(std::make_unique<Relay>(config));
    for (auto& relay : relays) ASSERT_TRUE(relay->started());

    Load load({relays[0].get(), relays[1].get(), relays[2].get()}, kMessages, {"one", "two"});
    load.Start();
    std::mt19937 random(std::random_device{}());
    long killAt = std::uniform_int_distribution<long>(kMessages / 6, kMessages / 2)(random);
    ASSERT_TRUE(WaitFor([&] { return sim.Total("submits") >= killAt; }, 60000));
    Relay& victim = *relays[random() % 3];
    std::string instance = InstanceOf(victim);
    int leases = LeasesOf(redis, instance, {"one", "two"}, kMaxLinks);
    victim.Kill();
    long atKill = sim.Total("submits");
    // Down long enough for its leases and its claims to be taken over, then back.
    ASSERT_TRUE(WaitFor([&] { return sim.Total("submits") > atKill + 2000; }, 30000));
    ASSERT_TRUE(victim.Restart());
    load.Finish();
    ASSERT_EQ(load.Acknowledged(), kMessages);

    Outcome outcome = Settle(*relays[0], kMessages, 90000);
    EXPECT_EQ(outcome.missing, 0);
    EXPECT_EQ(outcome.notFinal, 0);
    long accepted = outcome.counts["accepted"], unknown = outcome.counts["unknown"];
    EXPECT_EQ(accepted + unknown, kMessages);
    EXPECT_LE(unknown, std::max(leases, 1) * kWindow)
        << "the killed instance held " << leases << " leases; "
        << Problems({relays[0].get(), relays[1].get(), relays[2].get()});
    long received = sim.Total("submits");
    EXPECT_GE(received, accepted);
    EXPECT_LE(received, accepted + unknown) << "a message reached the simulator twice";
    EXPECT_EQ(sim.Total("refused"), 0) << "a login was refused: more links than max_links";
    std::printf("killed at %ld submits holding %d leases; unknown %ld, accepted %ld, posts retried %ld\n",
                atKill, leases, unknown, accepted, load.refusedPosts.load());
}

TEST(RedisLoad, RedisRestartedMidLoadLosesNothingAcknowledged) {
    constexpr int kMessages = 10000;
    RedisServer redis("always");
    ASSERT_TRUE(redis.started());
    Sim sim({"--max-links", "2"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.extra = "rate = 1000";
    std::string config = RedisRelayConfig(dir, redis, {account});
    Relay a(config), b(config);
    ASSERT_TRUE(a.started() && b.started());
    Load load({&a, &b}, kMessages, {"main"});
    load.Start();
    ASSERT_TRUE(WaitFor([&] { return sim.Total("submits") >= kMessages / 4; }, 60000));
    redis.Kill();
    long atKill = sim.Total("submits");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // an outage that lasts, on purpose
    ASSERT_TRUE(redis.Restart());
    load.Finish();
    ASSERT_EQ(load.Acknowledged(), kMessages);
    Outcome outcome = Settle(a, kMessages, 90000);
    EXPECT_EQ(outcome.missing, 0);
    EXPECT_EQ(outcome.notFinal, 0);
    long accepted = outcome.counts["accepted"], unknown = outcome.counts["unknown"];
    EXPECT_EQ(accepted + unknown, kMessages);
    EXPECT_GT(sim.Total("submits"), atKill + 1000) << "sending did not resume";
    long received = sim.Total("submits");
    EXPECT_GE(received, accepted);
    EXPECT_LE(received, accepted + unknown) << "a message reached the simulator twice";
    EXPECT_EQ(sim.Total("refused"), 0) << Problems({&a, &b}) << sim.process().Output().substr(0, 6000);
    std::printf("Redis killed at %ld submits; unknown %ld, accepted %ld, posts refused and retried %ld\n",
                atKill, unknown, accepted, load.refusedPosts.load());
}

}  // namespace
}  // namespace brenvik::relay::test
