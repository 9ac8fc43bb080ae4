// brenvik-relay-redis-bench: 1, 2 and 3 relays sharing one redis-server and 4 accounts x 6 links
// of brenvik-sim (each link capped by the simulator's --tps). Prints, per instance count, the
// rate from the first post to the last acceptance and the Redis round trips and commands per
// message (on a 3-master cluster too, when asked); then the median time from a POST to its outcome event, on
// one relay with SQLite and on one with Redis, one message at a time. Checks nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "redis_cluster_fixture.h"

using namespace brenvik::relay::test;
using brenvik::relay::RedisReply;
using brenvik::relay::ReplyText;

namespace {

constexpr int kAccounts = 4, kLinks = 6, kTps = 1000, kBatch = 200, kPosters = 4;
const int kWindow = std::getenv("BENCH_WINDOW") ? std::atoi(std::getenv("BENCH_WINDOW")) : 16;
const int kRelayRate = std::getenv("BENCH_RATE") ? std::atoi(std::getenv("BENCH_RATE"))
                                                 : kTps * 95 / 100;  // just under the simulator's cap

std::vector<AccountSpec> Accounts(uint16_t simPort, const std::vector<std::string>& names) {
    std::vector<AccountSpec> accounts;
    for (int a = 0; a < kAccounts; ++a) {
        AccountSpec account;
        account.name = names[static_cast<size_t>(a)];
        account.account = std::to_string(901240 + a);
        account.secret = "secret" + std::to_string(a);
        account.port = simPort;
        account.links = kLinks;
        account.window = kWindow;
        account.extra = "max_links = " + std::to_string(kLinks) + "\nrate = " + std::to_string(kRelayRate);
        accounts.push_back(account);
    }
    return accounts;
}

std::vector<std::string> SimAccounts() {
    std::vector<std::string> list;
    for (int a = 0; a < kAccounts; ++a)
        list.push_back(std::to_string(901240 + a) + ":secret" + std::to_string(a));
    return list;
}

double Metric(Relay& relay, const std::string& name) {
    auto client = relay.Client();
    auto result = client->Get("/metrics");
    if (!result) return 0;
    size_t at = result->body.find("\n" + name + " ");
    return at == std::string::npos ? 0 : std::atof(result->body.c_str() + at + name.size() + 2);
}

// Seconds of CPU a Redis server has used (user and system).
double RedisCpu(RedisReply reply) {
    std::string text = reply ? ReplyText(reply.get()) : "";
    double total = 0;
    for (const char* field : {"used_cpu_sys:", "used_cpu_user:"}) {
        size_t at = text.find(field);
        if (at != std::string::npos) total += std::atof(text.c_str() + at + std::strlen(field));
    }
    return total;
}

// Commands a Redis server has run, by name, those inside scripts included (INFO commandstats).
std::map<std::string, double> RedisCommandCounts(RedisReply reply) {
    std::string text = reply ? ReplyText(reply.get()) : "";
    std::map<std::string, double> counts;
    for (size_t at = text.find("cmdstat_"); at != std::string::npos; at = text.find("cmdstat_", at + 1)) {
        size_t calls = text.find("calls=", at), end = text.find('\n', at);
        if (calls == std::string::npos || calls > end) continue;
        counts[text.substr(at + 8, text.find(':', at) - at - 8)] += std::atof(text.c_str() + calls + 6);
    }
    return counts;
}

int LinksUp(Relay& relay) {
    auto client = relay.Client();
    json status = Body(client->Get("/v1/status"));
    int up = 0;
    if (status.is_object())
        for (const json& account : status["accounts"])
            for (const json& link : account["links"]) up += link["up"].get<bool>() ? 1 : 0;
    return up;
}

// On one redis-server, or on a cluster of three masters with the accounts spread over them by
// their hash tags (as evenly as names allow).
void Throughput(int instances, int messages, bool cluster) {
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<RedisCluster> shards;
    std::vector<std::string> names;
    if (cluster) {
        shards = std::make_unique<RedisCluster>();
        if (!shards->started()) {
            std::printf("the cluster did not start\n");
            return;
        }
        std::map<uint16_t, int> onMaster;
        for (int n = 0; static_cast<int>(names.size()) < kAccounts && n < 1000; ++n) {
            std::string name = "acc" + std::to_string(n);
            int& count = onMaster[shards->MasterOf("brenvik:{" + name + "}:queue")];
            if (count < (kAccounts + 2) / 3) ++count, names.push_back(name);
        }
    } else {
        redis =
            std::make_unique<RedisServer>(std::getenv("BENCH_FSYNC") ? std::getenv("BENCH_FSYNC") : "always");
        for (int a = 0; a < kAccounts; ++a) names.push_back("acc" + std::to_string(a));
    }
    auto redisCpu = [&] {
        if (!cluster) return RedisCpu(redis->Run({"INFO", "cpu"}));
        double total = 0;
        for (uint16_t port : shards->ports()) total += RedisCpu(shards->Run(port, {"INFO", "cpu"}));
        return total;
    };
    auto redisCommands = [&] {
        if (!cluster) return RedisCommandCounts(redis->Run({"INFO", "commandstats"}));
        std::map<std::string, double> total;
        for (uint16_t port : shards->ports())
            for (const auto& [name, calls] : RedisCommandCounts(shards->Run(port, {"INFO", "commandstats"})))
                total[name] += calls;
        return total;
    };
    Sim sim({"--tps", std::to_string(kTps), "--max-links", std::to_string(kLinks), "--quiet"}, SimAccounts());
    TempDir dir;
    std::string config;
    if (cluster) {
        std::string text = Relay::ConfigText(dir, Accounts(sim.port(), names),
                                             "claim_after = \"2s\"\nlease_ttl = \"2s\"\nhttp_threads = 16\n");
        std::string sqlite = "store = \"" + dir.path() + "/relay.db\"";
        text.replace(text.find(sqlite), sqlite.size(), "store = \"" + shards->Url() + "\"");
        config = dir.Write("relay.toml", text);
    } else {
        config = RedisRelayConfig(dir, *redis, Accounts(sim.port(), names), "relay", "http_threads = 16\n");
    }
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < instances; ++i) relays.push_back(std::make_unique<Relay>(config));
    // The leases spread first: every link of every account open somewhere.
    WaitFor(
        [&] {
            int up = 0;
            for (auto& relay : relays) up += LinksUp(*relay);
            return up == kAccounts * kLinks;
        },
        30000);
    double tripsBefore = 0, commandsBefore = 0;
    for (auto& relay : relays) {
        tripsBefore += Metric(*relay, "brenvik_relay_redis_round_trips_total");
        commandsBefore += Metric(*relay, "brenvik_relay_redis_commands_total");
    }
    double cpuBefore = redisCpu();
    std::map<std::string, double> serverCommandsBefore = redisCommands();
    auto started = std::chrono::steady_clock::now();
    std::vector<std::future<void>> posters;
    int batches = messages / kBatch;
    for (int p = 0; p < kPosters; ++p)
        posters.push_back(std::async(std::launch::async, [&, p] {
            for (int b = p; b < batches; b += kPosters) {
                json list = json::array();
                for (int i = b * kBatch; i < (b + 1) * kBatch; ++i)
                    list.push_back({{"id", "b" + std::to_string(i)},
                                    {"account", names[static_cast<size_t>(i % kAccounts)]},
                                    {"to", {"13900000000"}},
                                    {"text", "bench " + std::to_string(i)}});
                auto client = relays[static_cast<size_t>(b) % relays.size()]->Client();
                Post(*client, list);
            }
        }));
    for (auto& poster : posters) poster.get();
    double posted = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto client = relays[0]->Client();
    WaitFor([&] { return StateCounts(*client)["accepted"] >= messages; }, 300000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double usedCpu = redisCpu() - cpuBefore;
    // The commands that do the work: the scripts' own EVALSHA and the bench's INFO left out.
    std::map<std::string, double> byName = redisCommands();
    for (const auto& [name, calls] : serverCommandsBefore) byName[name] -= calls;
    byName.erase("evalsha"), byName.erase("info");
    double serverCommands = 0;
    std::string listed;
    for (const auto& [name, calls] : byName) {
        serverCommands += calls;
        if (calls >= messages / 100.0) {
            char one[64];
            std::snprintf(one, sizeof one, "%s%s %.2f", listed.empty() ? "" : ", ", name.c_str(),
                          calls / messages);
            listed += one;
        }
    }
    double trips = -tripsBefore, commands = -commandsBefore;
    for (auto& relay : relays) {
        trips += Metric(*relay, "brenvik_relay_redis_round_trips_total");
        commands += Metric(*relay, "brenvik_relay_redis_commands_total");
    }
    std::printf(
        "%s, %d instance(s): %d messages in %.2f s = %.0f msg/s (all posted after %.2f s); Redis round trips "
        "%.2f, "
        "commands %.2f per message (%.2f run by Redis, scripts' own included); Redis CPU %.0f us per message "
        "(%.0f%% of a core); flow-controlled "
        "answers "
        "%ld\n",
        cluster ? "3-master cluster" : "one Redis", instances, messages, seconds, messages / seconds, posted,
        trips / messages, commands / messages, serverCommands / messages, usedCpu * 1e6 / messages,
        usedCpu * 100 / seconds, sim.Total("control"));
    std::printf("  by Redis command, per message: %s\n", listed.c_str());
    std::fflush(stdout);
}

// POST one message, then long-poll the events until its outcome: the median over count.
double MedianToOutcomeMs(Relay& relay, int count) {
    auto client = relay.Client();
    json latest = Body(client->Get("/v1/events?limit=1000"));
    std::string cursor = latest.is_object() ? latest["cursor"].get<std::string>() : "";
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        std::string id = "lat" + std::to_string(i);
        auto started = std::chrono::steady_clock::now();
        Post(*client, {{"id", id}, {"to", {"13900000000"}}, {"text", "latency"}});
        for (bool seen = false; !seen;) {
            json events = Body(client->Get("/v1/events?wait=5&after=" + cursor));
            if (!events.is_object()) break;
            cursor = events["cursor"];
            for (const json& event : events["events"]) seen = seen || event.value("message_id", "") == id;
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Latency(int count) {
    Sim sim({"--quiet"});
    AccountSpec account;
    account.port = sim.port();
    TempDir sqliteDir;
    double sqlite, redisMs;
    {
        Relay relay(sqliteDir, {account});
        WaitFor([&] { return LinksUp(relay) == account.links; }, 10000);
        sqlite = MedianToOutcomeMs(relay, count);
    }
    RedisServer redis;
    TempDir redisDir;
    {
        Relay relay(RedisRelayConfig(redisDir, redis, {account}));
        WaitFor([&] { return LinksUp(relay) == account.links; }, 10000);
        redisMs = MedianToOutcomeMs(relay, count);
    }
    std::printf(
        "median POST to outcome event, one at a time (%d): SQLite %.2f ms, Redis %.2f ms, added %.2f ms\n",
        count, sqlite, redisMs, redisMs - sqlite);
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 48000;
    std::printf(
        "%d accounts x %d links, simulator --tps %d per link, relay rate %d per link (the links allow %d "
        "msg/s), "
        "window %d\n",
        kAccounts, kLinks, kTps, kRelayRate, kAccounts * kLinks * (kRelayRate ? kRelayRate : kTps), kWindow);
    int most = argc > 2 ? std::atoi(argv[2]) : 3;
    // "cluster": the same on one Redis and on a 3-master cluster, for the scaling.
    bool cluster = argc > 3 && std::strcmp(argv[3], "cluster") == 0;
    for (int instances = 1; instances <= most; ++instances) Throughput(instances, messages, false);
    if (cluster)
        for (int instances = 1; instances <= most; ++instances) Throughput(instances, messages, true);
    if (most == 3) Latency(300);
    return 0;
}
