// Talking to Redis with hiredis: a connection that logs in (AUTH, SELECT) and reconnects with
// back-off, commands one at a time or pipelined (many sent in one write, one round trip), on one
// server or on the masters of a Redis Cluster, and a pool so that threads (and blocking reads)
// each get a connection of their own.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/redis/redis_slots.h"

namespace brenvik::relay {

struct RedisAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 6379;
    int db = 0;
    std::string password;  // from a file; never logged
    // Replicas that must confirm a node's writes (WAIT after each pipeline to it) before they
    // count as done; 0 for none (a single server, or a cluster without replicas).
    int replicasToAck = 0;
    std::chrono::milliseconds replicaWait{1000};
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

// On Redis Cluster it keeps a connection per master it talks to and routes each command by its
// key's slot (a single server is the one-shard case). The slot map comes from CLUSTER SLOTS at
// connect, follows MOVED and ASK, and is asked for again after a node is lost (a failover) or a
// MOVED, before the next command.
class RedisConnection {
public:
    // scripts are loaded (SCRIPT LOAD) at every connect to a node, so EVALSHA finds them after a
    // restart.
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
    // Every command in one write per node, then every reply in order; empty when a connection
    // failed or fewer replicas than replicasToAck confirmed (then it is unknown which of the
    // commands ran, or would outlast a failover).
    std::vector<RedisReply> Pipeline(const std::vector<Command>& commands);
    bool Connected() const;
    // After a Pipeline that gave no replies: false when nothing of it can have reached Redis (no
    // connection), true when it may have run (lost on the way back, or unconfirmed by replicas).
    bool MaybeRan() const { return maybeRan_; }
    // True once the server said it is a cluster node.
    bool Cluster() const { return cluster_; }
    // Why the last connect or command failed, never with the password.
    const std::string& Error() const { return error_; }

    static std::atomic<uint64_t> roundTrips;  // over every connection: each Run and each Pipeline
    static std::atomic<uint64_t> commands;

private:
    // Connects to a node and logs in (AUTH, SELECT on a single server, the scripts).
    redisContext* Open(const NodeAddress& node, std::string& why);
    bool LoadScripts(redisContext* context);
    // The slot map from the first node that answers; false when none does.
    bool Refresh();
    void DropNode(size_t node, const char* why);
    void DropAll(const std::string& why);
    // A node failed in the middle of a pipeline: every connection is dropped; no replies.
    std::vector<RedisReply> Fail(size_t node, const char* why);

    RedisAddress address_;
    const std::vector<std::string>* scripts_;
    SlotMap slots_;
    std::vector<redisContext*> contexts_;  // by node of slots_, null while not connected
    bool cluster_ = false;
    bool stale_ = false;  // the slot map is asked for again before the next command
    bool maybeRan_ = false;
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
