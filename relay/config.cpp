// Reading the TOML configuration with toml11; every key is checked for type and range, and a key
// the relay does not know is an error, so a typo is not silently ignored.
#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <toml.hpp>

#include "store/redis/redis_connection.h"
#include "secret_file.h"

namespace brenvik::relay {

namespace {

// Thrown by the readers below with a text that starts at the key. LoadConfig catches it apart from
// other exceptions, to put the file's path in front.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// where is the prefix that makes the key in the message complete: empty at the root,
// "accounts.NAME." inside an account. The value must already be known to be a table, since
// as_table throws on anything else.
void CheckKeys(const toml::value& table, const std::string& where, const std::set<std::string>& known) {
    for (const auto& [key, value] : table.as_table())
        if (!known.count(key)) throw ConfigError(where + key + ": unknown key");
}

// Only a missing key gives the fallback; a key that is there with the wrong type is an error.
// Integer and Boolean keep the same rule.
std::string String(const toml::value& table, const std::string& where, const std::string& key,
                   const std::string& fallback) {
    if (!table.contains(key)) return fallback;
    const toml::value& value = table.at(key);
    if (!value.is_string()) throw ConfigError(where + key + ": must be a string");
    return value.as_string().str;
}

// Both bounds are themselves allowed. The fallback is returned without a range check, so a caller
// must pass one it can accept. The bounds also keep the callers' narrowing casts exact: a port of
// at most 65535 fits its uint16_t.
int64_t Integer(const toml::value& table, const std::string& where, const std::string& key, int64_t fallback,
                int64_t low, int64_t high) {
    if (!table.contains(key)) return fallback;
    const toml::value& value = table.at(key);
    if (!value.is_integer()) throw ConfigError(where + key + ": must be an integer");
    int64_t number = value.as_integer();
    if (number < low || number > high)
        throw ConfigError(where + key + ": must be from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return number;
}

bool Boolean(const toml::value& table, const std::string& where, const std::string& key, bool fallback) {
    if (!table.contains(key)) return fallback;
    const toml::value& value = table.at(key);
    if (!value.is_boolean()) throw ConfigError(where + key + ": must be true or false");
    return value.as_boolean();
}

// "72h", "30m", "10s", "500ms".
std::chrono::milliseconds Duration(const toml::value& table, const std::string& where, const std::string& key,
                                   std::chrono::milliseconds fallback) {
    // An empty string counts as a missing key here and gives the fallback.
    std::string text = String(table, where, key, "");
    if (text.empty()) return fallback;
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::string unit = text.substr(digits);
    static const std::pair<const char*, int64_t> kUnits[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
    // The unit is everything after the digits and must match whole: "72h" gives 72 * 3600000 =
    // 259200000 ms, while "1.5h" leaves ".5h" and "-5s" has no leading digits, so both fail. Nine
    // digits at most keep stoll and the multiplication in range: even 999999999h is about 3.6e15
    // ms.
    for (const auto& [name, scale] : kUnits)
        if (digits > 0 && digits <= 9 && unit == name)
            return std::chrono::milliseconds(std::stoll(text.substr(0, digits)) * scale);
    throw ConfigError(where + key + ": must be a duration such as \"72h\", \"30m\", \"10s\" or \"500ms\"");
}

void SplitListen(const std::string& text, Config& config) {
    // The last colon divides host from port, so a host with colons of its own stays in one piece:
    // "[::1]:8080" gives "[::1]" and 8080.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw ConfigError("listen: must be HOST:PORT");
    config.listenHost = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    // The length and digit tests come before stoi, which would throw on an empty or non-numeric
    // text or on one too large for an int. Port 0 is accepted.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) > 65535)
        throw ConfigError("listen: the port must be 0 to 65535");
    config.listenPort = static_cast<uint16_t>(std::stoi(port));
}

// The Redis store's keys; its address is checked here, the server only at start.
bool ReadRedisSettings(const toml::value& root, Config& config, std::string& error) {
    // Runs for a SQLite store too, so these keys are checked whichever store is used.
    // config.storePath must be set before the call. A ConfigError ends here as false and a text in
    // error; other exceptions pass on to LoadConfig.
    try {
        if (root.contains("store_password_file")) {
            SecretFileResult password = ReadSecretFile(String(root, "", "store_password_file", ""));
            if (!password.ok) throw ConfigError("store_password_file: " + password.error);
            config.storePassword = password.values.front();
        }
        config.claimAfter = Duration(root, "", "claim_after", config.claimAfter);
        config.leaseTtl = Duration(root, "", "lease_ttl", config.leaseTtl);
        if (config.claimAfter.count() < 100) throw ConfigError("claim_after: at least 100ms");
        if (config.leaseTtl.count() < 300) throw ConfigError("lease_ttl: at least 300ms");
        config.replicasToAck = static_cast<int>(Integer(root, "", "replicas_to_ack", 0, 0, 16));
        config.retention = Duration(root, "", "retention", config.retention);
        config.idempotencyTtl = Duration(root, "", "idempotency_ttl", config.idempotencyTtl);
        if (config.retention.count() < 1000) throw ConfigError("retention: at least 1s");
        if (config.idempotencyTtl.count() < 1000) throw ConfigError("idempotency_ttl: at least 1s");
        config.eventsKept = Integer(root, "", "events_kept", config.eventsKept, 100, 1000000000);
        if (!IsRedisStore(config) && config.storePath.find("://") != std::string::npos)
            throw ConfigError("store: a SQLite file, or redis://HOST:PORT/DB");
        RedisAddress address;
        if (IsRedisStore(config) && !ParseRedisUrl(config.storePath, address, error))
            throw ConfigError("store: " + error);
    } catch (const ConfigError& failed) {
        error = failed.what();
        return false;
    }
    return true;
}

// What a token can hold at most, by its alphabet: 4 bits a character for hex digits, 6 for
// anything wider (base64 and the like). A guessable token is not made safe by any of this.
size_t TokenBits(const std::string& token) {
    // One character outside the hex digits raises the whole token to 6 bits a character. Against
    // the 128 that LoadConfig asks for, 32 hex digits give exactly 128 and 22 mixed characters
    // 132, but 21 mixed characters give 126 and 22 hex digits only 88.
    bool hex = std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    return token.size() * (hex ? 4 : 6);
}

void ReadHttpLimits(const toml::value& root, Config& config) {
    config.httpConnections =
        static_cast<int>(Integer(root, "", "http_connections", config.httpConnections, 16, 1000000));
    config.httpConnectionsPerAddress = static_cast<int>(
        Integer(root, "", "http_connections_per_address", config.httpConnectionsPerAddress, 1, 1000000));
    // The setting's present value serves as its default and is then replaced, so the range check
    // covers the defaults in config.h as well.
    auto timeout = [&](const char* key, std::chrono::milliseconds& value) {
        value = Duration(root, "", key, value);
        if (value.count() < 100 || value.count() > 3600000)
            throw ConfigError(std::string(key) + ": from 100ms to 1h");
    };
    timeout("http_header_timeout", config.httpHeaderTimeout);
    timeout("http_body_timeout", config.httpBodyTimeout);
    timeout("http_idle_timeout", config.httpIdleTimeout);
}

AccountConfig ReadAccount(const std::string& name, const toml::value& table) {
    std::string where = "accounts." + name + ".";
    // Must come before CheckKeys, which can only walk a table; this way the message names the
    // account.
    if (!table.is_table()) throw ConfigError("accounts." + name + ": must be a table");
    CheckKeys(table, where,
              {"host", "port", "account", "secret_file", "links", "window", "rate", "version", "src_id",
               "service_id", "resend_unknown", "webhook", "webhook_tries", "report_wait", "retry_delay",
               "max_links"});
    AccountConfig account;
    account.name = name;
    account.host = String(table, where, "host", account.host);
    account.port = static_cast<uint16_t>(Integer(table, where, "port", account.port, 1, 65535));
    account.account = String(table, where, "account", "");
    if (account.account.empty() || account.account.size() > 6)
        throw ConfigError(where + "account: must be 1 to 6 characters");
    std::string secretFile = String(table, where, "secret_file", "");
    if (secretFile.empty()) throw ConfigError(where + "secret_file: required");
    SecretFileResult secret = ReadSecretFile(secretFile);
    if (!secret.ok) throw ConfigError(where + "secret_file: " + secret.error);
    // Only the first value of the file is used. The errors around it tell of the file or the
    // length limit and leave the secret itself out.
    account.secret = secret.values.front();
    if (account.secret.size() > 19)
        throw ConfigError(where + "secret_file: the secret is longer than 19 characters");
    account.links = static_cast<int>(Integer(table, where, "links", account.links, 1, 64));
    account.window = static_cast<int>(Integer(table, where, "window", account.window, 1, 65536));
    account.ratePerLink = static_cast<uint32_t>(Integer(table, where, "rate", 0, 0, 1000000));
    account.version = String(table, where, "version", account.version);
    if (account.version != "2.0" && account.version != "3.0")
        throw ConfigError(where + "version: must be \"2.0\" or \"3.0\"");
    account.srcId = String(table, where, "src_id", "");
    if (account.srcId.size() > 21) throw ConfigError(where + "src_id: at most 21 characters");
    account.serviceId = String(table, where, "service_id", "");
    if (account.serviceId.size() > 10) throw ConfigError(where + "service_id: at most 10 characters");
    account.resendUnknown = Boolean(table, where, "resend_unknown", false);
    account.webhook = String(table, where, "webhook", "");
    if (!account.webhook.empty() && account.webhook.rfind("http://", 0) != 0)
        throw ConfigError(where + "webhook: must be an http:// address");
    account.webhookTries =
        static_cast<int>(Integer(table, where, "webhook_tries", account.webhookTries, 1, 1000));
    // The cast drops the part below a second: "1500ms" becomes 1 s, and "500ms" becomes 0 and is
    // refused by the next check.
    account.reportWait = std::chrono::duration_cast<std::chrono::seconds>(
        Duration(table, where, "report_wait", account.reportWait));
    if (account.reportWait.count() < 1) throw ConfigError(where + "report_wait: at least 1s");
    account.retryDelay = Duration(table, where, "retry_delay", account.retryDelay);
    // Read after links, which is its fallback: with links = 4 and no max_links, the limit is 4. So
    // the 0 in config.h does not survive loading.
    account.maxLinks = static_cast<int>(Integer(table, where, "max_links", account.links, 1, 64));
    return account;
}

}  // namespace

// Stops at the first error and reports that one. The config may then be partly filled, so a caller
// must look at ok before using it.
ConfigResult LoadConfig(const std::string& path) {
    ConfigResult result;
    try {
        // The file names where secrets, tokens and the store live: one anybody else could edit
        // could point the relay at files of their own.
        struct stat info {};
        // A mode of 0644 passes and 0664 is refused. When stat fails, nothing is decided here and
        // the parser below reports the file it cannot open.
        if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw ConfigError("group or others may write it; chmod go-w it");
        toml::value root = toml::parse(path);
        CheckKeys(root, "",
                  {"listen", "tokens_file", "store", "http_threads", "accounts", "store_password_file",
                   "claim_after", "lease_ttl", "replicas_to_ack", "retention", "idempotency_ttl",
                   "events_kept", "http_connections", "http_connections_per_address", "http_header_timeout",
                   "http_body_timeout", "http_idle_timeout"});
        Config& config = result.config;
        SplitListen(String(root, "", "listen", "127.0.0.1:8080"), config);
        std::string tokensFile = String(root, "", "tokens_file", "");
        if (tokensFile.empty()) throw ConfigError("tokens_file: required");
        SecretFileResult tokens = ReadSecretFile(tokensFile);
        if (!tokens.ok) throw ConfigError("tokens_file: " + tokens.error);
        config.tokens = tokens.values;
        // Every token must pass, not just one. The message gives the token's position and never
        // its text.
        for (size_t i = 0; i < config.tokens.size(); ++i)
            if (TokenBits(config.tokens[i]) < 128)
                throw ConfigError(
                    "tokens_file: the token on line " + std::to_string(i + 1) +
                    " is shorter than 128 bits: use at least 22 random base64 characters or 32 hex "
                    "digits (e.g. openssl rand -hex 16)");
        config.storePath = String(root, "", "store", "");
        if (config.storePath.empty()) throw ConfigError("store: required (the SQLite file)");
        // The store path is read first because the checks inside depend on it. The error is thrown
        // again as a ConfigError so that it gets the file's path in front like the others.
        if (std::string error; !ReadRedisSettings(root, config, error)) throw ConfigError(error);
        config.httpThreads = static_cast<int>(Integer(root, "", "http_threads", config.httpThreads, 2, 1024));
        ReadHttpLimits(root, config);
        // The order matters: at throws on a missing key and as_table on another type, so each test
        // guards the next.
        if (!root.contains("accounts") || !root.at("accounts").is_table() ||
            root.at("accounts").as_table().empty())
            throw ConfigError("accounts: at least one [accounts.NAME] table is required");
        for (const auto& [name, table] : root.at("accounts").as_table()) {
            config.accounts.push_back(ReadAccount(name, table));
            // The name becomes part of Redis keys, inside a hash tag, where a brace would change
            // which part is hashed. A SQLite store takes names without this limit.
            if (IsRedisStore(config) && !RedisKeyName(name))
                throw ConfigError("accounts." + name +
                                  ": on a Redis store, a name of letters, digits, '-', '_', '.'");
        }
        // The parsed table does not keep the order of the file, so sorting by name gives the
        // accounts the same order at each load.
        std::sort(config.accounts.begin(), config.accounts.end(),
                  [](const AccountConfig& a, const AccountConfig& b) { return a.name < b.name; });
        // Set last, once every check has passed; an exception anywhere above leaves it false.
        result.ok = true;
    } catch (const ConfigError& error) {
        result.error = path + ": " + error.what();
    } catch (const std::exception& error) {
        // toml11's own messages quote the offending line of the file, which never holds a secret.
        result.error = error.what();
    }
    return result;
}

// Compares the table's name, not the gateway's account field, and exactly, including case. The
// pointer goes into config.accounts, so it holds only while that vector lives unchanged; an
// unknown name gives nullptr.
const AccountConfig* FindAccount(const Config& config, std::string_view name) {
    for (const AccountConfig& account : config.accounts)
        if (account.name == name) return &account;
    return nullptr;
}

}  // namespace brenvik::relay
