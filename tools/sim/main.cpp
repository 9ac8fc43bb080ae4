// brenvik-sim: a CMPP 2.0 and 3.0 gateway simulator. Parses the options, listens, serves links until
// SIGINT, SIGTERM or the quit command, then ends every link with CMPP_TERMINATE.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "accounts.h"
#include "console.h"
#include "context.h"
#include "log.h"
#include "options.h"
#include "packets.h"
#include "reports.h"
#include "server.h"
#include "stats.h"

using namespace brenvik::sim;

namespace {

// Each connection holds a descriptor: take all the hard limit allows, so a thousand links fit
// under a soft limit of 1024.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    switch (ParseOptions(argc, argv, options, error)) {
        case ParseOutcome::Help:
            std::fputs(UsageText(), stdout);
            return 0;
        case ParseOutcome::Version:
            std::printf("brenvik-sim %s\n", kVersion);
            return 0;
        case ParseOutcome::Error:
            std::fprintf(stderr, "brenvik-sim: %s\n%s", error.c_str(), UsageText());
            return 2;
        case ParseOutcome::Run:
            break;
    }

    // Signals are taken by sigtimedwait below, never by a handler in some other thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    Log log;
    if (!log.Open(options.logFile, options.quiet)) {
        std::fprintf(stderr, "brenvik-sim: cannot open the log file %s\n", options.logFile.c_str());
        return 1;
    }
    Stats stats;
    Accounts accounts(options);
    MsgIdSource msgIds(options.gatewayNumber);
    Server* serverForReports = nullptr;
    ReportScheduler reports(options,
                            [&serverForReports](uint64_t linkId, int account, const DeliverItem& item) {
                                return serverForReports->RouteReport(linkId, account, item);
                            });
    Context context{options, log, stats, accounts, msgIds, reports};
    Server server(context);
    serverForReports = &server;
    if (!server.Listen(error)) {
        std::fprintf(stderr, "brenvik-sim: cannot listen on %s:%u: %s\n", options.listenAddress.c_str(),
                     options.listenPort, error.c_str());
        return 1;
    }
    // The first line is the one tools and tests wait for, whatever --quiet says.
    std::printf("listening on %s:%u\n", options.listenAddress.c_str(), server.Port());
    std::fflush(stdout);
    if (options.demoAccount) {
        log.Line("no --account given: serving the demo account %s (its secret is listed by --help)",
                 kDemoAccountName);
    } else {
        for (const AccountSetting& account : options.accounts) log.Line("account %s", account.name.c_str());
    }

    std::atomic<bool> quit{false};
    StatusLine status(stats, log);
    Console console(server, stats, log, [&quit] { quit.store(true); });
    try {
        reports.Start();
        server.Start();
        if (!options.quiet || !options.logFile.empty()) status.Start();
        console.Start();
    } catch (const std::exception& failure) {
        // A thread that cannot be started; the destructors stop those that were.
        std::fprintf(stderr, "brenvik-sim: cannot start: %s\n", failure.what());
        return 1;
    }

    timespec slice{0, 100 * 1000 * 1000};
    while (!quit.load()) {
        int signal = sigtimedwait(&stopSignals, nullptr, &slice);
        if (signal == SIGINT || signal == SIGTERM) break;
    }
    log.Line("stopping: closing every link with CMPP_TERMINATE");
    console.Stop();
    server.Stop();
    reports.Stop();
    status.Stop();
    log.Line("stopped; %s", stats.Totals().c_str());
    return 0;
}
