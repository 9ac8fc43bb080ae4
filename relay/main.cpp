// brenvik-relay: a sending service with a durable queue and an HTTP interface.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "log.h"
#include "relay_service.h"
#include "tsan_library_suppressions.h"

namespace {

const char* const kUsage =
    "usage: brenvik-relay --config FILE [--log-format=journal|plain]\n"
    "Takes messages over HTTP, keeps them in a durable queue and sends them over CMPP links.\n"
    "Prints 'listening on HOST:PORT' once it serves; SIGTERM or SIGINT stops it.\n"
    "Logs to stderr, one line per event, each opening with its syslog level (<3> error to <7> debug)\n"
    "as journald reads it; --log-format=plain puts the time and the level's name there instead.\n"
    "brenvik-relay --check-config FILE: reads FILE and the secret files it names, as a start would,\n"
    "prints 'configuration OK' or what is wrong, and starts nothing (status 0 or 2).\n";

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
        } else if (std::strncmp(argv[i], "--log-format", 12) == 0 &&
                   (argv[i][12] == '=' || (argv[i][12] == '\0' && i + 1 < argc))) {
            const char* value = argv[i][12] == '=' ? argv[i] + 13 : argv[++i];
            brenvik::relay::LogFormat format;
            if (!brenvik::relay::ParseLogFormat(value, format)) {
                std::fprintf(stderr, "brenvik-relay: --log-format: journal or plain, not %s\n", value);
                return 2;
            }
            brenvik::relay::SetLogFormat(format);
        } else if (std::strcmp(argv[i], "--check-config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
            checkOnly = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "brenvik-relay: unknown argument %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (configPath.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    brenvik::relay::ConfigResult loaded = brenvik::relay::LoadConfig(configPath);
    if (!loaded.ok) {
        brenvik::relay::Logf(brenvik::relay::LogLevel::Error, "%s", loaded.error.c_str());
        return 2;
    }
    if (checkOnly) {
        std::puts("configuration OK");
        return 0;
    }
    // Blocked before any thread starts, so only the wait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Every HTTP connection is a descriptor: take all the system allows this process.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::string host = loaded.config.listenHost;
    brenvik::relay::RelayService relay(std::move(loaded.config));
    std::string error;
    if (!relay.Start(error)) {
        brenvik::relay::Logf(brenvik::relay::LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    std::printf("listening on %s:%d\n", host.c_str(), relay.Port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    brenvik::relay::Log(brenvik::relay::LogLevel::Info,
                        signal == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)");
    relay.Stop();
    brenvik::relay::Log(brenvik::relay::LogLevel::Info, "stopped");
    return 0;
}
