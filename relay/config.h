// The relay's configuration: one TOML file, checked whole before anything starts.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::relay {

struct AccountConfig {
    std::string name;  // the key of its [accounts.NAME] table, as the API names it
    std::string host = "127.0.0.1";
    uint16_t port = 7890;
    std::string account;  // Source_Addr
    std::string secret;   // read from secret_file
    int links = 1;
    int window = 16;
    uint32_t ratePerLink = 0;  // submissions per second per link; 0: no limit of ours
    std::string version = "2.0";
    std::string srcId;
    std::string serviceId;
    bool resendUnknown = false;
    std::string webhook;   // http://host:port/path, or empty
    int webhookTries = 5;  // 4xx answers to one event before it is set aside
    std::chrono::seconds reportWait{72 * 3600};
    std::chrono::milliseconds retryDelay{5000};  // before a message given up unsent goes out again
    int maxLinks = 0;  // on a Redis store: the operator's limit over every instance (0: links)
};

struct Config {
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8080;
    std::vector<std::string> tokens;  // read from tokens_file
    std::string storePath;            // the SQLite file, or redis://HOST:PORT/DB
    std::string storePassword;        // read from store_password_file (Redis)
    std::chrono::milliseconds claimAfter{30000};  // Redis: another instance's entry is taken over after this
    std::chrono::milliseconds leaseTtl{10000};    // Redis: a link lease lasts this long unless renewed
    int replicasToAck = 0;                        // Redis: replicas that confirm (WAIT) every write
    // Redis: how long a settled message is kept (after its report, or report_wait), how long an
    // Idempotency-Key finds its message, and about how many events each account's stream keeps.
    std::chrono::milliseconds retention{24 * 3600 * 1000};
    std::chrono::milliseconds idempotencyTtl{24 * 3600 * 1000};
    int64_t eventsKept = 100000;
    std::vector<AccountConfig> accounts;
    int httpThreads = 32;  // the HTTP handlers' workers (a waiting long poll holds none)
    int httpConnections = 10000;           // open connections, over all clients
    int httpConnectionsPerAddress = 1000;  // open connections from one client address
    std::chrono::milliseconds httpHeaderTimeout{10000};  // a request's headers, from its connection
    std::chrono::milliseconds httpBodyTimeout{30000};    // a request's body, from its headers
    std::chrono::milliseconds httpIdleTimeout{60000};    // a kept-alive connection between requests
};

struct ConfigResult {
    bool ok = false;
    std::string error;  // the file, the key and what is wrong; never a secret
    Config config;
};

ConfigResult LoadConfig(const std::string& path);

inline bool IsRedisStore(const Config& config) { return config.storePath.rfind("redis://", 0) == 0; }
// What may go between the braces of a Redis key's hash tag.
inline bool RedisKeyName(std::string_view name) {
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return !name.empty();
}

const AccountConfig* FindAccount(const Config& config, std::string_view name);

}  // namespace brenvik::relay
