// The relay on a real Redis Cluster of three masters, started on free ports in a temporary
// folder: the connection's slot routing against the servers' own, and accounts on different
// shards sending, reporting and listing their events through one relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "redis_fixture.h"
#include "redis_slots.h"

namespace brenvik::relay::test {
namespace {

// Three masters, no replicas; each node a redis-server of its own with its cluster bus on
// another free port.
class RedisCluster {
public:
    RedisCluster() {
        for (int i = 0; i < 3; ++i) {
            uint16_t port = 0;
            std::unique_ptr<ChildProcess> process;
            for (int attempt = 0; attempt < 5 && !process; ++attempt) {
                port = FreePort();
                uint16_t bus = FreePort();
                std::string dir = dir_.path() + "/" + std::to_string(i);
                ::mkdir(dir.c_str(), 0700);
                process = std::make_unique<ChildProcess>(std::vector<std::string>{BRENVIK_REDIS_SERVER_PATH,
                                                                                  "--port",
                                                                                  std::to_string(port),
                                                                                  "--bind",
                                                                                  "127.0.0.1",
                                                                                  "--dir",
                                                                                  dir,
                                                                                  "--cluster-enabled",
                                                                                  "yes",
                                                                                  "--cluster-port",
                                                                                  std::to_string(bus),
                                                                                  "--cluster-config-file",
                                                                                  dir + "/nodes.conf",
                                                                                  "--appendonly",
                                                                                  "yes",
                                                                                  "--appendfsync",
                                                                                  "always",
                                                                                  "--save",
                                                                                  "",
                                                                                  "--daemonize",
                                                                                  "no",
                                                                                  "--protected-mode",
                                                                                  "no"});
                if (!process->WaitForOutput("Ready to accept connections", 10000)) {
                    process->Signal(SIGKILL);
                    process->Wait(5000);
                    process.reset();
                }
            }
            if (!process) return;
            ports_.push_back(port);
            nodes_.push_back(std::move(process));
        }
        std::vector<std::string> create = {BRENVIK_REDIS_CLI_PATH, "--cluster", "create"};
        for (uint16_t port : ports_) create.push_back("127.0.0.1:" + std::to_string(port));
        create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
        ChildProcess cli(create);
        if (cli.Wait(30000) != 0) return;
        // Every node agrees the cluster is whole before anyone uses it.
        ok_ = WaitFor(
            [&] {
                for (uint16_t port : ports_) {
                    RedisReply info = Run(port, {"CLUSTER", "INFO"});
                    if (!info || ReplyText(info.get()).find("cluster_state:ok") == std::string::npos)
                        return false;
                }
                return true;
            },
            20000);
    }
    bool started() const { return ok_; }
    const std::vector<uint16_t>& ports() const { return ports_; }
    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(ports_.front()) + "/0"; }
    // One command to one node, not redirected.
    RedisReply Run(uint16_t port, const Command& command) {
        // A plain connection to that node: its own view, where RedisConnection would follow MOVED.
        redisContext* context = redisConnect("127.0.0.1", port);
        if (context == nullptr || context->err) {
            if (context) redisFree(context);
            return nullptr;
        }
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const std::string& part : command) argv.push_back(part.data()), lengths.push_back(part.size());
        RedisReply reply(static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        redisFree(context);
        return reply;
    }
    // The port of the master that serves the key's slot, as the cluster says.
    uint16_t MasterOf(const std::string& key) {
        RedisReply slot = Run(ports_.front(), {"CLUSTER", "KEYSLOT", key});
        RedisReply slots = Run(ports_.front(), {"CLUSTER", "SLOTS"});
        if (!slot || !slots || slots->type != REDIS_REPLY_ARRAY) return 0;
        for (size_t i = 0; i < slots->elements; ++i) {
            const redisReply* range = slots->element[i];
            if (range->element[0]->integer <= slot->integer && slot->integer <= range->element[1]->integer)
                return static_cast<uint16_t>(range->element[2]->element[1]->integer);
        }
        return 0;
    }

private:
    TempDir dir_;
    std::vector<uint16_t> ports_;
    std::vector<std::unique_ptr<ChildProcess>> nodes_;
    bool ok_ = false;
};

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
    // Three accounts, each on a master of its own.
    std::vector<std::string> names;
    std::set<uint16_t> used;
    for (int i = 0; names.size() < 3 && i < 200; ++i) {
        std::string name = "acct" + std::to_string(i);
        uint16_t master = cluster.MasterOf("brenvik:{" + name + "}:queue");
        if (used.insert(master).second) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 3u);
    Sim sim({"--report-delay", "50", "--max-links", "2"},
            {"901234:secret1", "901235:secret2", "901236:secret3"});
    TempDir dir;
    std::vector<AccountSpec> accounts(3);
    for (int i = 0; i < 3; ++i) {
        accounts[i].name = names[i];
        accounts[i].account = "90123" + std::to_string(4 + i);
        accounts[i].secret = "secret" + std::to_string(i + 1);
        accounts[i].port = sim.port();
    }
    std::string text = Relay::ConfigText(dir, accounts, "claim_after = \"2s\"\nlease_ttl = \"2s\"\n");
    std::string sqlite = "store = \"" + dir.path() + "/relay.db\"";
    text.replace(text.find(sqlite), sqlite.size(), "store = \"" + cluster.Url() + "\"");
    Relay relay(dir.Write("relay.toml", text));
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

}  // namespace
}  // namespace brenvik::relay::test
