// brenvik-bench: libbrenvik against a minimal single-threaded CMPP client, in interleaved rounds
// against the same gateway; then deliveries, an idle client and a long run's memory.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_common.h"
#include "bench_gateway.h"
#include "bench_report.h"
#include "common/parse_number.h"
#include "library_runs.h"
#include "link_group_rows.h"
#include "paced_rows.h"
#include "reference_client.h"

namespace bench {
namespace {

struct Options {
    int32_t messages = 200000;  // per round of a row without gateway delay
    int32_t pairs = 5;          // rounds of reference and library per row
    int32_t delivers = 100000;
    int32_t soak = 10000000;  // messages of the long run (0: none)
    int32_t delayRtts = 100;  // round trips per round of a delayed row
    int idleMs = 5000;
    int gatewayCpu = -1;
    bool plot = true;
    bool reference = true;  // false: library rounds only, for profiling
    std::string out = ".";
    std::string only;  // rows whose name contains this
};

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

std::string CpuModel() {
    FILE* file = std::fopen("/proc/cpuinfo", "r");
    if (file == nullptr) return "unknown";
    char line[256];
    std::string model = "unknown";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon != nullptr) model = colon + 2;
            if (!model.empty() && model.back() == '\n') model.pop_back();
            break;
        }
    }
    std::fclose(file);
    return model;
}

const char* UsageText() {
    return "usage: brenvik-bench [--quick | --smoke] [--pairs P] [--messages N] [--delivers M] [--soak N]\n"
           "                     [--gateway-cpu C] [--out DIR] [--no-plot] [--only TEXT] [--no-reference]\n"
           "       brenvik-bench --link-group HOST:PORT[:ACCOUNT] [--secret-file FILE] [--link-window W]\n"
           "                     [--link-rate N] [--messages N]\n"
           "       brenvik-bench --paced HOST:PORT[:ACCOUNT] [--secret-file FILE] [--paced-links N]\n"
           "                     [--link-rate N] [--paced-seconds S] [--paced-group] [--link-window W]\n"
           "                     [--send-burst N] [--paced-idle]\n"
           "       brenvik-bench --paced-suite HOST:PORT[:ACCOUNT] [--secret-file FILE] [--paced-seconds S]\n"
           "  --quick          fewer messages per round, a short long run: under a minute\n"
           "  --smoke          one round of each with a few messages: checks that it all runs\n"
           "  --pairs P        rounds of each reference and the library per row (default 5)\n"
           "  --messages N     messages per round of a row without gateway delay (default 200000)\n"
           "  --delivers M     CMPP_DELIVER per inbound round (default 100000)\n"
           "  --soak N         messages of the long memory run, 0 for none (default 10000000)\n"
           "  --gateway-cpu C  pin the gateway process to this CPU\n"
           "  --out DIR        where brenvik-bench.csv and brenvik-bench.png go (default .)\n"
           "  --only TEXT      only the comparison rows whose name contains TEXT\n"
           "  --no-reference   library rounds only (for profiling the library)\n"
           "  --link-group HOST:PORT[:ACCOUNT]  instead: the C++ LinkGroup of 1, 2 and 4 links against\n"
           "                   that gateway (brenvik-sim; account default 901234), --messages per group;\n"
           "                   the secret from --secret-file FILE (its first line) or BRENVIK_SECRET,\n"
           "                   never from the command line\n"
           "  --link-window W  the window of each link of those groups (default 64)\n"
           "  --link-rate N    each link of the groups sends at most N per second\n"
           "  --version V      the CMPP version of those groups' links: 2.0 (default) or 3.0\n"
           "  --paced HOST:PORT[:ACCOUNT]  instead: N links each offered --link-rate msg/s (default 100)\n"
           "                   for --paced-seconds (default 10), a one-thread epoll reference and then\n"
           "                   the library (maxPerSecond the same rate, fed by one thread), with CPU and\n"
           "                   context switches per message, p50/p99 latency and memory per link\n"
           "  --paced-links N  links of the paced rows (default 16, at most 4096; a group at most 64)\n"
           "  --paced-idle     instead of offering messages, the links wait logged in for --paced-seconds:\n"
           "                   each side's share of a core, context switches and memory per link\n"
           "  --paced-suite HOST:PORT[:ACCOUNT]  the paced and idle rows of the event-loop targets one\n"
           "                   after the other, each in a process of its own (reports on, window 16):\n"
           "                   256 and 1000 idle, then 16 x 100, 64 x 1000, 256 x 100, a LinkGroup of\n"
           "                   64 x 1000 and 1000 x 10\n"
           "  --paced-group    the library's paced links as one LinkGroup instead of N Clients\n"
           "  --send-burst N   the library's Options::sendBurst in the paced rows (default 1)\n"
           "  --help\n";
}

// Each link holds a descriptor (and the reference one more): take all the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The suite's rows, each a run of this program of its own, so that no row's memory figure
// counts what an earlier row left in the heap. The secret goes on as the file or variable it
// came in; the results of the rows are what they print.
int RunPacedSuite(const std::string& target, const std::string& secretFile, int seconds) {
    struct SuiteRow {
        std::vector<std::string> flags;
    };
    // The idle rows first: the gateway routes the reports of links that have gone to the
    // account's other links, so after a loaded row an idle one would be answering those.
    const SuiteRow rows[] = {
        {{"--paced-links", "256", "--paced-idle"}},
        {{"--paced-links", "1000", "--paced-idle"}},
        {{"--paced-links", "16", "--link-rate", "100"}},
        {{"--paced-links", "64", "--link-rate", "1000"}},
        {{"--paced-links", "256", "--link-rate", "100"}},
        {{"--paced-links", "64", "--link-rate", "1000", "--paced-group"}},
        {{"--paced-links", "1000", "--link-rate", "10"}},
    };
    int failed = 0;
    for (const SuiteRow& row : rows) {
        std::vector<std::string> args = {"brenvik-bench", "--paced", target, "--paced-seconds",
                                         std::to_string(seconds)};
        if (!secretFile.empty()) args.insert(args.end(), {"--secret-file", secretFile});
        args.insert(args.end(), row.flags.begin(), row.flags.end());
        std::string line;
        for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
        std::printf("\n== brenvik-bench %s\n", line.c_str());
        std::fflush(stdout);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            execv("/proc/self/exe", argv.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::printf("   (this row did not complete)\n");
            ++failed;
        }
    }
    std::printf("\npaced suite: %s\n", failed == 0 ? "complete" : "some rows did not complete");
    return failed == 0 ? 0 : 1;
}

// A bad command line: one line on standard error that names the argument, exit status 2.
int BadArgument(const std::string& why) {
    std::fprintf(stderr, "brenvik-bench: %s (see brenvik-bench --help)\n", why.c_str());
    return 2;
}

std::vector<Row> Rows(const Options& options) {
    struct Shape {
        const char* name;
        int32_t window, threads;
        bool polling;
        uint32_t delayUs;
    };
    const Shape shapes[] = {
        {"w1", 1, 1, false, 0},
        {"w16", 16, 1, false, 0},
        {"w64", 64, 1, false, 0},
        {"w256", 256, 1, false, 0},
        {"w4096", 4096, 1, false, 0},
        {"w16 4-threads", 16, 4, false, 0},
        {"w256 4-threads", 256, 4, false, 0},
        {"w16 poll", 16, 1, true, 0},
        {"w256 poll", 256, 1, true, 0},
        {"w16 delay20", 16, 1, false, 20000},
        {"w256 delay20", 256, 1, false, 20000},
    };
    std::vector<Row> rows;
    bool exact = false;
    for (const Shape& shape : shapes) {
        Row row;
        row.name = shape.name;
        if (!options.only.empty() && row.name.find(options.only) == std::string::npos) continue;
        if (exact) continue;
        if (options.only == row.name) {  // a whole name picks that row alone
            rows.clear();
            exact = true;
        }
        row.window = shape.window;
        row.threads = shape.threads;
        row.polling = shape.polling;
        row.delayUs = shape.delayUs;
        // A round of a delayed row lasts a set number of round trips; window 1 is latency-bound.
        if (shape.delayUs > 0) {
            row.messages = shape.window * options.delayRtts;
        } else if (shape.window == 1) {
            row.messages = std::max<int32_t>(options.messages / 10, 100);
        } else {
            row.messages = options.messages;
        }
        rows.push_back(row);
    }
    return rows;
}

double PerMessage(double total, int32_t messages) { return messages > 0 ? total / messages : 0; }

// One round of a reference client; false (with a line on standard error) when it did not complete.
bool MeasureReference(uint16_t port, const std::vector<uint8_t>& packet, ReferenceWrites writes,
                      const Row& row, std::vector<double>& rate, std::vector<double>& cpuUs,
                      std::vector<double>& switches) {
    const ProcessSample before = Sample();
    const ReferenceFigures figures = RunReference(port, packet, row.window, row.messages, writes);
    const ProcessSample after = Sample();
    if (!figures.complete || figures.rejected != 0) {
        std::fprintf(stderr, "%s: the %s reference round did not complete\n", row.name.c_str(),
                     writes == ReferenceWrites::Batched ? "batched" : "per-packet");
        return false;
    }
    rate.push_back(row.messages / figures.seconds);
    cpuUs.push_back(PerMessage((after.cpuSeconds - before.cpuSeconds) * 1e6, row.messages));
    switches.push_back(
        PerMessage(static_cast<double>(after.contextSwitches - before.contextSwitches), row.messages));
    return true;
}

void MeasureRow(GatewayProcess& gateway, const std::vector<uint8_t>& packet, int32_t pairs,
                bool withReference, Row& row) {
    gateway.SetAnswerDelayUs(row.delayUs);
    SubmitSetup setup;
    setup.port = gateway.port();
    setup.window = row.window;
    setup.threads = row.threads;
    setup.polling = row.polling;
    setup.messages = row.messages;
    setup.warmUp = std::min<int32_t>(2000, std::max<int32_t>(row.messages / 10, row.window));
    for (int32_t pair = 0; pair < pairs && row.complete; ++pair) {
        if (withReference) {
            if (!MeasureReference(gateway.port(), packet, ReferenceWrites::PerPacket, row, row.referenceRate,
                                  row.referenceCpuUs, row.referenceSwitches) ||
                !MeasureReference(gateway.port(), packet, ReferenceWrites::Batched, row, row.batchedRate,
                                  row.batchedCpuUs, row.batchedSwitches)) {
                row.complete = false;
                break;
            }
        }
        RunFigures library = RunLibrarySubmit(setup);
        if (!library.complete || library.rejected != 0) {
            std::fprintf(stderr, "%s: the library round did not complete\n", row.name.c_str());
            row.complete = false;
            break;
        }
        const ProcessSample& b = library.before;
        const ProcessSample& a = library.after;
        row.libraryRate.push_back(row.messages / library.seconds);
        row.libraryCpuUs.push_back(PerMessage((a.cpuSeconds - b.cpuSeconds) * 1e6, row.messages));
        row.librarySwitches.push_back(
            PerMessage(static_cast<double>(a.contextSwitches - b.contextSwitches), row.messages));
        row.libraryAllocations.push_back(PerMessage(AllocationsBetween(b, a), row.messages));
    }
    gateway.SetAnswerDelayUs(0);
}

bool Inbound(GatewayProcess& gateway, const Options& options) {
    std::printf("\n%-22s %10s %8s %8s %8s %6s\n", "inbound (library)", "events/s", "cpu us", "csw", "alloc",
                "bad");
    bool ok = true;
    for (bool polling : {false, true}) {
        std::vector<double> rate, cpu, switches, allocations;
        long bad = 0;
        for (int round = 0; round < 3; ++round) {
            RunFigures f =
                RunLibraryInbound(gateway, polling, std::min(1000, options.delivers), options.delivers);
            if (!f.complete) {
                ok = false;
                break;
            }
            bad += f.rejected;
            rate.push_back(options.delivers / f.seconds);
            cpu.push_back(PerMessage((f.after.cpuSeconds - f.before.cpuSeconds) * 1e6, options.delivers));
            switches.push_back(PerMessage(
                static_cast<double>(f.after.contextSwitches - f.before.contextSwitches), options.delivers));
            allocations.push_back(PerMessage(AllocationsBetween(f.before, f.after), options.delivers));
        }
        const char* name = polling ? "CMPP_Deliver poll" : "DeliverCallback";
        if (rate.size() < 3) {
            std::printf("%-22s did not complete\n", name);
            continue;
        }
        std::printf("%-22s %10.0f %8.2f %8.3f %8.3f %6ld\n", name, Median(rate), Median(cpu),
                    Median(switches), Median(allocations), bad);
        ok = ok && bad == 0;
    }
    return ok;
}

bool Idle(GatewayProcess& gateway, const Options& options) {
    RunFigures f = RunLibraryIdle(gateway.port(), options.idleMs);
    if (!f.complete) {
        std::printf("idle: did not start\n");
        return false;
    }
    double cpu = f.after.cpuSeconds - f.before.cpuSeconds;
    std::printf("\nidle started client, %.1f s: %.4f%% of a core, %.1f context switches per second\n",
                f.seconds, cpu / f.seconds * 100,
                static_cast<double>(f.after.contextSwitches - f.before.contextSwitches) / f.seconds);
    return true;
}

bool Soak(GatewayProcess& gateway, const Options& options) {
    if (options.soak <= 0) return true;
    SubmitSetup setup;
    setup.port = gateway.port();
    setup.window = 256;
    setup.warmUp = 100000;
    setup.messages = options.soak;
    long peakBefore = PeakResidentKb();
    RunFigures f = RunLibrarySubmit(setup);
    if (!f.complete || f.rejected != 0) {
        std::printf("long run: did not complete\n");
        return false;
    }
    std::printf(
        "long run, window 256, %d messages at %.0f msg/s: resident %ld KB before, %ld KB after "
        "(%+ld KB), peak %ld KB (%ld KB before the run), %.4f allocations per message\n",
        options.soak, options.soak / f.seconds, f.before.residentKb, f.after.residentKb,
        f.after.residentKb - f.before.residentKb, PeakResidentKb(), peakBefore,
        PerMessage(AllocationsBetween(f.before, f.after), options.soak));
    return true;
}

int Main(int argc, char** argv) {
    Options options;
    // --quick and --smoke only change the defaults, so explicit counts win wherever they stand.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            options.messages = 20000;
            options.delivers = 10000;
            options.soak = 500000;
            options.delayRtts = 25;
            options.idleMs = 2000;
        } else if (std::strcmp(argv[i], "--smoke") == 0) {
            options.messages = 2000;
            options.pairs = 1;
            options.delivers = 1000;
            options.soak = 0;
            options.delayRtts = 5;
            options.idleMs = 300;
            options.plot = false;
        }
    }
    brenvik::bench::LinkGroupTarget linkGroup;
    bool linkGroupRows = false;
    bool pacedRows = false;
    brenvik::bench::PacedSetup paced;
    int32_t linkWindow = 0;  // 0: the default of the rows chosen
    std::string secretFile;
    std::string suiteTarget;
    bool pacedSeconds = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quick" || flag == "--smoke") continue;
        if (flag == "--help" || flag == "-h") {
            std::fputs(UsageText(), stdout);
            return 0;
        }
        if (flag == "--no-plot") {
            options.plot = false;
            continue;
        }
        if (flag == "--no-reference") {
            options.reference = false;
            continue;
        }
        if (flag == "--paced-group") {
            paced.group = true;
            continue;
        }
        if (flag == "--paced-idle") {
            paced.idle = true;
            continue;
        }
        struct Counted {
            const char* name;
            long low, high;
            std::function<void(long)> store;
        };
        const Counted counted[] = {
            {"--messages", 100, 100000000, [&](long v) { options.messages = static_cast<int32_t>(v); }},
            {"--delivers", 100, 100000000, [&](long v) { options.delivers = static_cast<int32_t>(v); }},
            {"--pairs", 1, 100, [&](long v) { options.pairs = static_cast<int32_t>(v); }},
            {"--soak", 0, 1000000000, [&](long v) { options.soak = static_cast<int32_t>(v); }},
            {"--gateway-cpu", 0, CPU_SETSIZE - 1, [&](long v) { options.gatewayCpu = static_cast<int>(v); }},
            {"--link-window", 1, 65536, [&](long v) { linkWindow = static_cast<int32_t>(v); }},
            {"--link-rate", 1, 100000000, [&](long v) { linkGroup.maxPerSecond = static_cast<uint32_t>(v); }},
            {"--paced-links", 1, 4096, [&](long v) { paced.links = static_cast<int>(v); }},
            {"--paced-seconds", 1, 3600,
             [&](long v) {
                 paced.seconds = static_cast<int>(v);
                 pacedSeconds = true;
             }},
            {"--send-burst", 1, 1000, [&](long v) { paced.sendBurst = static_cast<int32_t>(v); }},
        };
        const Counted* count = nullptr;
        for (const Counted& c : counted)
            if (flag == c.name) count = &c;
        const bool texts = flag == "--out" || flag == "--only" || flag == "--link-group" ||
                           flag == "--paced" || flag == "--paced-suite" || flag == "--secret-file" ||
                           flag == "--version";
        if (count == nullptr && !texts) return BadArgument("unknown argument " + flag);
        if (i + 1 >= argc) return BadArgument(flag + " needs a value");
        const std::string value = argv[++i];
        if (count != nullptr) {
            long number = 0;
            if (!brenvik::tools::ParseNumber(value.c_str(), count->low, count->high, &number))
                return BadArgument("bad value for " + flag + ": " + value + " (" +
                                   std::to_string(count->low) + " to " + std::to_string(count->high) + ")");
            count->store(number);
        } else if (flag == "--out") {
            options.out = value;
        } else if (flag == "--only") {
            options.only = value;
        } else if (flag == "--version") {
            if (value != "2.0" && value != "3.0")
                return BadArgument("bad value for --version: " + value + " (2.0 or 3.0)");
            linkGroup.version30 = value == "3.0";
        } else if (flag == "--secret-file") {
            secretFile = value;
        } else {
            std::string why;
            if (!brenvik::bench::ParseLinkGroupTarget(value, &linkGroup, &why))
                return BadArgument("bad value for " + flag + ": " + why);
            (flag == "--link-group" ? linkGroupRows : pacedRows) = true;
            if (flag == "--paced-suite") suiteTarget = value;
        }
    }
    if (paced.group && paced.links > 64) return BadArgument("--paced-group takes at most 64 links");
    if (linkGroupRows || pacedRows) {
        std::string why;
        if (!brenvik::bench::ReadSecret(secretFile, &linkGroup.secret, &why)) return BadArgument(why);
    } else if (!secretFile.empty()) {
        return BadArgument("--secret-file is for --link-group and --paced");
    }

    RaiseDescriptorLimit();
    if (!suiteTarget.empty())
        return RunPacedSuite(suiteTarget, secretFile, pacedSeconds ? paced.seconds : 10);
    if (pacedRows) {
        paced.ratePerLink = linkGroup.maxPerSecond == 0 ? 100 : linkGroup.maxPerSecond;
        if (linkWindow > 0) paced.window = linkWindow;
        return brenvik::bench::RunPacedRows(linkGroup, paced);
    }
    if (linkGroupRows)
        return brenvik::bench::RunLinkGroupRows(linkGroup, options.messages,
                                                linkWindow > 0 ? linkWindow : 64);

    GatewayProcess gateway;
    if (!gateway.Start(options.gatewayCpu)) {
        std::perror("bench gateway");
        return 1;
    }
    std::printf(
        "brenvik-bench: libbrenvik against two minimal single-threaded clients, one gateway process on "
        "127.0.0.1:%u\n",
        gateway.port());
    std::printf("cores (nproc) %d, cpu %s, gateway cpu %d\n", UsableCores(), CpuModel().c_str(),
                options.gatewayCpu);
    std::printf(
        "rounds: reference, batched reference, library, reference ... (%d of each per row), medians;\n"
        "ref: one send per packet; bat: every packet the answers of one read made room for in one send;\n"
        "x ref, x bat: library msg/s over each; cpu: user+sys of this process (the gateway is another)\n"
        "per message; cpu xr, cpu xb: library cpu over each; csw: context switches per message; alloc:\n"
        "malloc and operator new calls per message after start-up%s; /bound: library msg/s over\n"
        "window / delay\n\n",
        options.pairs, AllocationCountingAvailable() ? "" : " (not counted in this build)");
    std::fflush(stdout);

    // A short run first: it warms the machine up, and the gateway keeps the library's packet, which
    // the reference then sends byte for byte (with its own Sequence_Id).
    SubmitSetup first;
    first.port = gateway.port();
    first.warmUp = 100;
    first.messages = std::min<int32_t>(options.messages, 20000);
    bool ok = RunLibrarySubmit(first).complete;
    std::vector<uint8_t> packet = gateway.SubmitTemplate();
    if (!ok || packet.size() < kHeaderSize || ReadU32(packet.data() + 4) != kSubmit) {
        std::fprintf(stderr, "brenvik-bench: the first run did not complete\n");
        return 1;
    }
    std::printf("CMPP_SUBMIT of %zu bytes (%zu content bytes)\n\n", packet.size(), kContentLength);

    std::vector<Row> rows = Rows(options);
    PrintHeader();
    for (Row& row : rows) {
        MeasureRow(gateway, packet, options.pairs, options.reference, row);
        PrintRow(row);
        ok = ok && row.complete;
    }
    if (options.only.empty()) {
        ok = Inbound(gateway, options) && ok;
        ok = Idle(gateway, options) && ok;
        ok = Soak(gateway, options) && ok;
    }
    gateway.Stop();

    std::string csv = options.out + "/brenvik-bench.csv";
    if (WriteCsv(csv, rows)) {
        std::printf("\ncsv: %s\n", csv.c_str());
    } else {
        std::printf("\ncsv: could not write %s\n", csv.c_str());
    }
    if (options.plot && WritePlot(csv, options.out + "/brenvik-bench.png")) {
        std::printf("plot: %s/brenvik-bench.png\n", options.out.c_str());
    }
    std::printf("brenvik-bench: %s\n", ok ? "complete" : "some runs did not complete");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
