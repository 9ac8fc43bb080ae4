// Faults of relays sharing Redis, each shown against a real redis-server: an instance paused past
// its lease, Redis restarted under live instances, a message whose key is gone, error replies to
// the outcome writer, and a post that spans accounts of which one cannot be written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>

#include "answering_gateway.h"
#include "redis_fixture.h"
#include "stalling_proxy.h"
#include "store/redis/redis_scripts.h"
#include "support/fake_gateway.h"

namespace brenvik::relay::test {
namespace {

constexpr uint32_t kSubmit = 0x00000004;
constexpr uint32_t kTerminate = 0x00000002;
// Dest_terminal_Id of a one-recipient CMPP 2.0 SUBMIT: after the header and the fixed fields.
constexpr size_t kDestOffset = 129;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

json Batch(const std::string& prefix, int count, const std::string& account = "main") {
    json messages = json::array();
    for (int i = 0; i < count; ++i)
        messages.push_back({{"id", prefix + std::to_string(i)},
                            {"account", account},
                            {"to", {"1390000" + std::to_string(10000 + i)}},
                            {"text", "text " + std::to_string(i)}});
    return messages;
}

// Posts them in batches the API takes; the status of the last post that failed, else 202.
int PostAll(httplib::Client& client, const json& messages) {
    for (size_t from = 0; from < messages.size(); from += 1000) {
        json batch(json::value_t::array);
        for (size_t i = from; i < std::min(messages.size(), from + 1000); ++i) batch.push_back(messages[i]);
        int status = Post(client, batch).status;
        if (status != 202) return status;
    }
    return 202;
}

std::string ReadText(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "r");
    char buffer[4096];
    size_t got;
    while (file && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    if (file) std::fclose(file);
    return text;
}

// The relay's configuration with these durations in place of the fixture's.
std::string Config(const TempDir& dir, const RedisServer& redis, const std::vector<AccountSpec>& accounts,
                   const std::string& claimAfter, const std::string& leaseTtl) {
    std::string text = ReadText(RedisRelayConfig(dir, redis, accounts));
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replace("claim_after = \"2s\"", "claim_after = \"" + claimAfter + "\"");
    replace("lease_ttl = \"2s\"", "lease_ttl = \"" + leaseTtl + "\"");
    return dir.Write("relay.toml", text);
}

// Waits until every one of the messages is accepted or unknown, as the store counts them.
bool AllAcceptedOrUnknown(httplib::Client& client, int messages, int timeoutMs) {
    return WaitFor(
        [&] {
            auto counts = StateCounts(client);
            return counts["accepted"] + counts["unknown"] == messages;
        },
        timeoutMs);
}

// The SUBMITs the gateway read, by recipient (its Dest_terminal_Id).
std::map<std::string, std::vector<brenvik::test::ReceivedPacket>> SubmitsByRecipient(
    brenvik::test::FakeGateway& gateway) {
    std::map<std::string, std::vector<brenvik::test::ReceivedPacket>> sent;
    for (const auto& packet : gateway.PacketsOf(kSubmit))
        sent[std::string(packet.bytes.begin() + kDestOffset, packet.bytes.begin() + kDestOffset + 21)]
            .push_back(packet);
    return sent;
}

size_t SentTwice(const std::map<std::string, std::vector<brenvik::test::ReceivedPacket>>& sent) {
    size_t twice = 0;
    for (const auto& [to, copies] : sent) twice += copies.size() > 1;
    return twice;
}

// SIGSTOP for longer than the lease: the other instance takes the leases over and logs in. After
// SIGCONT, the paused one must not write a single SUBMIT on the links it opened before.
TEST(RedisFaults, APausedInstanceSendsNothingOnLinksWhoseLeasesItLost) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    AnsweringGateway setUp;
    auto& [gateway, dir, account] = setUp;
    account.window = 16;
    // Paced, so that what the links were given is still on its way out when the pause comes;
    // resend_unknown, so that a take-over resends and a late SUBMIT would reach the handset twice.
    account.extra = "max_links = 2\nrate = 100\nresend_unknown = true";
    std::string config = Config(dir, redis, {account}, "1s", "1s");

    Relay a(config);
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(gateway.WaitForConnections(2, 10000));
    auto clientA = a.Client();
    constexpr int kMessages = 3000;
    ASSERT_EQ(PostAll(*clientA, Batch("p", kMessages)), 202);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 100, 10000));
    const int ofA = gateway.Connections();  // A's links: those opened before B started
    Relay b(config);
    ASSERT_TRUE(b.started());
    // B takes its share: one of A's links drains and goes back, B logs in on its lease.
    ASSERT_TRUE(gateway.WaitForConnections(3, 15000));
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, gateway.CountOf(kSubmit) + 50, 10000));

    a.process().Signal(SIGSTOP);
    int64_t stoppedAt = SteadyMs();
    int before = gateway.Connections();
    // Long past A's lease and claim_after: B takes the lease over and logs in once more.
    bool tookOver = gateway.WaitForConnections(before + 1, 15000);
    while (SteadyMs() < stoppedAt + 4000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t resumedAt = SteadyMs();
    a.process().Signal(SIGCONT);
    ASSERT_TRUE(tookOver);

    // What A's old links carry after the resume is what it sent on leases held by B.
    auto late = [&] {
        int count = 0;
        for (const auto& packet : gateway.PacketsOf(kSubmit))
            if (packet.connection < ofA && packet.atMs >= resumedAt) ++count;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return StateCounts(*clientA)["accepted"] >= kMessages / 3; }, 30000));
    EXPECT_EQ(late(), 0) << "SUBMITs sent on links whose leases another instance held";

    // Every message reaches the gateway once.
    auto clientB = b.Client();
    ASSERT_TRUE(AllAcceptedOrUnknown(*clientB, kMessages, 90000))
        << Body(clientB->Get("/v1/status")).dump();
    // A SUBMIT that A wrote just before the pause was answered while A slept: its fate is unknown
    // to the store, so the take-over sends it again, as resend_unknown asks. Those, at most A's
    // windows, are the only copies allowed; any other recipient reaches the gateway once.
    const auto sent = SubmitsByRecipient(gateway);
    size_t unreadBeforeThePause = 0, twice = 0;
    for (const auto& [to, copies] : sent) {
        if (copies.size() < 2) continue;
        const bool firstByAUnread = copies.size() == 2 && copies[0].connection < ofA &&
                                    copies[0].atMs <= stoppedAt && copies[1].atMs >= stoppedAt;
        (firstByAUnread ? unreadBeforeThePause : twice) += 1;
    }
    EXPECT_EQ(twice, 0u) << "recipients that reached the gateway twice";
    EXPECT_LE(unreadBeforeThePause, static_cast<size_t>(2 * account.window))
        << "sent again after the pause: more than A's windows held";
}

// A lease taken from a live instance while it sends (by hand here, as an instance taking it over
// would): the link on it ends at once, having written no more than it was handed before, the
// other link sends on, and once the lease is free again the instance takes it and opens a link
// on it. Every message ends once; none reaches the gateway twice.
TEST(RedisFaults, ALeaseLostMidRunClosesItsLinkAndOneRegainedOpensANewOne) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    AnsweringGateway setUp;
    auto& [gateway, dir, account] = setUp;
    account.window = 16;
    account.extra = "max_links = 2\nrate = 200";
    std::string config = Config(dir, redis, {account}, "1s", "1s");

    Relay a(config);
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(gateway.WaitForConnections(2, 10000));
    auto client = a.Client();
    constexpr int kMessages = 2000;
    ASSERT_EQ(PostAll(*client, Batch("l", kMessages)), 202);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 200, 10000));

    const int64_t takenAt = SteadyMs();
    ASSERT_TRUE(redis.Run({"SET", "brenvik:{main}:lease:0", "elsewhere", "PX", "3000"}));
    ASSERT_TRUE(gateway.WaitForCount(kTerminate, 1, 5000)) << "the link on the lost lease stayed open";
    const brenvik::test::ReceivedPacket closed = gateway.PacketsOf(kTerminate).front();
    EXPECT_LT(closed.connection, 2);
    int afterTaken = 0;
    for (const auto& packet : gateway.PacketsOf(kSubmit))
        afterTaken += packet.connection == closed.connection && packet.atMs >= takenAt;
    // What was handed to the link before its next claim found the lease gone: one hand-off.
    EXPECT_LE(afterTaken, account.window) << "SUBMITs on the link after its lease was taken";
    const int othersBefore = [&] {
        int count = 0;
        for (const auto& packet : gateway.PacketsOf(kSubmit)) count += packet.connection != closed.connection;
        return count;
    }();

    // Free again after 3 s: taken back, a new link logs in and carries its share.
    ASSERT_TRUE(gateway.WaitForConnections(3, 15000)) << Body(client->Get("/v1/status")).dump();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& packet : gateway.PacketsOf(kSubmit))
                if (packet.connection == 2) return true;
            return false;
        },
        10000));
    ASSERT_TRUE(AllAcceptedOrUnknown(*client, kMessages, 60000))
        << Body(client->Get("/v1/status")).dump();
    EXPECT_GT(gateway.CountOf(kSubmit), static_cast<size_t>(othersBefore));
    EXPECT_LE(StateCounts(*client)["unknown"], account.window);
    const auto sent = SubmitsByRecipient(gateway);
    EXPECT_EQ(SentTwice(sent), 0u) << "recipients that reached the gateway twice";
    // Unknown means written, answer not seen: every recipient reached the gateway.
    EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages));
    json status = Body(client->Get("/v1/status"));
    EXPECT_NE(status["problems"].dump().find("lease"), std::string::npos) << status["problems"].dump();
}

// An instance stops while its outcome writer cannot reach Redis (its connection held by a proxy;
// the others, leases among them, still pass): each link's lease goes back only once the outcomes
// of what it sent are stored. Given back before, the other instance takes those entries over as
// unknown though the gateway answered them.
TEST(RedisFaults, ALinkClosingWithOutcomesUnwrittenKeepsItsLeaseUntilTheyAreStored) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    AnsweringGateway setUp;
    auto& [gateway, dir, account] = setUp;
    account.extra = "max_links = 2\nrate = 100";
    // A take-over as soon as an entry is idle for 500 ms; a lease that outlasts the hold.
    std::string configB = Config(dir, redis, {account}, "500ms", "9s");
    RedisReply sha = redis.Run({"SCRIPT", "LOAD", redis_scripts::Sources()[redis_scripts::kSettle]});
    ASSERT_TRUE(sha && sha->type == REDIS_REPLY_STRING);
    StallingProxy proxy(redis.port(), ReplyText(sha.get()));
    ASSERT_NE(proxy.port(), 0);
    std::string configA = ReadText(configB);
    configA.replace(configA.find(redis.Url()), redis.Url().size(), proxy.Url());
    configA = dir.Write("a.toml", configA);

    Relay a(configA);
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(gateway.WaitForConnections(2, 10000));
    Relay b(configB);
    ASSERT_TRUE(b.started());
    // B's share: one of A's links drains and goes back, B logs in on it.
    ASSERT_TRUE(gateway.WaitForConnections(3, 15000));
    const std::string idA = InstanceOf(a);
    ASSERT_FALSE(idA.empty());
    auto clientB = b.Client();
    constexpr int kMessages = 1200;
    ASSERT_EQ(PostAll(*clientB, Batch("w", kMessages)), 202);
    ASSERT_TRUE(gateway.WaitForCount(kSubmit, 100, 15000));

    // Recipients pending under A's links (leases), by the consumer that names each.
    auto pendingOfA = [&] {
        std::map<std::string, long> pending;
        RedisReply summary = redis.Run({"XPENDING", "brenvik:{main}:queue", "relay"});
        if (!summary || summary->type != REDIS_REPLY_ARRAY || summary->elements < 4 ||
            summary->element[3]->type != REDIS_REPLY_ARRAY)
            return pending;
        for (size_t i = 0; i < summary->element[3]->elements; ++i) {
            const redisReply* one = summary->element[3]->element[i];
            std::string consumer = ReplyText(one->element[0]);
            if (consumer.find("|" + idA + "|") != std::string::npos)
                pending[consumer] = std::atol(ReplyText(one->element[1]).c_str());
        }
        return pending;
    };
    // A lease no longer its consumer's while entries are pending under it: given back too soon.
    auto gaveBackTooSoon = [&] {
        for (const auto& [consumer, count] : pendingOfA()) {
            if (count == 0) continue;
            RedisReply holder =
                redis.Run({"GET", "brenvik:{main}:lease:" + consumer.substr(0, consumer.find('|'))});
            if (!holder || holder->type != REDIS_REPLY_STRING || ReplyText(holder.get()) != consumer)
                return true;
        }
        return false;
    };

    proxy.Hold(true);
    ASSERT_TRUE(WaitFor([&] { return proxy.Held() > 0; }, 10000)) << "A wrote no outcome";
    ASSERT_TRUE(WaitFor([&] { return !pendingOfA().empty(); }, 5000));
    a.process().Signal(SIGTERM);
    // Long enough for B's take-over to find A's entries idle, were a lease given back.
    bool tooSoon = false;
    WaitFor(
        [&] {
            tooSoon = tooSoon || gaveBackTooSoon();
            return StateCounts(*clientB)["unknown"] > 0;
        },
        2500);
    EXPECT_FALSE(tooSoon) << "a lease was given back with its outcomes unwritten";
    EXPECT_FALSE(pendingOfA().empty()) << "the hold let A's outcomes through";
    proxy.Hold(false);
    EXPECT_EQ(a.process().Wait(30000), 0) << a.process().Output();
    EXPECT_TRUE(pendingOfA().empty());

    ASSERT_TRUE(AllAcceptedOrUnknown(*clientB, kMessages, 60000))
        << Body(clientB->Get("/v1/status")).dump();
    EXPECT_EQ(StateCounts(*clientB)["unknown"], 0);
    const auto sent = SubmitsByRecipient(gateway);
    EXPECT_EQ(SentTwice(sent), 0u) << "recipients that reached the gateway twice";
    EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages));
}

// Redis killed and restarted from its log after longer than claim_after (yet within the lease):
// what the live instances had in flight stays theirs and ends with its real outcome. The second
// instance joins while the first holds both leases, so a link drains and goes back around the
// outage: its lease must not go back while its last outcomes are unwritten, or the other
// instance takes them over as unknown though the gateway answered them.
TEST(RedisFaults, ARedisRestartLeavesInFlightMessagesToTheirLiveOwners) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--max-links", "2", "--latency", "20"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.extra = "rate = 500";
    std::string config = Config(dir, redis, {account}, "500ms", "10s");
    Relay a(config), b(config);
    ASSERT_TRUE(a.started() && b.started());
    constexpr int kMessages = 4000;
    auto client = a.Client();
    ASSERT_EQ(PostAll(*client, Batch("r", kMessages / 2)), 202);
    auto clientB = b.Client();
    ASSERT_EQ(PostAll(*clientB, Batch("s", kMessages / 2)), 202);
    ASSERT_TRUE(WaitFor([&] { return sim.Total("submits") >= kMessages / 4; }, 30000));
    redis.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the outage, on purpose
    ASSERT_TRUE(redis.Restart());
    ASSERT_TRUE(AllAcceptedOrUnknown(*client, kMessages, 60000))
        << Body(client->Get("/v1/status")).dump();
    auto counts = StateCounts(*client);
    EXPECT_EQ(counts["unknown"], 0);
    EXPECT_EQ(sim.Total("submits"), kMessages);
}

// A message whose key is gone (deleted by hand, lost by the server) is still sent from its queue
// entry, and its outcome is counted and told; the outcomes written with it are stored whole, and
// none is left sending.
TEST(RedisFaults, AMissingMessageKeyLeavesTheRestOfTheBatchWhole) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    AnsweringGateway setUp;
    auto& [gateway, dir, account] = setUp;
    account.extra = "max_links = 1";
    // The one lease is someone else's: the messages wait queued until it is free.
    ASSERT_TRUE(redis.Run({"SET", "brenvik:{main}:lease:0", "elsewhere"}));
    Relay relay(RedisRelayConfig(dir, redis, {account}));
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    constexpr int kMessages = 12;
    ASSERT_EQ(Post(*client, Batch("k", kMessages)).status, 202);
    RedisReply deleted = redis.Run({"DEL", "brenvik:{main}:i:k5"});
    ASSERT_TRUE(deleted && deleted->integer == 1);
    ASSERT_TRUE(redis.Run({"DEL", "brenvik:{main}:lease:0"}));
    ASSERT_TRUE(WaitFor([&] { return StateCounts(*client)["accepted"] == kMessages; }, 15000))
        << Body(client->Get("/v1/status")).dump() << relay.process().Output();
    EXPECT_EQ(gateway.CountOf(kSubmit), static_cast<size_t>(kMessages));
    auto counts = StateCounts(*client);
    EXPECT_EQ(counts["sending"], 0);
    EXPECT_EQ(counts["queued"], 0);
    EXPECT_EQ(Get(*client, "/v1/messages/k5").status, 404);
    for (const char* id : {"k4", "k6"}) EXPECT_TRUE(WaitForState(*client, id, "accepted", 1000)) << id;
}

// Error replies to the outcomes (NOSCRIPT after SCRIPT FLUSH, OOM while memory is short) are
// written again once Redis takes them: nothing ends unknown, nothing stays sending.
TEST(RedisFaults, OutcomesRefusedWithAnErrorReplyAreWrittenLater) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--max-links", "2"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.extra = "rate = 300";
    Relay relay(RedisRelayConfig(dir, redis, {account}));
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    constexpr int kMessages = 1500;
    ASSERT_EQ(PostAll(*client, Batch("e", kMessages)), 202);
    ASSERT_TRUE(WaitFor([&] { return sim.Total("submits") >= 100; }, 15000));
    for (int i = 0; i < 5; ++i) {
        RedisReply flushed = redis.Run({"SCRIPT", "FLUSH"});
        ASSERT_TRUE(flushed && !IsError(flushed.get()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Memory squeezed below what Redis uses: every write that could grow it is refused.
    ASSERT_TRUE(redis.Run({"CONFIG", "SET", "maxmemory", "1"}));
    long atSqueeze = sim.Total("answers");
    WaitFor([&] { return sim.Total("answers") > atSqueeze + 20; }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(redis.Run({"CONFIG", "SET", "maxmemory", "0"}));
    ASSERT_TRUE(AllAcceptedOrUnknown(*client, kMessages, 60000))
        << Body(client->Get("/v1/status")).dump();
    EXPECT_EQ(StateCounts(*client)["unknown"], 0);
    EXPECT_EQ(sim.Total("submits"), kMessages);
}

// A post that spans accounts is stored whole or not at all: with one account's keys unwritable,
// the answer is 503 and the other account's messages are not there (and never sent).
TEST(RedisFaults, APostSpanningAccountsIsStoredWholeOrNotAtAll) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--max-links", "2"}, {"901234:secret1", "901235:secret2"});
    TempDir dir;
    AccountSpec one, two;
    one.name = "one", one.port = sim.port();
    two.name = "two", two.account = "901235", two.secret = "secret2", two.port = sim.port();
    Relay relay(RedisRelayConfig(dir, redis, {one, two}));
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    // Account two's counts are of the wrong type: its script fails.
    ASSERT_TRUE(redis.Run({"SET", "brenvik:{two}:counts", "x"}));
    json messages = Batch("one-", 3, "one");
    for (const json& message : Batch("two-", 3, "two")) messages.push_back(message);
    Answer refused = Post(*client, messages);
    EXPECT_EQ(refused.status, 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char* id : {"one-0", "one-2", "two-0"})
        EXPECT_EQ(Get(*client, std::string("/v1/messages/") + id).status, 404) << id;
    EXPECT_EQ(sim.Total("submits"), 0);

    ASSERT_TRUE(redis.Run({"DEL", "brenvik:{two}:counts"}));
    Answer accepted = Post(*client, messages);
    ASSERT_EQ(accepted.status, 202);
    for (const json& one : accepted.body["messages"]) EXPECT_TRUE(one["created"].get<bool>()) << one.dump();
    EXPECT_TRUE(WaitFor([&] { return StateCounts(*client)["accepted"] == 6; }, 15000));
    EXPECT_EQ(sim.Total("submits"), 6);
}

}  // namespace
}  // namespace brenvik::relay::test
