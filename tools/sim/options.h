// brenvik-sim's command line: every setting of the simulator, with its default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvik::sim {

struct AccountSetting {
    std::string name;    // Source_Addr the client logs in with
    std::string secret;  // shared secret of the authenticator
};

// Which CMPP versions the simulator serves: one of them, or each link in the version its
// CMPP_CONNECT asks for.
enum class ServedVersions { Cmpp20, Cmpp30, Any };

struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 7890;
    std::vector<AccountSetting> accounts;  // empty after parsing only when the demo account serves
    bool demoAccount = false;              // no --account was given
    int maxLinks = 0;                      // logged-in links per account; 0: no limit
    int maxConnections = 4096;             // open connections, logged in or not
    int loginTimeoutSeconds = 10;          // a connection must log in within this time
    ServedVersions versions = ServedVersions::Cmpp20;
    std::vector<uint8_t> accepted20Versions;  // Version bytes besides 0x20 taken as 2.0 (--accept-version)
    uint32_t gatewayNumber = 1;               // the 22-bit gateway field of every Msg_Id
    int tps = 0;                              // submissions per link and second; 0: no limit
    int reportDelayMs = 500;
    std::string reportStat = "DELIVRD";
    double failRatio = 0;  // share of reports that say UNDELIV
    int activeTestSeconds = 60;
    int deliverRetrySeconds = 60;
    int moEverySeconds = 0;
    std::string moFrom = "13800138000";
    std::string moText = "hello from the simulator";
    // Fault modes.
    int latencyMs = 0;
    int dropAfter = 0;      // packets per link; 0: never
    int refuseStatus = -1;  // -1: logins are checked normally
    double noAnswerRatio = 0;
    bool fragment = false;
    int resetEverySeconds = 0;
    // Output.
    bool quiet = false;
    std::string logFile;
};

inline constexpr const char* kDemoAccountName = "901234";
inline constexpr const char* kDemoAccountSecret = "brenvik-demo";
inline constexpr const char* kVersion = "0.1.0";

enum class ParseOutcome { Run, Help, Version, Error };

// Fills options from argv. On Error, error says what is wrong.
ParseOutcome ParseOptions(int argc, char** argv, Options& options, std::string& error);

const char* UsageText();

// A handset's number as an MO's Src_terminal_Id carries it: 1 to 21 digits.
bool IsHandsetNumber(const std::string& text);

}  // namespace brenvik::sim
