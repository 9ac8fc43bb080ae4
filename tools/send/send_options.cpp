// Parsing and checking brenvik-send's arguments, and reading the secret.
#include "send_options.h"

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/parse_number.h"

namespace brenvik::send {

namespace {

bool Number(const std::string& text, long low, long high, long& out) {
    return tools::ParseNumber(text.c_str(), low, high, &out);
}

// HOST:PORT, HOST a name or a dotted address (resolved later, so a typo shows as unreachable).
bool ParseGateway(const std::string& value, SendOptions& options) {
    const size_t colon = value.rfind(':');
    long port = 0;
    if (colon == std::string::npos || colon == 0 || colon > 253 ||
        !Number(value.substr(colon + 1), 1, 65535, port))
        return false;
    const std::string host = value.substr(0, colon);
    for (char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
        if (!allowed) return false;
    }
    options.gatewayHost = host;
    options.gatewayPort = static_cast<uint16_t>(port);
    return true;
}

// One option that takes a value: the check stores it and says whether it is acceptable; a
// refusal with a reason of its own sets why (else "bad value for OPTION: VALUE").
struct Valued {
    const char* name;
    std::function<bool(const std::string& value, SendOptions& options, std::string& why)> take;
};

const std::vector<Valued>& ValuedOptions() {
    static const std::vector<Valued> table = {
        {"--gateway", [](const std::string& v, SendOptions& o, std::string&) { return ParseGateway(v, o); }},
        {"--account",
         [](const std::string& v, SendOptions& o, std::string& why) {
             o.account = v;
             if (v.size() > kMaxAccountLength)
                 why = "--account " + v + " is longer than the " + std::to_string(kMaxAccountLength) +
                       " characters the login carries";
             return !v.empty() && v.size() <= kMaxAccountLength;
         }},
        {"--secret-file",
         [](const std::string& v, SendOptions& o, std::string& why) {
             o.secretFile = v;
             if (v.empty()) why = "--secret-file needs a file name";
             return !v.empty();
         }},
        {"--to",
         [](const std::string& v, SendOptions& o, std::string&) {
             o.destinations.push_back(v);
             return !v.empty() && v.size() <= 21;
         }},
        {"--text",
         [](const std::string& v, SendOptions& o, std::string&) {
             o.text = v;
             o.textGiven = true;
             return true;
         }},
        {"--src-id",
         [](const std::string& v, SendOptions& o, std::string&) {
             o.srcId = v;
             return v.size() <= 21;
         }},
        {"--service-id",
         [](const std::string& v, SendOptions& o, std::string&) {
             o.serviceId = v;
             return v.size() <= 10;
         }},
        {"--wait",
         [](const std::string& v, SendOptions& o, std::string&) {
             long n = 0;
             bool ok = Number(v, 0, 86400, n);
             o.waitSeconds = static_cast<int>(n);
             return ok;
         }},
        {"--count",
         [](const std::string& v, SendOptions& o, std::string&) { return Number(v, 1, 100000000, o.count); }},
        {"--window",
         [](const std::string& v, SendOptions& o, std::string&) {
             long n = 0;
             bool ok = Number(v, 1, 65536, n);
             o.window = static_cast<int>(n);
             return ok;
         }},
        {"--rate",
         [](const std::string& v, SendOptions& o, std::string&) {
             long n = 0;
             bool ok = Number(v, 1, 100000000, n);
             o.ratePerLink = static_cast<uint32_t>(n);
             return ok;
         }},
        {"--links",
         [](const std::string& v, SendOptions& o, std::string&) {
             long n = 0;
             bool ok = Number(v, 1, kMaxLinks, n);
             o.links = static_cast<int>(n);
             return ok;
         }},
        {"--timeout",
         [](const std::string& v, SendOptions& o, std::string&) {
             long n = 0;
             bool ok = Number(v, 1, 86400, n);
             o.timeoutSeconds = static_cast<int>(n);
             return ok;
         }},
        {"--metrics",
         [](const std::string& v, SendOptions& o, std::string&) {
             o.metricsFile = v;
             return !v.empty();
         }},
    };
    return table;
}

}  // namespace

const char* SendUsage() {
    return "usage: brenvik-send --gateway HOST:PORT --account SOURCEADDR --to NUMBER [--to NUMBER ...]\n"
           "                    --text TEXT [options]\n"
           "Sends short messages through a CMPP 2.0 gateway with libbrenvik and reports each outcome.\n"
           "\n"
           "  --gateway HOST:PORT   the gateway: a host name or IPv4 address, and its port\n"
           "  --account SOURCEADDR  the account (Source_Addr, at most 6 characters)\n"
           "  --secret-file FILE    read the shared secret from the first line of FILE; without it,\n"
           "                        from the environment variable BRENVIK_SECRET (never from the\n"
           "                        command line, which other users can read)\n"
           "  --to NUMBER           a destination (repeatable, at most 21 characters)\n"
           "  --text TEXT           the message, UTF-8: sent as ASCII when it is, else as UCS-2; a\n"
           "                        text longer than one message (159 ASCII bytes, 70 other\n"
           "                        characters) goes as concatenated parts with one outcome\n"
           "  --src-id NUMBER       Src_Id, the number the handset sees (default: the account)\n"
           "  --service-id ID       Service_Id (at most 10 characters)\n"
           "  --report              ask for status reports (one per part) and wait for them\n"
           "  --wait S              how long to wait for the reports (default 30)\n"
           "  --count N             send the text N times to each destination (a burst)\n"
           "  --window W            submit window of each link (default 16)\n"
           "  --rate N              each link sends at most N messages per second (the operator's rate)\n"
           "  --links N             log in N links (1 to 64) and spread the texts over them\n"
           "  --timeout S           give up the whole run after S seconds\n"
           "  --json                one JSON object per line instead of text\n"
           "  --quiet               only the summary\n"
           "  --log                 what each link does (connecting, logged in, refused, lost,\n"
           "                        reconnecting) as lines on standard error\n"
           "  --metrics FILE        the links' counters after the run, in the Prometheus text format\n"
           "                        (- for standard output)\n"
           "  --version V           the gateway's CMPP version: 2.0 (default) or 3.0\n"
           "  --help, --version\n"
           "\n"
           "On a terminal, a progress line on standard error shows sent, accepted, refused, reports,\n"
           "the rate and the time left (not with --quiet or --json). Errors go to standard error.\n"
           "\n"
           "Exit status:\n"
           "  0  every text was accepted (and, with --report, every report says DELIVRD)\n"
           "  1  a text was refused or not sent, or a report was not DELIVRD or did not come\n"
           "  2  a bad or missing argument, or no secret\n"
           "  3  the gateway refused the login (its Status is printed), or answered it in the\n"
           "     other CMPP version's shape (try the other --version)\n"
           "  4  no login: the host is unknown or unreachable, or the gateway did not answer\n"
           "  5  --timeout ran out before every outcome (and report) came\n";
}

ParseOutcome ParseSendOptions(int argc, char** argv, SendOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") return ParseOutcome::Help;
        // --version alone prints the tool's version; with 2.0 or 3.0 it names the CMPP version.
        if (option == "--version" && (i + 1 >= argc || argv[i + 1][0] == '-')) return ParseOutcome::Version;
        if (option == "--version") {
            const std::string value = argv[++i];
            if (value != "2.0" && value != "3.0") {
                error = "bad value for --version: " + value + " (2.0 or 3.0)";
                return ParseOutcome::Error;
            }
            options.version30 = value == "3.0";
            continue;
        }
        if (option == "--report") {
            options.report = true;
            continue;
        }
        if (option == "--json") {
            options.json = true;
            continue;
        }
        if (option == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (option == "--log") {
            options.log = true;
            continue;
        }
        if (option == "--secret") {
            error =
                "the secret is never taken from the command line: use --secret-file FILE or BRENVIK_SECRET";
            return ParseOutcome::Error;
        }
        const Valued* valued = nullptr;
        for (const Valued& candidate : ValuedOptions())
            if (option == candidate.name) valued = &candidate;
        if (valued == nullptr) {
            error = "unknown argument " + option;
            return ParseOutcome::Error;
        }
        if (i + 1 >= argc) {
            error = option + " needs a value";
            return ParseOutcome::Error;
        }
        const std::string value = argv[++i];
        std::string why;
        if (!valued->take(value, options, why)) {
            error = why.empty() ? "bad value for " + option + ": " + value : why;
            return ParseOutcome::Error;
        }
    }
    if (options.gatewayHost.empty())
        error = "--gateway HOST:PORT is missing";
    else if (options.account.empty())
        error = "--account SOURCEADDR is missing";
    else if (options.destinations.empty())
        error = "--to NUMBER is missing";
    else if (!options.textGiven)
        error = "--text TEXT is missing";
    else if (options.Texts() > 0x7FFFFFFF)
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
