// brenvik-relay: a sending service with a durable queue and an HTTP interface.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "relay_service.h"
#include "tsan_library_suppressions.h"

namespace {

const char* const kUsage =
    "usage: brenvik-relay --config FILE\n"
    "Takes messages over HTTP, keeps them in a durable queue and sends them over CMPP 2.0 links.\n"
    "Prints 'listening on HOST:PORT' once it serves; SIGTERM or SIGINT stops it.\n"
    "brenvik-relay --check-config FILE: reads FILE and the secret files it names, as a start would,\n"
    "prints 'configuration OK' or what is wrong, and starts nothing (status 0 or 2).\n";

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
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
        std::fprintf(stderr, "brenvik-relay: %s\n", loaded.error.c_str());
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

    std::string host = loaded.config.listenHost;
    brenvik::relay::RelayService relay(std::move(loaded.config));
    std::string error;
    if (!relay.Start(error)) {
        std::fprintf(stderr, "brenvik-relay: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s:%d\n", host.c_str(), relay.Port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "brenvik-relay: stopping\n");
    relay.Stop();
    return 0;
}
