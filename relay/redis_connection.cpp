// The hiredis connection: connect, log in, run, pipeline, and back off while Redis is away.
#include "redis_connection.h"

#include <algorithm>
#include <cstdio>

namespace brenvik::relay {

std::atomic<uint64_t> RedisConnection::roundTrips{0};
std::atomic<uint64_t> RedisConnection::commands{0};

namespace {

constexpr auto kFirstBackOff = std::chrono::milliseconds(50);
constexpr auto kLongestBackOff = std::chrono::milliseconds(2000);
constexpr size_t kIdleConnectionsKept = 64;

bool AllDigits(const std::string& text, size_t most) {
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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
    if (context_) redisFree(context_);
}

void RedisConnection::Drop(const char* why) {
    if (context_) {
        error_ = std::string(why) + (context_->err ? std::string(": ") + context_->errstr : std::string());
        redisFree(context_);
        context_ = nullptr;
    } else {
        error_ = why;
    }
    backOff_ = std::clamp(backOff_ * 2, kFirstBackOff, kLongestBackOff);
    nextTry_ = std::chrono::steady_clock::now() + backOff_;
}

bool RedisConnection::Ready(std::chrono::milliseconds timeout) {
    if (context_) {
        if (timeout != timeout_) {
            timeout_ = timeout;
            redisSetTimeout(context_, ToTimeval(timeout));
        }
        return true;
    }
    if (std::chrono::steady_clock::now() < nextTry_) return false;
    context_ = redisConnectWithTimeout(address_.host.c_str(), address_.port,
                                       ToTimeval(std::chrono::milliseconds(2000)));
    if (context_ == nullptr || context_->err) {
        Drop("cannot connect");
        return false;
    }
    redisEnableKeepAlive(context_);
    timeout_ = timeout;
    redisSetTimeout(context_, ToTimeval(timeout));
    auto login = [this](const Command& command) {
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (const std::string& part : command) argv.push_back(part.data()), lengths.push_back(part.size());
        RedisReply reply(static_cast<redisReply*>(
            redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        return reply && reply->type != REDIS_REPLY_ERROR;
    };
    if (!address_.password.empty() && !login({"AUTH", address_.password})) {
        Drop("Redis refused the password");
        return false;
    }
    if (address_.db != 0 && !login({"SELECT", std::to_string(address_.db)})) {
        Drop("Redis refused SELECT of the database");
        return false;
    }
    if (scripts_ && !LoadScripts()) {
        if (context_) Drop("Redis refused to load a script");
        return false;
    }
    backOff_ = std::chrono::milliseconds(0);
    error_.clear();
    return true;
}

RedisReply RedisConnection::Run(const Command& command) {
    std::vector<RedisReply> replies = Pipeline({command});
    if (replies.empty()) return nullptr;
    return std::move(replies.front());
}

std::vector<RedisReply> RedisConnection::Pipeline(const std::vector<Command>& commands) {
    std::vector<RedisReply> replies;
    if (!Ready(timeout_)) return replies;
    roundTrips.fetch_add(1, std::memory_order_relaxed);
    RedisConnection::commands.fetch_add(commands.size(), std::memory_order_relaxed);
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const Command& command : commands) {
        argv.clear();
        lengths.clear();
        for (const std::string& part : command) argv.push_back(part.data()), lengths.push_back(part.size());
        if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
            REDIS_OK) {
            Drop("cannot send");
            return {};
        }
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        void* reply = nullptr;
        if (redisGetReply(context_, &reply) != REDIS_OK || reply == nullptr) {
            Drop("connection lost");
            return {};
        }
        replies.emplace_back(static_cast<redisReply*>(reply));
    }
    // The scripts were flushed (SCRIPT FLUSH, a restart without them): loaded again, and the
    // commands that found none run once more. A NOSCRIPT reply means the script did not run.
    std::vector<size_t> again;
    for (size_t i = 0; i < replies.size(); ++i)
        if (IsError(replies[i].get()) && ReplyText(replies[i].get()).rfind("NOSCRIPT", 0) == 0)
            again.push_back(i);
    if (again.empty() || scripts_ == nullptr || !LoadScripts()) return replies;
    std::vector<Command> retry;
    for (size_t i : again) retry.push_back(commands[i]);
    std::vector<RedisReply> second = Pipeline(retry);
    if (second.size() != retry.size()) return {};
    for (size_t k = 0; k < again.size(); ++k) replies[again[k]] = std::move(second[k]);
    return replies;
}

bool RedisConnection::LoadScripts() {
    if (scripts_ == nullptr || context_ == nullptr) return false;
    for (const std::string& script : *scripts_) {
        const char* argv[] = {"SCRIPT", "LOAD", script.data()};
        size_t lengths[] = {6, 4, script.size()};
        RedisReply reply(static_cast<redisReply*>(redisCommandArgv(context_, 3, argv, lengths)));
        if (!reply) {
            Drop("connection lost");
            return false;
        }
        if (reply->type == REDIS_REPLY_ERROR) return false;
    }
    return true;
}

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
