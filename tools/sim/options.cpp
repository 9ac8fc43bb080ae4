// Parsing brenvik-sim's command line. Every option takes its value as the next argument.
#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/parse_number.h"

namespace brenvik::sim {

namespace {

bool ParseInt(const char* text, long low, long high, long& out) {
    return tools::ParseNumber(text, low, high, &out);
}

bool ParseRatio(const char* text, double& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
    out = value;
    return true;
}

bool ParseListen(const std::string& text, Options& options) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string address = text.substr(0, colon);
    long port = 0;
    if (!ParseInt(text.c_str() + colon + 1, 0, 65535, port)) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    options.listenAddress = address;
    options.listenPort = static_cast<uint16_t>(port);
    return true;
}

}  // namespace

const char* UsageText() {
    return "usage: brenvik-sim [options]\n"
           "A CMPP 2.0 gateway (ISMG) simulator for developing and testing applications.\n"
           "\n"
           "  --listen ADDR:PORT        where to listen (default 127.0.0.1:7890; port 0 picks a free\n"
           "                            port, printed first as 'listening on ADDR:PORT')\n"
           "  --account SRC:SECRET      an account (repeatable); without one, the demo account 901234\n"
           "                            with the secret brenvik-demo is served\n"
           "  --max-links N             logged-in links per account; the next login gets Status 5\n"
           "  --gateway-number N        gateway number inside every Msg_Id (0-4194303, default 1)\n"
           "  --tps N                   submissions per link and second; beyond: Result 8\n"
           "  --report-delay MS         status report delay for Registered_Delivery 1 (default 500)\n"
           "  --report-stat STAT        Stat of the reports (default DELIVRD)\n"
           "  --fail-ratio P            share (0 to 1) of reports with Stat UNDELIV\n"
           "  --active-test S           CMPP_ACTIVE_TEST on a link idle for S seconds; 3 unanswered\n"
           "                            drop it (default 60)\n"
           "  --deliver-retry S         re-send an unanswered CMPP_DELIVER after S seconds, up to 3\n"
           "                            times (default 60)\n"
           "  --mo-every S              send a mobile-originated message to every link each S seconds\n"
           "  --mo-from NUMBER          its sending handset (default 13800138000)\n"
           "  --mo-text TEXT            its text, UTF-8 (default 'hello from the simulator')\n"
           "fault modes:\n"
           "  --latency MS              wait MS before every answer\n"
           "  --drop-after N            close a link after it has sent N packets\n"
           "  --refuse STATUS           refuse every login with this Status (1-255)\n"
           "  --no-answer-ratio P       leave this share (0 to 1) of submissions unanswered\n"
           "  --fragment                write every packet in small pieces with short pauses\n"
           "  --reset-every S           reset every link S seconds after it was opened\n"
           "output:\n"
           "  --quiet                   print only the listening line and fatal errors\n"
           "  --log FILE                also write every message and status line to FILE\n"
           "  --help, --version\n"
           "\n"
           "console commands (standard input): mo FROM TEXT, stats, help, quit\n";
}

ParseOutcome ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") return ParseOutcome::Help;
        if (option == "--version") return ParseOutcome::Version;
        if (option == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (option == "--fragment") {
            options.fragment = true;
            continue;
        }
        static const char* const kValued[] = {"--listen",
                                              "--account",
                                              "--max-links",
                                              "--gateway-number",
                                              "--tps",
                                              "--report-delay",
                                              "--report-stat",
                                              "--fail-ratio",
                                              "--active-test",
                                              "--deliver-retry",
                                              "--mo-every",
                                              "--mo-from",
                                              "--mo-text",
                                              "--latency",
                                              "--drop-after",
                                              "--refuse",
                                              "--no-answer-ratio",
                                              "--reset-every",
                                              "--log"};
        bool known = false;
        for (const char* name : kValued) known = known || option == name;
        if (!known) {
            error = "unknown option " + option;
            return ParseOutcome::Error;
        }
        if (i + 1 >= argc) {
            error = option + " needs a value";
            return ParseOutcome::Error;
        }
        const char* value = argv[++i];
        long number = 0;
        bool ok = true;
        if (option == "--listen") {
            ok = ParseListen(value, options);
        } else if (option == "--account") {
            const char* colon = std::strchr(value, ':');
            ok = colon != nullptr && colon != value && colon - value <= 11 && std::strlen(colon + 1) <= 19;
            if (ok) options.accounts.push_back({std::string(value, colon), std::string(colon + 1)});
            if (!ok) {
                error = "--account wants SOURCEADDR:SECRET (at most 11 and 19 characters)";
                return ParseOutcome::Error;
            }
        } else if (option == "--max-links") {
            ok = ParseInt(value, 1, 1000000, number);
            options.maxLinks = static_cast<int>(number);
        } else if (option == "--gateway-number") {
            ok = ParseInt(value, 0, 0x3FFFFF, number);
            options.gatewayNumber = static_cast<uint32_t>(number);
        } else if (option == "--tps") {
            ok = ParseInt(value, 1, 100000000, number);
            options.tps = static_cast<int>(number);
        } else if (option == "--report-delay") {
            ok = ParseInt(value, 0, 86400000, number);
            options.reportDelayMs = static_cast<int>(number);
        } else if (option == "--report-stat") {
            options.reportStat = value;
            ok = !options.reportStat.empty() && options.reportStat.size() <= 7;
        } else if (option == "--fail-ratio") {
            ok = ParseRatio(value, options.failRatio);
        } else if (option == "--active-test") {
            ok = ParseInt(value, 1, 86400, number);
            options.activeTestSeconds = static_cast<int>(number);
        } else if (option == "--deliver-retry") {
            ok = ParseInt(value, 1, 86400, number);
            options.deliverRetrySeconds = static_cast<int>(number);
        } else if (option == "--mo-every") {
            ok = ParseInt(value, 1, 86400, number);
            options.moEverySeconds = static_cast<int>(number);
        } else if (option == "--mo-from") {
            options.moFrom = value;
            ok = !options.moFrom.empty() && options.moFrom.size() <= 21;
        } else if (option == "--mo-text") {
            options.moText = value;
        } else if (option == "--latency") {
            ok = ParseInt(value, 0, 600000, number);
            options.latencyMs = static_cast<int>(number);
        } else if (option == "--drop-after") {
            ok = ParseInt(value, 1, 2000000000, number);
            options.dropAfter = static_cast<int>(number);
        } else if (option == "--refuse") {
            ok = ParseInt(value, 1, 255, number);
            options.refuseStatus = static_cast<int>(number);
        } else if (option == "--no-answer-ratio") {
            ok = ParseRatio(value, options.noAnswerRatio);
        } else if (option == "--reset-every") {
            ok = ParseInt(value, 1, 86400, number);
            options.resetEverySeconds = static_cast<int>(number);
        } else if (option == "--log") {
            options.logFile = value;
            ok = !options.logFile.empty();
        }
        if (!ok) {
            error = "bad value for " + option + ": " + value;
            return ParseOutcome::Error;
        }
    }
    if (options.accounts.empty()) {
        options.demoAccount = true;
        options.accounts.push_back({kDemoAccountName, kDemoAccountSecret});
    }
    return ParseOutcome::Run;
}

}  // namespace brenvik::sim
