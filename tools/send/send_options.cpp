// Parsing and checking brenvik-send's arguments, and reading the secret.
#include "send_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/parse_number.h"

namespace brenvik::send {

namespace {

bool ParseNumber(const char* text, long low, long high, long& out) {
    return tools::ParseNumber(text, low, high, &out);
}

}  // namespace

const char* SendUsage() {
    return "usage: brenvik-send --gateway ADDR:PORT --account SOURCEADDR --to NUMBER [--to NUMBER ...]\n"
           "                    --text TEXT [options]\n"
           "Sends short messages through a CMPP 2.0 gateway with libbrenvik and reports each outcome.\n"
           "\n"
           "  --gateway ADDR:PORT   the gateway's IPv4 address and port\n"
           "  --account SOURCEADDR  the account (Source_Addr, at most 11 characters)\n"
           "  --secret-file FILE    read the shared secret from the first line of FILE; without it,\n"
           "                        from the environment variable BRENVIK_SECRET (never from the\n"
           "                        command line, which other users can read)\n"
           "  --to NUMBER           a destination (repeatable, at most 21 characters)\n"
           "  --text TEXT           the message, UTF-8: sent as ASCII when it is, else as UCS-2\n"
           "                        (at most 140 bytes on the wire: 140 ASCII or 70 other characters)\n"
           "  --src-id NUMBER       Src_Id, the number the handset sees (default: the account)\n"
           "  --service-id ID       Service_Id (at most 10 characters)\n"
           "  --report              ask for status reports and wait for them\n"
           "  --wait S              how long to wait for the reports (default 30)\n"
           "  --count N             send the message N times to each destination (a burst)\n"
           "  --window W            submit window of the burst (default 16)\n"
           "  --json                one JSON object per line instead of text\n"
           "  --quiet               only the summary\n"
           "  --help, --version\n"
           "\n"
           "Exit status: 0 when every submission was accepted (and, with --report, every report says\n"
           "DELIVRD); 1 when not, or when the login failed; 2 for a bad argument.\n";
}

ParseOutcome ParseSendOptions(int argc, char** argv, SendOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") return ParseOutcome::Help;
        if (option == "--version") return ParseOutcome::Version;
        if (option == "--report" || option == "--json" || option == "--quiet") {
            (option == "--report" ? options.report
             : option == "--json" ? options.json
                                  : options.quiet) = true;
            continue;
        }
        if (option == "--secret") {
            error =
                "the secret is never taken from the command line: use --secret-file FILE or BRENVIK_SECRET";
            return ParseOutcome::Error;
        }
        static const char* const kValued[] = {"--gateway", "--account", "--secret-file", "--to",
                                              "--text",    "--src-id",  "--service-id",  "--wait",
                                              "--count",   "--window"};
        bool known = false;
        for (const char* name : kValued) known = known || option == name;
        if (!known) {
            error = "unknown argument " + option;
            return ParseOutcome::Error;
        }
        if (i + 1 >= argc) {
            error = option + " needs a value";
            return ParseOutcome::Error;
        }
        std::string value = argv[++i];
        long number = 0;
        bool ok = true;
        if (option == "--gateway") {
            size_t colon = value.rfind(':');
            in_addr parsed{};
            ok = colon != std::string::npos && ParseNumber(value.c_str() + colon + 1, 1, 65535, number) &&
                 inet_pton(AF_INET, value.substr(0, colon).c_str(), &parsed) == 1;
            if (ok) {
                options.gatewayAddress = value.substr(0, colon);
                options.gatewayPort = static_cast<uint16_t>(number);
            }
        } else if (option == "--account") {
            options.account = value;
            ok = !value.empty() && value.size() <= 11;
        } else if (option == "--secret-file") {
            options.secretFile = value;
            ok = !value.empty();
        } else if (option == "--to") {
            options.destinations.push_back(value);
            ok = !value.empty() && value.size() <= 21;
        } else if (option == "--text") {
            options.text = value;
            options.textGiven = true;
        } else if (option == "--src-id") {
            options.srcId = value;
            ok = value.size() <= 21;
        } else if (option == "--service-id") {
            options.serviceId = value;
            ok = value.size() <= 10;
        } else if (option == "--wait") {
            ok = ParseNumber(value.c_str(), 0, 86400, number);
            options.waitSeconds = static_cast<int>(number);
        } else if (option == "--count") {
            ok = ParseNumber(value.c_str(), 1, 100000000, number);
            options.count = number;
        } else if (option == "--window") {
            ok = ParseNumber(value.c_str(), 1, 65536, number);
            options.window = static_cast<int>(number);
        }
        if (!ok) {
            error = "bad value for " + option + ": " + (option == "--secret-file" ? "(empty)" : value);
            return ParseOutcome::Error;
        }
    }
    if (options.gatewayAddress.empty())
        error = "--gateway ADDR:PORT is missing";
    else if (options.account.empty())
        error = "--account SOURCEADDR is missing";
    else if (options.destinations.empty())
        error = "--to NUMBER is missing";
    else if (!options.textGiven)
        error = "--text TEXT is missing";
    else if (options.count * static_cast<long>(options.destinations.size()) > 0x7FFFFFFF)
        error = "--count times the destinations exceeds 2147483647 messages";
    return error.empty() ? ParseOutcome::Run : ParseOutcome::Error;
}

bool ReadSecret(const SendOptions& options, std::string& secret, std::string& error) {
    if (!options.secretFile.empty()) {
        std::ifstream file(options.secretFile);
        if (!file || !std::getline(file, secret)) {
            error = "cannot read the secret file " + options.secretFile;
            return false;
        }
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    } else if (const char* value = std::getenv("BRENVIK_SECRET")) {
        secret = value;
    } else {
        error = "no secret: give --secret-file FILE or set BRENVIK_SECRET";
        return false;
    }
    if (secret.size() > 19) {
        error = "the secret is longer than the 19 characters CMPP allows";
        return false;
    }
    return true;
}

}  // namespace brenvik::send
