// brenvik-send's command line. The secret is never one of its arguments: other users of the
// machine can read a process's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvik::send {

struct SendOptions {
    std::string gatewayAddress;
    uint16_t gatewayPort = 0;
    std::string account;
    std::string secretFile;  // empty: BRENVIK_SECRET
    std::vector<std::string> destinations;
    std::string text;
    bool textGiven = false;
    std::string srcId;
    std::string serviceId;
    bool report = false;
    int waitSeconds = 30;
    long count = 1;
    int window = 16;
    bool json = false;
    bool quiet = false;
};

enum class ParseOutcome { Run, Help, Version, Error };

ParseOutcome ParseSendOptions(int argc, char** argv, SendOptions& options, std::string& error);
// The secret from --secret-file (its first line) or BRENVIK_SECRET; false with a reason.
bool ReadSecret(const SendOptions& options, std::string& secret, std::string& error);
const char* SendUsage();

inline constexpr const char* kSendVersion = "0.1.0";

}  // namespace brenvik::send
