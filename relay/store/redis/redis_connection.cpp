// The hiredis connection: connect, log in, run, pipeline, and back off while Redis is away.
#include "store/redis/redis_connection.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace brenvik::relay {

// Sends commands to Redis over hiredis and hands out connections to callers. RedisPool::Take gives
// a connection, Run wraps Pipeline, and Pipeline calls Ready, which calls Refresh when there is no
// connection or the slot map is stale; Refresh and Pipeline get their contexts from Open.
// contexts_ runs parallel to the nodes of slots_ and is resized when nodes may have been added.
// Lost connections end in DropAll or DropNode, which set nextTry_, and Ready refuses to try again
// before that time. A connection has no lock, so one thread at a time may use it.
std::atomic<uint64_t> RedisConnection::roundTrips{0};
std::atomic<uint64_t> RedisConnection::commands{0};

namespace {

constexpr auto kFirstBackOff = std::chrono::milliseconds(50);
constexpr auto kLongestBackOff = std::chrono::milliseconds(2000);
constexpr size_t kIdleConnectionsKept = 64;

// The length limit keeps std::stoi from overflowing: five digits give at most 99999, and the
// port's range is checked after that.
bool AllDigits(const std::string& text, size_t most) {
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// tv_usec holds only the part below a second: 1500 ms become 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds ms) {
    return timeval{static_cast<time_t>(ms.count() / 1000),
                   static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

}  // namespace

bool ParseRedisUrl(const std::string& url, RedisAddress& out, std::string& error) {
    const std::string scheme = "redis://";
    if (url.rfind(scheme, 0) != 0) {
        error = "must start with redis://";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    std::string path;
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
        path = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    if (rest.find('@') != std::string::npos) {
        error = "no password in the address: give store_password_file";
        return false;
    }
    std::string host = rest, port;
    if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) {
        error = "the host is missing";
        return false;
    }
    out.host = host;
    if (!port.empty()) {
        if (!AllDigits(port, 5) || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "the port must be 1 to 65535";
            return false;
        }
        out.port = static_cast<uint16_t>(std::stoi(port));
    }
    if (!path.empty()) {
        if (!AllDigits(path, 4)) {
            error = "the database must be a number";
            return false;
        }
        out.db = std::stoi(path);
    }
    return true;
}

std::string ReplyText(const redisReply* reply) {
    if (reply == nullptr) return "";
    if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
    if (reply->str == nullptr) return "";
    return std::string(reply->str, reply->len);
}

bool IsError(const redisReply* reply) { return reply == nullptr || reply->type == REDIS_REPLY_ERROR; }

RedisConnection::~RedisConnection() {
    for (redisContext* context : contexts_)
        if (context) redisFree(context);
}

bool RedisConnection::Connected() const {
    return std::any_of(contexts_.begin(), contexts_.end(),
                       [](redisContext* context) { return context != nullptr; });
}

void RedisConnection::DropAll(const std::string& why) {
    error_ = why;
    for (redisContext*& context : contexts_)
        if (context) redisFree(context), context = nullptr;
    // backOff_ doubles within its bounds: from 0 it goes to 50, 100, 200 and so on to 1600, then
    // stays at 2000 ms. Refresh sets it back to 0 on success.
    backOff_ = std::clamp(backOff_ * 2, kFirstBackOff, kLongestBackOff);
    nextTry_ = std::chrono::steady_clock::now() + backOff_;
}

void RedisConnection::DropNode(size_t node, const char* why) {
    redisContext*& context = contexts_[node];
    const NodeAddress& address = slots_.nodes()[node];
    // errstr lives inside the context, so the text is built before redisFree.
    std::string text =
        std::string(why) + (context && context->err ? std::string(": ") + context->errstr : "");
    if (cluster_) text += " (" + address.host + ":" + std::to_string(address.port) + ")";
    if (context) redisFree(context), context = nullptr;
    // A node lost may be a master failed over: the slots are asked for again before the next use.
    stale_ = cluster_;
    error_ = text;
    backOff_ = std::clamp(backOff_ * 2, kFirstBackOff, kLongestBackOff);
    nextTry_ = std::chrono::steady_clock::now() + backOff_;
}

// DropNode goes first because it reads the failed context's error; it also sets the back-off, once
// for the whole failure. Pipeline passes the empty result on to its caller.
std::vector<RedisReply> RedisConnection::Fail(size_t node, const char* why) {
    DropNode(node, why);
    // The other nodes may hold replies not read yet: their connections go too.
    for (redisContext*& context : contexts_)
        if (context) redisFree(context), context = nullptr;
    return {};
}

// Returns a context that is logged in and has the scripts loaded, or null with the reason in why;
// the caller stores it in contexts_, which owns it from then on. AUTH comes first, since a server
// with a password refuses the other commands before it. The connect has its own limit of 2000 ms,
// which a timeout_ of 0 does not lift.
redisContext* RedisConnection::Open(const NodeAddress& node, std::string& why) {
    redisContext* context =
        redisConnectWithTimeout(node.host.c_str(), node.port, ToTimeval(std::chrono::milliseconds(2000)));
    if (context == nullptr || context->err) {
        why = "cannot connect" + (context ? std::string(": ") + context->errstr : std::string());
        if (context) redisFree(context);
        return nullptr;
    }
    redisEnableKeepAlive(context);
    redisSetTimeout(context, ToTimeval(timeout_));
    auto login = [context](const Command& command) {
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const std::string& part : command) argv.push_back(part.data()), lengths.push_back(part.size());
        RedisReply reply(static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        return reply && reply->type != REDIS_REPLY_ERROR;
    };
    if (!address_.password.empty() && !login({"AUTH", address_.password})) {
        why = "Redis refused the password";
    } else if (address_.db != 0 && !cluster_ && !login({"SELECT", std::to_string(address_.db)})) {
        why = "Redis refused SELECT of the database";
    } else if (scripts_ && !LoadScripts(context)) {
        why = "Redis refused to load a script";
    } else {
        return context;
    }
    redisFree(context);
    return nullptr;
}

bool RedisConnection::LoadScripts(redisContext* context) {
    if (scripts_ == nullptr) return true;
    for (const std::string& script : *scripts_) {
        const char* argv[] = {"SCRIPT", "LOAD", script.data()};
        size_t lengths[] = {6, 4, script.size()};
        RedisReply reply(static_cast<redisReply*>(redisCommandArgv(context, 3, argv, lengths)));
        if (!reply || reply->type == REDIS_REPLY_ERROR) return false;
    }
    return true;
}

// Asks one candidate after another for CLUSTER SLOTS, over an open connection where there is one.
// A slot map that loads marks this as a cluster; an error from a server not known as a cluster
// makes it the single node; anything else moves on to the next candidate. DropAll runs only when
// every candidate has failed, with the last reason Open gave.
bool RedisConnection::Refresh() {
    // From any node that answers: the one given first, then the others known.
    std::vector<NodeAddress> candidates = {{address_.host, address_.port}};
    for (const NodeAddress& node : slots_.nodes())
        if (!(node == candidates.front())) candidates.push_back(node);
    std::string why = "cannot connect";
    for (const NodeAddress& candidate : candidates) {
        int index = slots_.IndexOf(candidate);
        // Sized after IndexOf, so that a node it may have added has its place in contexts_.
        contexts_.resize(slots_.nodes().size(), nullptr);
        redisContext*& context = contexts_[static_cast<size_t>(index)];
        if (context == nullptr) context = Open(candidate, why);
        if (context == nullptr) continue;
        RedisReply reply(static_cast<redisReply*>(redisCommand(context, "CLUSTER SLOTS")));
        if (!reply) {
            redisFree(context), context = nullptr;
            continue;
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            // A server without cluster support: the one-shard case.
            if (cluster_) continue;
            // Keeps this one connection and closes the others. context is cleared before the loop
            // because it refers into contexts_, and the loop would otherwise free the connection
            // that is kept; the reference is not used after contexts_ is replaced.
            NodeAddress seed = slots_.nodes()[static_cast<size_t>(index)];
            redisContext* kept = context;
            context = nullptr;
            for (redisContext* other : contexts_)
                if (other) redisFree(other);
            slots_.Single(seed);
            contexts_ = {kept};
        } else if (!slots_.Load(reply.get())) {
            continue;
        } else {
            cluster_ = true;
            contexts_.resize(slots_.nodes().size(), nullptr);
        }
        stale_ = false;
        backOff_ = std::chrono::milliseconds(0);
        error_.clear();
        return true;
    }
    DropAll(why);
    return false;
}

// A new timeout is put on the open contexts here and on later ones by Open, and it stays until
// another call changes it, as Pipeline passes timeout_ itself. A stale map counts as not ready
// even with connections open, so it is refreshed before the next pipeline.
bool RedisConnection::Ready(std::chrono::milliseconds timeout) {
    if (timeout != timeout_) {
        timeout_ = timeout;
        for (redisContext* context : contexts_)
            if (context) redisSetTimeout(context, ToTimeval(timeout));
    }
    if (Connected() && !stale_) return true;
    if (std::chrono::steady_clock::now() < nextTry_) return false;
    return Refresh();
}

RedisReply RedisConnection::Run(const Command& command) {
    std::vector<RedisReply> replies = Pipeline({command});
    if (replies.empty()) return nullptr;
    return std::move(replies.front());
}

// Works in rounds: sort the pending commands by node, fill each node's buffer, write all buffers,
// read the replies in the same order, and repeat with what must be sent again. Say commands 0 and
// 2 go to node 0 and command 1 to node 1, which answers ASK for node 2: the second round sends
// ASKING and command 1 to node 2, and the answer replaces replies[1]. Other error replies are left
// in place for the caller to find.
std::vector<RedisReply> RedisConnection::Pipeline(const std::vector<Command>& commands) {
    maybeRan_ = false;
    if (!Ready(timeout_)) return {};
    roundTrips.fetch_add(1, std::memory_order_relaxed);
    RedisConnection::commands.fetch_add(commands.size(), std::memory_order_relaxed);
    std::vector<RedisReply> replies(commands.size());
    // Each command goes to the node of its key's slot, all of a node's in one write. A redirect
    // (MOVED: the slot moved; ASK: it is moving) sends it again where it points, a few times at
    // most; NOSCRIPT (the scripts were flushed) loads them on that node and sends it again.
    std::vector<size_t> pending(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) pending[i] = i;
    // The node to send to after an ASK, or -1 to go by the key's slot.
    std::vector<int> askAt(commands.size(), -1);
    for (int round = 0; round < 5 && !pending.empty(); ++round) {
        std::map<int, std::vector<size_t>> byNode;
        for (size_t i : pending) {
            int node = askAt[i];
            if (node < 0) {
                std::optional<std::string> key = CommandKey(commands[i]);
                node = key ? slots_.NodeOf(KeySlot(*key)) : 0;
            }
            if (node < 0) {
                error_ = "no node serves the slot of a key";
                stale_ = cluster_;
                return {};
            }
            byNode[node].push_back(i);
        }
        contexts_.resize(slots_.nodes().size(), nullptr);
        for (auto& [node, indexes] : byNode) {
            redisContext*& context = contexts_[static_cast<size_t>(node)];
            if (context == nullptr) {
                std::string why;
                context = Open(slots_.nodes()[static_cast<size_t>(node)], why);
                if (context == nullptr) {
                    return Fail(static_cast<size_t>(node), why.c_str());
                }
            }
            for (size_t i : indexes) {
                // The append calls only fill the context's output buffer; nothing is on the wire
                // yet, so a failure here in the first round leaves maybeRan_ false.
                if (askAt[i] >= 0 && redisAppendCommand(context, "ASKING") != REDIS_OK) {
                    return Fail(static_cast<size_t>(node), "cannot send");
                }
                std::vector<const char*> argv;
                std::vector<size_t> lengths;
                for (const std::string& part : commands[i])
                    argv.push_back(part.data()), lengths.push_back(part.size());
                if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                                           lengths.data()) != REDIS_OK) {
                    return Fail(static_cast<size_t>(node), "cannot send");
                }
            }
            // One WAIT follows each node's commands, so one more reply has to be read from that
            // node below.
            if (address_.replicasToAck > 0 &&
                redisAppendCommand(context, "WAIT %d %lld", address_.replicasToAck,
                                   static_cast<long long>(address_.replicaWait.count())) != REDIS_OK)
                return Fail(static_cast<size_t>(node), "cannot send");
        }
        // Every node's commands go out before any node's replies are read: the nodes work (and
        // sync their logs) at once, so a pipeline over several shards takes one round trip, not
        // one per shard. From here on, a failure leaves it unknown what ran.
        maybeRan_ = true;
        for (auto& [node, indexes] : byNode) {
            redisContext* context = contexts_[static_cast<size_t>(node)];
            for (int done = 0; !done;)
                if (redisBufferWrite(context, &done) != REDIS_OK) {
                    return Fail(static_cast<size_t>(node), "cannot send");
                }
        }
        std::vector<size_t> again;
        std::vector<int> reload;
        // Noted rather than returned at once, so that the remaining nodes' replies are still read;
        // replies left over would be taken for those of the next pipeline on these connections.
        bool unconfirmed = false;
        for (auto& [node, indexes] : byNode) {
            redisContext* context = contexts_[static_cast<size_t>(node)];
            for (size_t i : indexes) {
                void* reply = nullptr;
                bool asked = askAt[i] >= 0;
                // ASKING has a reply of its own; left unread, it would be taken for the command's,
                // and the later replies would be one off.
                if (asked) {
                    if (redisGetReply(context, &reply) != REDIS_OK || reply == nullptr) {
                        return Fail(static_cast<size_t>(node), "connection lost");
                    }
                    freeReplyObject(reply);
                    reply = nullptr;
                }
                if (redisGetReply(context, &reply) != REDIS_OK || reply == nullptr) {
                    return Fail(static_cast<size_t>(node), "connection lost");
                }
                replies[i].reset(static_cast<redisReply*>(reply));
                // An ASK holds for one send only; without a new one the command goes by its slot
                // again.
                askAt[i] = -1;
                if (replies[i]->type != REDIS_REPLY_ERROR) continue;
                std::string text = ReplyText(replies[i].get());
                if (std::optional<Redirect> redirect = ParseRedirect(text)) {
                    NodeAddress target{redirect->host.empty() ? address_.host : redirect->host,
                                       redirect->port};
                    if (redirect->ask) {
                        askAt[i] = slots_.IndexOf(target);
                    } else {
                        slots_.Move(redirect->slot, target);
                        stale_ = true;  // more slots may have moved: the whole map is asked for again
                    }
                    again.push_back(i);
                } else if (text.rfind("NOSCRIPT", 0) == 0 && scripts_ && round == 0) {
                    // Done in the first round only: a NOSCRIPT in a later round stays as the
                    // command's reply.
                    reload.push_back(node);
                    again.push_back(i);
                }
            }
            if (address_.replicasToAck > 0) {
                void* reply = nullptr;
                if (redisGetReply(context, &reply) != REDIS_OK || reply == nullptr)
                    return Fail(static_cast<size_t>(node), "connection lost");
                RedisReply confirmed(static_cast<redisReply*>(reply));
                if (confirmed->type != REDIS_REPLY_INTEGER || confirmed->integer < address_.replicasToAck) {
                    error_ = "only " + ReplyText(confirmed.get()) + " of " +
                             std::to_string(address_.replicasToAck) + " replicas confirmed the writes";
                    unconfirmed = true;
                }
            }
        }
        // Written on the master, not yet where a failover would keep it: not done.
        if (unconfirmed) return {};
        // Loaded only now that every reply is read: LoadScripts waits for its own reply on the
        // same context and would otherwise read one of the pipeline's.
        for (int node : reload) {
            redisContext* context = contexts_[static_cast<size_t>(node)];
            if (context && !LoadScripts(context)) {
                return Fail(static_cast<size_t>(node), "Redis refused to load a script");
            }
        }
        pending = std::move(again);
    }
    // After five rounds a command still redirected keeps the redirect as its error reply.
    return replies;
}

// Takes the connection returned last, or makes one that connects at its first Ready. A connection
// points at scripts_ and its Lease refers to the pool, so the pool must outlive both.
RedisPool::Lease RedisPool::Take() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<RedisConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    return Lease(*this, std::make_unique<RedisConnection>(address_, &scripts_));
}

void RedisPool::Return(std::unique_ptr<RedisConnection> connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> hold(mutex_);
    // One connection lost: Redis went away, and the idle ones are as dead; fresh ones come next.
    if (!connection->Connected()) {
        idle_.clear();
        return;
    }
    if (idle_.size() < kIdleConnectionsKept) idle_.push_back(std::move(connection));
}

}  // namespace brenvik::relay
