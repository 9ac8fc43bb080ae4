// brenvik-relay-bench: the relay against brenvik-sim with 4 accounts x 4 links, each link capped
// by the simulator (--tps), fed by HTTP batches. Three phases: the relay idle with its links up
// (its CPU), a steady --steady msg/s posted in batches of 100 (CPU per message, and the time
// from a post to its messages' `accepted` events), and full rate (the rate reached against the
// rate the links allow, the API's answer times under that load, the CPU per message).
// Checks nothing: speed is shown here, never asserted in a test.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <unordered_map>

#include "relay_fixture.h"

using namespace brenvik::relay::test;

namespace {

struct Settings {
    int accounts = 4;
    int links = 4;
    int tps = 2000;  // per link, at the simulator and as the relay's own rate
    int window = 64;
    int seconds = 10;
    int batch = 500;
    int posters = 8;
    int steady = 2000;  // msg/s in the steady phase
    int steadySeconds = 10;
    int idleSeconds = 5;
};

// The CPU time of all the process's threads in seconds, from each one's schedstat (nanoseconds:
// the clock ticks of /proc/PID/stat are too coarse for an idle relay).
double CpuSeconds(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream file(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (file >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index =
        std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[index];
}

struct SteadyFigures {
    double rate = 0;
    double cpuPerMessageUs = 0;
    std::vector<double> toAccepted;  // ms from the start of a post to its message's event being read
    std::vector<double> toAnswer;    // ms from the start of a post to the event's at_ms (its answer)
    std::vector<double> posts;       // a post's answer time, ms
};

double WallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SteadyFigures RunSteady(const Relay& relay, pid_t relayPid, const Settings& settings) {
    SteadyFigures figures;
    constexpr int kBatch = 100;
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<double, double>> postedAt;  // message id: ms, wall ms
    std::atomic<bool> posting{true};
    std::atomic<long> posted{0}, seen{0};
    auto events = relay.Client();
    events->set_read_timeout(10);
    std::string cursor = Get(*events, "/v1/events?limit=1").body.value("cursor", "");
    // From the newest event on: earlier phases' events are not this phase's.
    for (;;) {
        json page = Get(*events, "/v1/events?limit=1000&after=" + cursor).body;
        if (!page.is_object() || page["events"].empty()) break;
        cursor = page.value("cursor", cursor);
    }
    std::thread reader([&] {
        while (posting || seen < posted) {
            auto answer = events->Get("/v1/events?wait=1&limit=1000&after=" + cursor);
            double at = NowMs();
            json page = Body(answer);
            if (!page.is_object()) continue;
            cursor = page.value("cursor", cursor);
            std::lock_guard<std::mutex> hold(mutex);
            for (const json& event : page["events"]) {
                if (event.value("type", "") != "outcome" || event.value("state", "") != "accepted") continue;
                auto found = postedAt.find(event.value("message_id", ""));
                if (found == postedAt.end()) continue;
                figures.toAccepted.push_back(at - found->second.first);
                figures.toAnswer.push_back(event.value("at_ms", 0.0) - found->second.second);
                postedAt.erase(found);
                ++seen;
            }
            if (!posting && page["events"].empty()) break;
        }
    });
    auto poster = relay.Client();
    double cpuBefore = CpuSeconds(relayPid);
    auto start = std::chrono::steady_clock::now();
    const auto every = std::chrono::duration<double>(static_cast<double>(kBatch) / settings.steady);
    long n = 0;
    for (auto due = start; due < start + std::chrono::seconds(settings.steadySeconds); ++n) {
        json batch = json::array();
        std::string account = "acct" + std::to_string(n % settings.accounts);
        double at = NowMs(), wall = WallMs();
        {
            std::lock_guard<std::mutex> hold(mutex);
            for (int i = 0; i < kBatch; ++i) {
                std::string id = "steady-" + std::to_string(n) + "-" + std::to_string(i);
                batch.push_back(
                    {{"id", id}, {"account", account}, {"to", {"13900000000"}}, {"text", "steady"}});
                postedAt[id] = {at, wall};
            }
        }
        if (Post(*poster, batch).status == 202) posted += kBatch;
        figures.posts.push_back(NowMs() - at);
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
        std::this_thread::sleep_until(due);
    }
    WaitFor([&] { return seen >= posted; }, 10000);
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = CpuSeconds(relayPid) - cpuBefore;
    posting = false;
    reader.join();
    figures.rate = static_cast<double>(posted) / span;
    figures.cpuPerMessageUs = posted > 0 ? 1e6 * cpu / static_cast<double>(posted) : 0;
    return figures;
}

}  // namespace

const char* const kUsage =
    "usage: brenvik-relay-bench [--seconds N] [--tps N] [--window N] [--posters N] [--accounts N] [--links "
    "N]\n"
    "                           [--steady N] [--steady-seconds N] [--idle-seconds N]\n"
    "Runs brenvik-relay against brenvik-sim: idle, at a steady rate, and at full rate; prints the CPU,\n"
    "the rate reached, answer times and the time from a post to `accepted`.\n";

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option takes a positive number; anything else is a mistake, not a bench run.
        char* end = nullptr;
        long value = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        bool number = i + 1 < argc && end != argv[i + 1] && *end == '\0' && value > 0 && value <= 1000000;
        int* target = option == "--seconds"          ? &settings.seconds
                      : option == "--tps"            ? &settings.tps
                      : option == "--window"         ? &settings.window
                      : option == "--posters"        ? &settings.posters
                      : option == "--accounts"       ? &settings.accounts
                      : option == "--links"          ? &settings.links
                      : option == "--steady"         ? &settings.steady
                      : option == "--steady-seconds" ? &settings.steadySeconds
                      : option == "--idle-seconds"   ? &settings.idleSeconds
                                                     : nullptr;
        if (target == nullptr || !number) {
            std::fprintf(stderr, "brenvik-relay-bench: %s: %s\n%s", option.c_str(),
                         target == nullptr ? "unknown option" : "needs a positive number", kUsage);
            return 2;
        }
        *target = static_cast<int>(value);
        ++i;
    }
    std::vector<std::string> simAccounts;
    std::vector<AccountSpec> accounts;
    for (int a = 0; a < settings.accounts; ++a) {
        AccountSpec account;
        account.name = "acct" + std::to_string(a);
        account.account = std::to_string(901230 + a);
        account.secret = "secret" + std::to_string(a);
        account.links = settings.links;
        account.window = settings.window;
        account.extra = "rate = " + std::to_string(settings.tps);
        simAccounts.push_back(account.account + ":" + account.secret);
        accounts.push_back(account);
    }
    Sim sim({"--tps", std::to_string(settings.tps), "--quiet", "--max-links", std::to_string(settings.links)},
            simAccounts);
    if (sim.port() == 0) {
        std::fprintf(stderr, "brenvik-relay-bench: the simulator did not start\n");
        return 1;
    }
    for (AccountSpec& account : accounts) account.port = sim.port();
    TempDir dir;
    Relay relay(dir, accounts, "http_threads = 32");
    if (!relay.started()) {
        std::fprintf(stderr, "brenvik-relay-bench: the relay did not start:\n%s\n",
                     relay.process().Output().c_str());
        return 1;
    }
    pid_t relayPid = relay.process().pid();
    auto probe = relay.Client();
    WaitFor([&] { return Get(*probe, "/healthz").status == 200; }, 20000);

    // Idle, the links logged in: what the relay costs doing nothing.
    WaitFor([&] { return sim.Total("logins") >= settings.accounts * settings.links; }, 20000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double idleCpuBefore = CpuSeconds(relayPid);
    auto idleStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds));
    double idleShare = (CpuSeconds(relayPid) - idleCpuBefore) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();

    // Steady: batches of 100 at the given rate, with a long poll of the events beside them that
    // notes when each message's `accepted` event could be read.
    SteadyFigures steady = RunSteady(relay, relayPid, settings);

    const double allowed = static_cast<double>(settings.accounts * settings.links * settings.tps);
    // Fed a little above what the links take, so they never wait for the API.
    const double feedPerPoster = allowed * 1.05 / settings.posters;
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0};
    // What the gateway has taken, read from the simulator's totals: the posters keep the queue
    // about a second of traffic deep, as a caller that watches its backlog would.
    std::atomic<long> taken{0}, flowControlled{0};
    const long backlog = static_cast<long>(allowed);
    std::thread watcher([&] {
        while (!stop) {
            long flow = sim.Total("control");
            taken = sim.Total("answers") - flow;
            flowControlled = flow;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::mutex latencyMutex;
    std::vector<double> latencies;
    std::vector<std::thread> posters;
    for (int p = 0; p < settings.posters; ++p)
        posters.emplace_back([&, p] {
            auto client = relay.Client();
            std::vector<double> mine;
            auto start = std::chrono::steady_clock::now();
            long sent = 0;
            for (long n = 0; !stop; ++n) {
                if (posted - taken > backlog) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                json batch = json::array();
                std::string account = "acct" + std::to_string((p + n) % settings.accounts);
                for (int i = 0; i < settings.batch; ++i)
                    batch.push_back(
                        {{"account", account}, {"to", {"13900000000"}}, {"text", "bench message"}});
                std::string body = batch.dump();
                auto before = std::chrono::steady_clock::now();
                auto result = client->Post("/v1/messages", body, "application/json");
                auto after = std::chrono::steady_clock::now();
                if (!result || result->status != 202) continue;
                mine.push_back(std::chrono::duration<double, std::milli>(after - before).count());
                sent += settings.batch;
                posted += settings.batch;
                auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / feedPerPoster);
                std::this_thread::sleep_until(due);
            }
            std::lock_guard<std::mutex> hold(latencyMutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });

    // A few seconds to fill the queue and the windows, then the measured span.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long flowBefore = flowControlled;
    long submitsBefore = taken;
    double cpuBefore = CpuSeconds(relayPid);
    std::vector<double> probeLatencies;
    auto measured = std::chrono::steady_clock::now();
    auto end = measured + std::chrono::seconds(settings.seconds);
    while (std::chrono::steady_clock::now() < end) {
        // A single-message post beside the batches: the answer time a caller of one sees.
        auto before = std::chrono::steady_clock::now();
        auto result = probe->Post(
            "/v1/messages", R"({"account":"acct0","to":["13900000000"],"text":"probe"})", "application/json");
        if (result && result->status == 202)
            probeLatencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count();
    long flowAfter = flowControlled;
    long submitsAfter = taken;
    double cpuAfter = CpuSeconds(relayPid);
    stop = true;
    for (std::thread& poster : posters) poster.join();
    watcher.join();

    double rate = static_cast<double>(submitsAfter - submitsBefore) / span;
    double cpu = cpuAfter - cpuBefore;
    auto counts = StateCounts(*probe);
    std::printf("brenvik-relay-bench: %d accounts x %d links, --tps %d per link, window %d, %d s measured\n",
                settings.accounts, settings.links, settings.tps, settings.window, settings.seconds);
    std::printf("  accepted at the gateway  %.0f msg/s of %.0f allowed (%.1f%%)\n", rate, allowed,
                100.0 * rate / allowed);
    std::printf("  flow-control answers     %ld in the span\n", flowAfter - flowBefore);
    std::printf("  POST of %d, answer time  p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu posts)\n",
                settings.batch, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                Percentile(latencies, 1.0), latencies.size());
    std::printf("  POST of 1, answer time   p50 %.2f ms, p99 %.2f ms (%zu posts)\n",
                Percentile(probeLatencies, 0.5), Percentile(probeLatencies, 0.99), probeLatencies.size());
    std::printf("  relay CPU                %.2f cores, %.1f us per message, %.2f cores per 20,000 msg/s\n",
                cpu / span, rate > 0 ? 1e6 * cpu / (rate * span) : 0.0,
                rate > 0 ? (cpu / span) / (rate / 20000.0) : 0.0);
    std::printf("  idle, links up           %.3f%% of a core\n", 100.0 * idleShare);
    std::printf(
        "  steady %d msg/s (by 100)  %.0f msg/s, %.1f us per message, POST to accepted p50 %.2f ms, "
        "p99 %.2f ms (%zu messages)\n",
        settings.steady, steady.rate, steady.cpuPerMessageUs, Percentile(steady.toAccepted, 0.5),
        Percentile(steady.toAccepted, 0.99), steady.toAccepted.size());
    std::printf(
        "    of which: POST answered p50 %.2f ms, p99 %.2f ms; to the gateway's answer p50 %.2f ms, "
        "p99 %.2f ms\n",
        Percentile(steady.posts, 0.5), Percentile(steady.posts, 0.99), Percentile(steady.toAnswer, 0.5),
        Percentile(steady.toAnswer, 0.99));
    std::printf("  queue at the end         %ld queued, %ld sending, %ld accepted\n", counts["queued"],
                counts["sending"], counts["accepted"]);
    std::printf("brenvik-relay-bench: complete\n");
    return 0;
}
