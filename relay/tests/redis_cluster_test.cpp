// The relay on a real Redis Cluster of three masters, started on free ports in a temporary
// folder: the connection's slot routing against the servers' own, and accounts on different
// shards sending, reporting and listing their events through one relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "redis_cluster_fixture.h"
#include "store/redis/redis_slots.h"

namespace brenvik::relay::test {
namespace {

// Three accounts, one on each master; fewer when the cluster does not spread them.
std::vector<std::string> OnePerMaster(RedisCluster& cluster) {
    std::vector<std::string> names;
    std::set<uint16_t> used;
    for (int i = 0; names.size() < 3 && i < 200; ++i) {
        std::string name = "acct" + std::to_string(i);
        uint16_t master = cluster.MasterOf("brenvik:{" + name + "}:queue");
        if (master != 0 && used.insert(master).second) names.push_back(name);
    }
    return names;
}

// A relay's configuration on the cluster with these accounts on the simulator.
std::string ClusterConfig(const TempDir& dir, const RedisCluster& cluster,
                          const std::vector<std::string>& names, uint16_t simPort, const std::string& extra,
                          const std::string& accountExtra = "") {
    std::vector<AccountSpec> accounts(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        accounts[i].name = names[i];
        accounts[i].account = "90123" + std::to_string(4 + i);
        accounts[i].secret = "secret" + std::to_string(i + 1);
        accounts[i].port = simPort;
        accounts[i].extra = accountExtra;
    }
    std::string text = Relay::ConfigText(dir, accounts, "claim_after = \"2s\"\nlease_ttl = \"2s\"\n" + extra);
    std::string sqlite = "store = \"" + dir.path() + "/relay.db\"";
    text.replace(text.find(sqlite), sqlite.size(), "store = \"" + cluster.Url() + "\"");
    return dir.Write("relay.toml", text);
}

TEST(RedisCluster, TheConnectionRoutesEachKeyToItsMaster) {
    RedisCluster cluster;
    ASSERT_TRUE(cluster.started());
    RedisAddress address;
    address.port = cluster.ports().back();  // any node will do to begin with
    RedisConnection connection(address);
    ASSERT_TRUE(connection.Ready());
    EXPECT_TRUE(connection.Cluster());
    std::vector<Command> writes, reads;
    for (int i = 0; i < 60; ++i) {
        std::string key = "brenvik:{account" + std::to_string(i) + "}:k";
        writes.push_back({"SET", key, std::to_string(i)});
        reads.push_back({"GET", key});
    }
    std::vector<RedisReply> written = connection.Pipeline(writes);
    ASSERT_EQ(written.size(), writes.size());
    for (const RedisReply& reply : written) EXPECT_FALSE(IsError(reply.get())) << ReplyText(reply.get());
    std::vector<RedisReply> read = connection.Pipeline(reads);
    ASSERT_EQ(read.size(), reads.size());
    std::set<uint16_t> masters;
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(ReplyText(read[i].get()), std::to_string(i));
        const std::string& key = reads[i][1];
        // Our slot is the servers' slot, and the key is on the master that serves it.
        RedisReply slot = cluster.Run(cluster.ports().front(), {"CLUSTER", "KEYSLOT", key});
        ASSERT_TRUE(slot);
        EXPECT_EQ(KeySlot(key), slot->integer) << key;
        uint16_t master = cluster.MasterOf(key);
        masters.insert(master);
        RedisReply there = cluster.Run(master, {"GET", key});
        EXPECT_EQ(ReplyText(there.get()), std::to_string(i)) << key;
    }
    EXPECT_EQ(masters.size(), 3u);

    // A slot moved behind the connection's back: MOVED, and the map follows.
    const std::string key = reads.front()[1];
    uint16_t from = cluster.MasterOf(key);
    uint16_t to = from == cluster.ports()[0] ? cluster.ports()[1] : cluster.ports()[0];
    std::string slot = std::to_string(KeySlot(key));
    RedisReply toId = cluster.Run(to, {"CLUSTER", "MYID"});
    RedisReply fromId = cluster.Run(from, {"CLUSTER", "MYID"});
    ASSERT_TRUE(toId && fromId);
    ASSERT_FALSE(
        IsError(cluster.Run(to, {"CLUSTER", "SETSLOT", slot, "IMPORTING", ReplyText(fromId.get())}).get()));
    ASSERT_FALSE(
        IsError(cluster.Run(from, {"CLUSTER", "SETSLOT", slot, "MIGRATING", ReplyText(toId.get())}).get()));
    // Mid-move, a new key of the slot lives on the target already: ASK.
    const std::string fresh = "brenvik:{account0}:new";
    RedisReply asked = connection.Run({"SET", fresh, "x"});
    EXPECT_FALSE(IsError(asked.get())) << ReplyText(asked.get());
    EXPECT_EQ(ReplyText(cluster.Run(to, {"ASKING"}).get()), "OK");
    RedisReply moved = cluster.Run(from, {"MIGRATE", "127.0.0.1", std::to_string(to), key, "0", "5000"});
    ASSERT_FALSE(IsError(moved.get())) << ReplyText(moved.get());
    for (uint16_t port : cluster.ports())
        ASSERT_FALSE(
            IsError(cluster.Run(port, {"CLUSTER", "SETSLOT", slot, "NODE", ReplyText(toId.get())}).get()));
    RedisReply after = connection.Run({"GET", key});
    EXPECT_EQ(ReplyText(after.get()), "0");
    EXPECT_EQ(ReplyText(connection.Run({"GET", fresh}).get()), "x");
}

TEST(RedisCluster, AccountsOnDifferentShardsSendThroughOneRelay) {
    RedisCluster cluster;
    ASSERT_TRUE(cluster.started());
    std::vector<std::string> names = OnePerMaster(cluster);
    ASSERT_EQ(names.size(), 3u);
    Sim sim({"--report-delay", "50", "--max-links", "2"},
            {"901234:secret1", "901235:secret2", "901236:secret3"});
    TempDir dir;
    Relay relay(ClusterConfig(dir, cluster, names, sim.port(), ""));
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    // One post across the three shards, and one per account.
    constexpr int kEach = 20;
    json spanning = json::array();
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < kEach; ++k)
            spanning.push_back({{"id", names[i] + "-" + std::to_string(k)},
                                {"account", names[i]},
                                {"to", {"13900000000"}},
                                {"text", "hello " + std::to_string(k)},
                                {"report", true}});
    Answer posted = Post(*client, spanning);
    ASSERT_EQ(posted.status, 202) << posted.body.dump() << relay.process().Output();
    ASSERT_EQ(
        Post(*client, {{"id", "single"}, {"account", names[1]}, {"to", {"13900000001"}}, {"text", "one"}})
            .status,
        202);
    ASSERT_TRUE(WaitFor(
        [&] {
            auto counts = StateCounts(*client);
            return counts["delivered"] == 3 * kEach && counts["accepted"] == 1;
        },
        20000))
        << Body(client->Get("/v1/status")).dump() << relay.process().Output();
    EXPECT_EQ(sim.Total("submits"), 3 * kEach + 1);
    json message = Get(*client, "/v1/messages/" + names[2] + "-7").body;
    EXPECT_EQ(message["state"], "delivered") << message.dump();

    // The events of every shard, merged, in pages that follow on from each other.
    std::set<std::string> seen;
    std::string after;
    int reports = 0;
    for (int page = 0; page < 50; ++page) {
        Answer events = Get(*client, "/v1/events?limit=25" + (after.empty() ? "" : "&after=" + after));
        ASSERT_EQ(events.status, 200) << events.body.dump();
        if (events.body["events"].empty()) break;
        for (const json& event : events.body["events"]) {
            EXPECT_TRUE(seen.insert(event["cursor"].get<std::string>()).second) << event.dump();
            reports += event["type"] == "report";
            after = event["cursor"];
        }
    }
    EXPECT_EQ(reports, 3 * kEach);
    // Each shard holds its account's keys.
    for (uint16_t port : cluster.ports()) {
        RedisReply size = cluster.Run(port, {"DBSIZE"});
        EXPECT_GT(size ? size->integer : 0, 5) << port;
    }
    EXPECT_EQ(relay.process().Output().find("CROSSSLOT"), std::string::npos) << relay.process().Output();
}

// A master killed (kill -9) under load with replicas_to_ack = 1: its replica takes over, the
// killed node comes back as a replica, nothing acknowledged is lost, nothing is sent twice, and
// sending goes on. Long: the normal build only.
#if BRENVIK_LONG_TESTS
TEST(RedisCluster, AMasterKilledUnderLoadLosesNothingAcknowledged) {
    RedisCluster cluster(1);
    ASSERT_TRUE(cluster.started());
    std::vector<std::string> names = OnePerMaster(cluster);
    ASSERT_EQ(names.size(), 3u);
    Sim sim({"--max-links", "2"}, {"901234:secret1", "901235:secret2", "901236:secret3"});
    TempDir dir;
    Relay relay(ClusterConfig(dir, cluster, names, sim.port(), "replicas_to_ack = 1\n", "rate = 300"));
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    client->set_read_timeout(10);

    // Posts in batches across the accounts, each posted again until it is acknowledged.
    constexpr int kBatches = 30, kBatch = 60;
    std::atomic<int> acknowledged{0}, refused{0};
    std::thread poster([&] {
        auto own = relay.Client();
        own->set_read_timeout(10);
        for (int b = 0; b < kBatches; ++b) {
            json batch = json::array();
            for (int k = 0; k < kBatch; ++k)
                batch.push_back({{"id", "f" + std::to_string(b) + "-" + std::to_string(k)},
                                 {"account", names[static_cast<size_t>(k) % names.size()]},
                                 {"to", {"13900000000"}},
                                 {"text", "failover"}});
            while (Post(*own, batch).status != 202) {
                ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            acknowledged += kBatch;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    bool sending = WaitFor([&] { return sim.Total("submits") >= 300; }, 30000);
    uint16_t victim = cluster.MasterOf("brenvik:{" + names[0] + "}:queue");
    cluster.Kill(victim);
    long atKill = sim.Total("submits");
    // Its replica is promoted; the killed node comes back as a replica of it, so that writes are
    // confirmed by one replica again.
    bool promoted =
        WaitFor([&] { return cluster.MasterOf("brenvik:{" + names[0] + "}:queue") != victim; }, 20000);
    bool back = cluster.Restart(victim) && cluster.Whole(30000);
    poster.join();
    ASSERT_TRUE(sending && promoted && back);
    ASSERT_EQ(acknowledged.load(), kBatches * kBatch);

    ASSERT_TRUE(WaitFor(
        [&] {
            auto counts = StateCounts(*client);
            return counts["accepted"] + counts["unknown"] == kBatches * kBatch;
        },
        90000))
        << Body(client->Get("/v1/status")).dump() << relay.process().Output();
    for (int b = 0; b < kBatches; ++b)
        for (int k = 0; k < kBatch; k += 7)
            EXPECT_EQ(Get(*client, "/v1/messages/f" + std::to_string(b) + "-" + std::to_string(k)).status,
                      200)
                << b << "-" << k;
    auto counts = StateCounts(*client);
    long received = sim.Total("submits");
    EXPECT_GT(received, atKill + 300) << "sending did not go on";
    EXPECT_GE(received, counts["accepted"]);
    EXPECT_LE(received, counts["accepted"] + counts["unknown"]) << "a message reached the simulator twice";
    std::printf("master killed at %ld submits; accepted %ld, unknown %ld, posts refused and retried %d\n",
                atKill, counts["accepted"], counts["unknown"], refused.load());
}
#endif

}  // namespace
}  // namespace brenvik::relay::test
