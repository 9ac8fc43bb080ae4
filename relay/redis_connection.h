// Talking to Redis with hiredis: a connection that logs in (AUTH, SELECT) and reconnects with
// back-off, commands one at a time or pipelined (many sent in one write, one round trip), and
// a pool so that threads (and blocking reads) each get a connection of their own.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brenvik::relay {

struct RedisAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 6379;
    int db = 0;
    std::string password;  // from a file; never logged
};

// "redis://HOST:PORT/DB" (port and db optional); false with the reason otherwise.
bool ParseRedisUrl(const std::string& url, RedisAddress& out, std::string& error);

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyDeleter>;

// The text of a string, status or error reply; an integer as its digits.
std::string ReplyText(const redisReply* reply);
bool IsError(const redisReply* reply);

using Command = std::vector<std::string>;

class RedisConnection {
public:
    // scripts are loaded (SCRIPT LOAD) at every connect, so EVALSHA finds them after a restart.
    explicit RedisConnection(const RedisAddress& address, const std::vector<std::string>* scripts = nullptr)
        : address_(address), scripts_(scripts) {}
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Connects now if it is not; false while Redis cannot be reached (tried again only once the
    // back-off has passed). timeout bounds each read, 0 for none (a blocking command).
    bool Ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // One command; null when the connection failed (it is dropped and reconnected later).
    RedisReply Run(const Command& command);
    // Every command in one write, then every reply in order; empty when the connection failed.
    std::vector<RedisReply> Pipeline(const std::vector<Command>& commands);
    bool Connected() const { return context_ != nullptr; }
    // Why the last connect or command failed, never with the password.
    const std::string& Error() const { return error_; }

    static std::atomic<uint64_t> roundTrips;  // over every connection: each Run and each Pipeline
    static std::atomic<uint64_t> commands;

private:
    void Drop(const char* why);
    // SCRIPT LOAD of every script; false when one is refused or the connection is lost.
    bool LoadScripts();

    RedisAddress address_;
    const std::vector<std::string>* scripts_;
    redisContext* context_ = nullptr;
    std::chrono::milliseconds timeout_{5000};
    std::chrono::steady_clock::time_point nextTry_{};
    std::chrono::milliseconds backOff_{0};
    std::string error_;
};

// Connections handed out one per caller at a time; made as needed, kept for the next caller.
class RedisPool {
public:
    RedisPool(RedisAddress address, std::vector<std::string> scripts)
        : address_(std::move(address)), scripts_(std::move(scripts)) {}

    class Lease {
    public:
        Lease(RedisPool& pool, std::unique_ptr<RedisConnection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        ~Lease() { pool_.Return(std::move(connection_)); }
        RedisConnection* operator->() { return connection_.get(); }
        RedisConnection& operator*() { return *connection_; }

    private:
        RedisPool& pool_;
        std::unique_ptr<RedisConnection> connection_;
    };
    Lease Take();
    const RedisAddress& address() const { return address_; }

private:
    void Return(std::unique_ptr<RedisConnection> connection);

    RedisAddress address_;
    const std::vector<std::string> scripts_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<RedisConnection>> idle_;
};

}  // namespace brenvik::relay
