// brenvik-relay-redis-bench: 1, 2 and 3 relays sharing one redis-server and 4 accounts x 6 links
// of brenvik-sim (each link capped by the simulator's --tps). Prints, per instance count, the
// rate from the first post to the last acceptance and the Redis round trips and commands per
// message (on a 3-master cluster too, when asked); then the median time from a POST to its outcome
// event, on one relay with SQLite and on one with Redis, one message at a time. With "scale": one
// relay on one Redis against one and three relays on a 3-master cluster, in one run, every
// process pinned to cores of its own, with the CPU per message of each shard, the relays and the
// simulator. Checks nothing.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "redis_cluster_fixture.h"

using namespace brenvik::relay::test;
using brenvik::relay::RedisReply;
using brenvik::relay::ReplyText;

namespace {

constexpr int kLinks = 6, kBatch = 200;
const int kWindow = std::getenv("BENCH_WINDOW") ? std::atoi(std::getenv("BENCH_WINDOW")) : 16;

// What one run is made of. The plain runs: 4 accounts, links of 1000/s, posts spanning the
// accounts. The scaling runs: 6 accounts (two on each master of a cluster), links fast enough that
// neither they nor the simulator set the rate, each post for one account (as a client of one
// account posts), every process on cores of its own.
struct Setup {
    int accounts = 4;
    int tps = 1000;
    int posters = 4;
    bool postPerAccount = false;
    bool pin = false;
    int RelayRate() const {
        return std::getenv("BENCH_RATE") ? std::atoi(std::getenv("BENCH_RATE"))
                                         : tps * 95 / 100;  // just under the simulator's cap
    }
};

std::vector<AccountSpec> Accounts(const Setup& setup, uint16_t simPort,
                                  const std::vector<std::string>& names) {
    std::vector<AccountSpec> accounts;
    for (int a = 0; a < setup.accounts; ++a) {
        AccountSpec account;
        account.name = names[static_cast<size_t>(a)];
        account.account = std::to_string(901240 + a);
        account.secret = "secret" + std::to_string(a);
        account.port = simPort;
        account.links = kLinks;
        account.window = kWindow;
        account.extra =
            "max_links = " + std::to_string(kLinks) + "\nrate = " + std::to_string(setup.RelayRate());
        accounts.push_back(account);
    }
    return accounts;
}

std::vector<std::string> SimAccounts(const Setup& setup) {
    std::vector<std::string> list;
    for (int a = 0; a < setup.accounts; ++a)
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

// Seconds of CPU a Redis server has used: user and system, or only those fields asked for.
double RedisCpu(RedisReply reply, std::vector<const char*> fields = {"used_cpu_sys:", "used_cpu_user:"}) {
    std::string text = reply ? ReplyText(reply.get()) : "";
    double total = 0;
    for (const char* field : fields) {
        size_t at = text.find(field);
        if (at != std::string::npos) total += std::atof(text.c_str() + at + std::strlen(field));
    }
    return total;
}

// What a command has cost a Redis server so far: its calls and their time in microseconds.
struct CommandCost {
    double calls = 0, usec = 0;
};

// Commands a Redis server has run, by name, those inside scripts included (INFO commandstats):
// a script's time (evalsha) holds its commands' own.
std::map<std::string, CommandCost> RedisCommandCounts(RedisReply reply) {
    std::string text = reply ? ReplyText(reply.get()) : "";
    std::map<std::string, CommandCost> counts;
    for (size_t at = text.find("cmdstat_"); at != std::string::npos; at = text.find("cmdstat_", at + 1)) {
        size_t calls = text.find("calls=", at), usec = text.find("usec=", at), end = text.find('\n', at);
        if (calls == std::string::npos || calls > end || usec == std::string::npos || usec > end) continue;
        CommandCost& cost = counts[text.substr(at + 8, text.find(':', at) - at - 8)];
        cost.calls += std::atof(text.c_str() + calls + 6);
        cost.usec += std::atof(text.c_str() + usec + 5);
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

// CPU seconds a process has used so far, all its threads (user and system).
double ProcessCpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    for (size_t at = end + 2; at < text.size();) {
        size_t next = text.find(' ', at);
        fields.push_back(text.substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ::sysconf(_SC_CLK_TCK);
}

// Puts every thread of a process on these cores; threads it starts later inherit them.
void Pin(pid_t pid, const std::vector<int>& cores) {
    if (pid <= 0 || cores.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) CPU_SET(core, &set);
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ::sched_setaffinity(std::atoi(entry->d_name), sizeof set, &set);
    ::closedir(dir);
}

// The cores of a pinned run, on a machine of 15 or more: a Redis node on each of 0, 1 and 2 (one
// thread does its work), two for each relay from 3, four for the simulator, the rest for the
// bench's posters. Fewer cores: nothing pinned.
struct Cores {
    // BENCH_PIN=0 leaves the scheduler free: on a machine busy with other work a pinned process
    // cannot leave a core another one took.
    bool on = std::thread::hardware_concurrency() >= 15 &&
              !(std::getenv("BENCH_PIN") && std::strcmp(std::getenv("BENCH_PIN"), "0") == 0);
    std::vector<int> Redis(int node) const { return {node}; }
    std::vector<int> Relay(int instance) const { return {3 + 2 * instance, 4 + 2 * instance}; }
    std::vector<int> Sim() const { return {9, 10, 11, 12}; }
    std::vector<int> Bench() const {
        std::vector<int> rest;
        for (int core = 13; core < static_cast<int>(std::thread::hardware_concurrency()); ++core)
            rest.push_back(core);
        return rest;
    }
};

std::string CoreList(const std::vector<int>& cores) {
    std::string text;
    for (int core : cores) {
        if (!text.empty()) text += ',';
        text += std::to_string(core);
    }
    return text;
}

// On one redis-server, or on a cluster of three masters with the accounts spread over them by
// their hash tags (as evenly as names allow). The rate of the run, in msg/s.
double Throughput(const Setup& setup, int instances, int messages, bool cluster) {
    const int accountCount = setup.accounts;
    Cores cores;
    bool pin = setup.pin && cores.on;
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<RedisCluster> shards;
    std::vector<std::string> names;
    std::vector<uint16_t> masterOf;  // by account
    if (cluster) {
        shards = std::make_unique<RedisCluster>(
            0, std::getenv("BENCH_FSYNC") ? std::getenv("BENCH_FSYNC") : "always", 15000);
        if (!shards->started()) {
            std::printf("the cluster did not start\n");
            return 0;
        }
        std::map<uint16_t, int> onMaster;
        for (int n = 0; static_cast<int>(names.size()) < accountCount && n < 1000; ++n) {
            std::string name = "acc" + std::to_string(n);
            uint16_t master = shards->MasterOf("brenvik:{" + name + "}:queue");
            int& count = onMaster[master];
            if (count < (accountCount + 2) / 3) ++count, names.push_back(name), masterOf.push_back(master);
        }
    } else {
        redis =
            std::make_unique<RedisServer>(std::getenv("BENCH_FSYNC") ? std::getenv("BENCH_FSYNC") : "always");
        for (int a = 0; a < accountCount; ++a)
            names.push_back("acc" + std::to_string(a)), masterOf.push_back(redis->port());
    }
    std::vector<uint16_t> masters =
        cluster ? std::vector<uint16_t>(shards->ports().begin(), shards->ports().begin() + 3)
                : std::vector<uint16_t>{redis->port()};
    auto serverCpu = [&](uint16_t port) {
        return RedisCpu(cluster ? shards->Run(port, {"INFO", "cpu"}) : redis->Run({"INFO", "cpu"}));
    };
    auto serverSys = [&](uint16_t port) {
        return RedisCpu(cluster ? shards->Run(port, {"INFO", "cpu"}) : redis->Run({"INFO", "cpu"}),
                        {"used_cpu_sys:"});
    };
    auto redisCommands = [&] {
        if (!cluster) return RedisCommandCounts(redis->Run({"INFO", "commandstats"}));
        std::map<std::string, CommandCost> total;
        for (uint16_t port : shards->ports())
            for (const auto& [name, cost] : RedisCommandCounts(shards->Run(port, {"INFO", "commandstats"})))
                total[name].calls += cost.calls, total[name].usec += cost.usec;
        return total;
    };
    Sim sim({"--tps", std::to_string(setup.tps), "--max-links", std::to_string(kLinks), "--quiet"},
            SimAccounts(setup));
    TempDir dir;
    std::string config;
    if (cluster) {
        std::string text = Relay::ConfigText(dir, Accounts(setup, sim.port(), names),
                                             "claim_after = \"2s\"\nlease_ttl = \"2s\"\nhttp_threads = 16\n");
        std::string sqlite = "store = \"" + dir.path() + "/relay.db\"";
        text.replace(text.find(sqlite), sqlite.size(), "store = \"" + shards->Url() + "\"");
        config = dir.Write("relay.toml", text);
    } else {
        config =
            RedisRelayConfig(dir, *redis, Accounts(setup, sim.port(), names), "relay", "http_threads = 16\n");
    }
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < instances; ++i) relays.push_back(std::make_unique<Relay>(config));
    if (pin) {
        for (size_t m = 0; m < masters.size(); ++m)
            Pin(cluster ? shards->Pid(masters[m]) : redis->pid(), cores.Redis(static_cast<int>(m)));
        for (int i = 0; i < instances; ++i)
            Pin(relays[static_cast<size_t>(i)]->process().pid(), cores.Relay(i));
        Pin(sim.process().pid(), cores.Sim());
        Pin(::getpid(), cores.Bench());
    }
    // The leases spread first: every link of every account open somewhere.
    WaitFor(
        [&] {
            int up = 0;
            for (auto& relay : relays) up += LinksUp(*relay);
            return up == accountCount * kLinks;
        },
        30000);
    double tripsBefore = 0, commandsBefore = 0;
    for (auto& relay : relays) {
        tripsBefore += Metric(*relay, "brenvik_relay_redis_round_trips_total");
        commandsBefore += Metric(*relay, "brenvik_relay_redis_commands_total");
    }
    std::vector<double> cpuBefore;
    double sysBefore = 0;
    for (uint16_t port : masters) cpuBefore.push_back(serverCpu(port)), sysBefore += serverSys(port);
    double relayCpuBefore = 0, simCpuBefore = ProcessCpu(sim.process().pid());
    for (auto& relay : relays) relayCpuBefore += ProcessCpu(relay->process().pid());
    std::map<std::string, CommandCost> serverCommandsBefore = redisCommands();
    auto started = std::chrono::steady_clock::now();
    std::vector<std::future<void>> posters;
    int batches = messages / kBatch;
    for (int p = 0; p < setup.posters; ++p)
        posters.push_back(std::async(std::launch::async, [&, p] {
            for (int b = p; b < batches; b += setup.posters) {
                json list = json::array();
                for (int i = b * kBatch; i < (b + 1) * kBatch; ++i)
                    list.push_back(
                        {{"id", std::string("b").append(std::to_string(i))},
                         {"account",
                          names[static_cast<size_t>((setup.postPerAccount ? b : i) % accountCount)]},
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
    double relayCpu = -relayCpuBefore, simCpu = ProcessCpu(sim.process().pid()) - simCpuBefore;
    for (auto& relay : relays) relayCpu += ProcessCpu(relay->process().pid());
    std::vector<double> usedCpu;
    double allCpu = 0;
    for (size_t m = 0; m < masters.size(); ++m)
        usedCpu.push_back(serverCpu(masters[m]) - cpuBefore[m]), allCpu += usedCpu.back();
    double sysCpu = -sysBefore;
    for (uint16_t port : masters) sysCpu += serverSys(port);
    // The commands that do the work: the scripts' own EVALSHA and the bench's INFO left out.
    std::map<std::string, CommandCost> byName = redisCommands();
    for (const auto& [name, cost] : serverCommandsBefore)
        byName[name].calls -= cost.calls, byName[name].usec -= cost.usec;
    const double scriptsUsec = byName["evalsha"].usec;
    byName.erase("evalsha"), byName.erase("info");
    double serverCommands = 0, commandsUsec = 0;
    std::string listed;
    for (const auto& [name, cost] : byName) {
        serverCommands += cost.calls;
        commandsUsec += cost.usec;
        if (cost.calls >= messages / 100.0) {
            char one[96];
            std::snprintf(one, sizeof one, "%s%s %.2f (%.1f us)", listed.empty() ? "" : ", ", name.c_str(),
                          cost.calls / messages, cost.usec / messages);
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
        "%.2f, commands %.2f per message (%.2f run by Redis, scripts' own included); Redis CPU %.0f us per "
        "message (%.0f%% of a core); relays' CPU %.0f us per message (%.0f%% of a core); simulator %.0f us "
        "per "
        "message; flow-controlled answers %ld\n",
        cluster ? "3-master cluster" : "one Redis", instances, messages, seconds, messages / seconds, posted,
        trips / messages, commands / messages, serverCommands / messages, allCpu * 1e6 / messages,
        allCpu * 100 / seconds, relayCpu * 1e6 / messages, relayCpu * 100 / seconds, simCpu * 1e6 / messages,
        sim.Total("control"));
    for (size_t m = 0; m < masters.size(); ++m) {
        std::string on;
        int count = 0;
        for (size_t a = 0; a < names.size(); ++a)
            if (masterOf[a] == masters[m]) on += (on.empty() ? "" : ", ") + names[a], ++count;
        // Each account has the same share of the messages.
        double share = static_cast<double>(count) / accountCount * messages;
        std::printf(
            "  master :%u (%s): accounts %s; Redis CPU %.0f us per message of its own (%.0f%% of a core)\n",
            masters[m], pin ? ("core " + CoreList(cores.Redis(static_cast<int>(m)))).c_str() : "not pinned",
            on.c_str(), share > 0 ? usedCpu[m] * 1e6 / share : 0.0, usedCpu[m] * 100 / seconds);
    }
    std::printf("  by Redis command, per message: %s\n", listed.c_str());
    // Where the rest of the server's time goes: the Lua around the scripts' commands, and what is
    // outside every command (reading and writing the clients' sockets, the append-only file and
    // its fsync, the event loop), most of it in the kernel.
    std::printf(
        "  Redis CPU per message: commands %.1f us, the scripts' Lua around them %.1f us, outside commands "
        "%.1f us; in the kernel %.1f us\n",
        commandsUsec / messages, (scriptsUsec - commandsUsec) / messages,
        (allCpu * 1e6 - std::max(scriptsUsec, commandsUsec)) / messages, sysCpu * 1e6 / messages);
    // Links closed for a lease lost or run out: a relay held up (a loaded machine) past its lease
    // stops sending on those links until it holds them again.
    int closed = 0;
    for (auto& relay : relays) {
        std::string output = relay->process().Output();
        for (size_t at = output.find("link closed"); at != std::string::npos;
             at = output.find("link closed", at + 1))
            ++closed;
    }
    // And what the relays logged as errors or warnings (the store refusing, the cluster down).
    std::map<std::string, int> logged;
    for (auto& relay : relays) {
        std::string output = relay->process().Output();
        for (size_t at = 0; at < output.size();) {
            size_t end = output.find('\n', at);
            std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0) ++logged[line.substr(0, 100)];
            at = end == std::string::npos ? output.size() : end + 1;
        }
    }
    if (closed > 0) std::printf("  links closed on a lost lease: %d\n", closed);
    int shown = 0;
    for (const auto& [line, count] : logged)
        if (shown++ < 5) std::printf("  logged %dx: %s\n", count, line.c_str());
    std::fflush(stdout);
    if (pin) {
        std::vector<int> all;
        for (int core = 0; core < static_cast<int>(std::thread::hardware_concurrency()); ++core)
            all.push_back(core);
        Pin(::getpid(), all);
    }
    return messages / seconds;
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

void Header(const Setup& setup) {
    int rate = setup.RelayRate() ? setup.RelayRate() : setup.tps;
    std::printf(
        "%d accounts x %d links, simulator --tps %d per link, relay rate %d per link (the links allow %d "
        "msg/s), window %d, %d posters, posts of %d %s\n",
        setup.accounts, kLinks, setup.tps, setup.RelayRate(), setup.accounts * kLinks * rate, kWindow,
        setup.posters, kBatch, setup.postPerAccount ? "for one account each" : "spanning the accounts");
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 48000;
    // "scale": one instance on one Redis against 1 and 3 instances on a 3-master cluster, pinned.
    if (argc > 2 && std::strcmp(argv[2], "scale") == 0) {
        Setup setup;
        setup.accounts = 6, setup.tps = 3000, setup.posters = 12, setup.postPerAccount = true,
        setup.pin = true;
        Header(setup);
        Cores cores;
        if (cores.on)
            std::printf(
                "pinned: Redis nodes on cores 0, 1, 2; relays on 3-4, 5-6, 7-8; simulator on %s; "
                "bench on %s\n",
                CoreList(cores.Sim()).c_str(), CoreList(cores.Bench()).c_str());
        else
            std::printf("nothing pinned (BENCH_PIN=0, or fewer than 15 cores)\n");
        double one = Throughput(setup, 1, messages, false);
        double shard = Throughput(setup, 1, messages, true);
        double three = Throughput(setup, 3, messages, true);
        std::printf(
            "3 instances on 3 masters against 1 on one Redis: %.2fx (1 instance on the cluster: %.2fx)\n",
            one > 0 ? three / one : 0.0, one > 0 ? shard / one : 0.0);
        return 0;
    }
    Setup setup;
    // BENCH_POSTS=account: each post for one account, so that no post is held across accounts.
    setup.postPerAccount =
        std::getenv("BENCH_POSTS") && std::strcmp(std::getenv("BENCH_POSTS"), "account") == 0;
    Header(setup);
    int most = argc > 2 ? std::atoi(argv[2]) : 3;
    // "cluster": the same on one Redis and on a 3-master cluster.
    bool cluster = argc > 3 && std::strcmp(argv[3], "cluster") == 0;
    for (int instances = 1; instances <= most; ++instances) Throughput(setup, instances, messages, false);
    if (cluster)
        for (int instances = 1; instances <= most; ++instances) Throughput(setup, instances, messages, true);
    if (most == 3) Latency(300);
    return 0;
}
