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
           "A CMPP 2.0 and 3.0 gateway (ISMG) simulator for developing and testing applications.\n"
           "\n"
           "  --listen ADDR:PORT        where to listen (default 127.0.0.1:7890; port 0 picks a free\n"
           "                            port, printed first as 'listening on ADDR:PORT')\n"
           "  --account SRC:SECRET      an account (repeatable); without one, the demo account 901234\n"
           "                            with the secret brenvik-demo is served\n"
           "  --version 2.0|3.0|any     the CMPP version served (default 2.0); any: each link in the\n"
           "                            version of its CMPP_CONNECT. Another version gets Status 4\n"
           "  --accept-version 0xNN     take this Version byte (0x21 to 0x2F) in CMPP_CONNECT as 2.0\n"
           "                            (repeatable; default: 0x20 only)\n"
           "  --max-links N             logged-in links per account; the next login gets Status 5\n"
           "  --max-connections N       open connections, logged in or not (default 4096); one over\n"
           "                            it is closed at once and counted\n"
           "  --login-timeout S         close a connection not logged in after S seconds (default 10)\n"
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
           "  --mo-from NUMBER          its sending handset, 1 to 21 digits (default 13800138000)\n"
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
           "  --help, --version         (--version alone: the program's version)\n"
           "\n"
           "console commands (standard input): mo FROM TEXT, stats, help, quit\n";
}

bool IsHandsetNumber(const std::string& text) {
    if (text.empty() || text.size() > 21) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

ParseOutcome ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") return ParseOutcome::Help;
        // --version with no value (last, or before another option) is the program's version.
        if (option == "--version" && (i + 1 >= argc || argv[i + 1][0] == '-')) return ParseOutcome::Version;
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
                                              "--version",
                                              "--accept-version",
                                              "--max-connections",
                                              "--login-timeout",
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
        } else if (option == "--version") {
            std::string text = value;
            ok = text == "2.0" || text == "3.0" || text == "any";
            options.versions = text == "3.0"   ? ServedVersions::Cmpp30
                               : text == "any" ? ServedVersions::Any
                                               : ServedVersions::Cmpp20;
        } else if (option == "--accept-version") {
            char* end = nullptr;
            unsigned long byte = std::strtoul(value, &end, 16);
            ok = std::strncmp(value, "0x", 2) == 0 && *end == '\0' && byte >= 0x21 && byte <= 0x2F;
            if (ok) options.accepted20Versions.push_back(static_cast<uint8_t>(byte));
        } else if (option == "--max-connections") {
            ok = ParseInt(value, 1, 1000000, number);
            options.maxConnections = static_cast<int>(number);
        } else if (option == "--login-timeout") {
            ok = ParseInt(value, 1, 86400, number);
            options.loginTimeoutSeconds = static_cast<int>(number);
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
            ok = IsHandsetNumber(options.moFrom);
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
