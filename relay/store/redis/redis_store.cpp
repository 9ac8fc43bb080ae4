// The Redis store: the scripts' calls, the outcome writer and the heartbeat.
#include "store/redis/redis_store.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "sending/gateway_text.h"
#include "log.h"
#include "store/redis/redis_event_cursor.h"
#include "store/redis/redis_keys.h"
#include "store/redis/redis_scripts.h"
#include "sending/report_matching.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;
namespace keys = redis_keys;
namespace scripts = redis_scripts;

constexpr size_t kWriterBatch = 512;
// How long the recipients of a post that spans accounts wait to be released (or withdrawn)
// before a claim releases them by itself.
constexpr int64_t kHoldMs = 30000;
constexpr int kExpireBatch = 1000;
constexpr auto kCloseFlush = std::chrono::seconds(5);

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Text(const redisReply* reply, size_t index) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || index >= reply->elements) return "";
    return ReplyText(reply->element[index]);
}

int64_t Number(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    return value;
}

json PartsJson(const std::vector<PartResult>& parts) {
    json list = json::array();
    for (const PartResult& part : parts) list.push_back({{"msg_id", part.msgId}, {"result", part.error}});
    return list;
}

// The recipient's hash, as HGETALL lists it.
RecipientRecord Recipient(const redisReply* fields) {
    std::map<std::string, std::string> values;
    for (size_t i = 0; fields && fields->type == REDIS_REPLY_ARRAY && i + 1 < fields->elements; i += 2)
        values[ReplyText(fields->element[i])] = ReplyText(fields->element[i + 1]);
    RecipientRecord recipient;
    recipient.to = values["to"];
    recipient.state = static_cast<State>(Number(values["st"]));
    recipient.error = static_cast<int>(Number(values["err"]));
    recipient.updatedMs = Number(values["up"]);
    int64_t parts = Number(values["np"]);
    for (int64_t k = 0; k < parts; ++k) {
        std::string p = std::string(1, 'p').append(std::to_string(k));
        recipient.parts.push_back({values[p + "m"], static_cast<int>(Number(values[p + "e"])),
                                   values[p + "s"], values[p + "st"], values[p + "dt"],
                                   Number(values[p + "r"])});
    }
    return recipient;
}

// An error reply that a later try may not get: memory short, a script running long, a server
// loading, failing over or moving slots, or scripts flushed (the connection loads them again).
bool Passing(const std::string& error) {
    for (const char* prefix : {"OOM", "BUSY", "NOSCRIPT", "LOADING", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN",
                               "READONLY", "MOVED", "ASK", "NOREPLICAS", "MISCONF"})
        if (error.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

std::unique_ptr<RedisStore> RedisStore::Open(RedisSettings settings, std::string& error,
                                             std::string& warning) {
    RedisConnection connection(settings.address);
    std::string where = "redis://" + settings.address.host + ":" + std::to_string(settings.address.port) +
                        "/" + std::to_string(settings.address.db);
    if (!connection.Ready()) {
        error = where + ": " + connection.Error();
        return nullptr;
    }
    std::vector<std::string> shas;
    for (const std::string& source : scripts::Sources()) {
        RedisReply sha = connection.Run({"SCRIPT", "LOAD", source});
        if (IsError(sha.get())) {
            error = where + ": cannot load a script: " + (sha ? ReplyText(sha.get()) : connection.Error());
            return nullptr;
        }
        shas.push_back(ReplyText(sha.get()));
    }
    for (const RedisAccount& account : settings.accounts) {
        RedisReply made =
            connection.Run({"XGROUP", "CREATE", keys::Queue(account.name), keys::kGroup, "0", "MKSTREAM"});
        if (!made || (IsError(made.get()) && ReplyText(made.get()).rfind("BUSYGROUP", 0) != 0)) {
            error = where + ": cannot make the consumer group of " + account.name + ": " +
                    (made ? ReplyText(made.get()) : connection.Error());
            return nullptr;
        }
    }
    // "Acknowledged" means durable only when every write is in the log and synced before Redis answers.
    RedisReply aof = connection.Run({"CONFIG", "GET", "append*"});
    std::map<std::string, std::string> config;
    for (size_t i = 0; aof && aof->type == REDIS_REPLY_ARRAY && i + 1 < aof->elements; i += 2)
        config[ReplyText(aof->element[i])] = ReplyText(aof->element[i + 1]);
    if (config.empty())
        warning = where +
                  ": cannot read appendonly and appendfsync (CONFIG GET refused); without appendonly yes and "
                  "appendfsync always, a crash of Redis can lose acknowledged messages";
    else if (config["appendonly"] != "yes" || config["appendfsync"] != "always")
        warning =
            where + " runs with appendonly " + config["appendonly"] + ", appendfsync " +
            config["appendfsync"] +
            ": a crash of Redis can lose acknowledged messages (set appendonly yes, appendfsync always)";
    return std::unique_ptr<RedisStore>(new RedisStore(std::move(settings), std::move(shas)));
}

RedisStore::RedisStore(RedisSettings settings, std::vector<std::string> shas)
    : settings_(std::move(settings)), shas_(std::move(shas)), pool_(settings_.address, scripts::Sources()) {
    writer_ = std::thread([this] { RunWriter(); });
    heartbeat_ = std::thread([this] { RunHeartbeat(); });
}

RedisStore::~RedisStore() { Close(); }

void RedisStore::Close() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    stopping_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (heartbeat_.joinable()) heartbeat_.join();
}

bool RedisStore::Note(bool ok) {
    healthy_.store(ok);
    return ok;
}

const RedisAccount* RedisStore::Account(const std::string& name) const {
    for (const RedisAccount& account : settings_.accounts)
        if (account.name == name) return &account;
    return nullptr;
}

Command RedisStore::Script(int script, std::vector<std::string> keys,
                           std::vector<std::string> arguments) const {
    Command command = {"EVALSHA", shas_[static_cast<size_t>(script)], std::to_string(keys.size())};
    for (std::string& key : keys) command.push_back(std::move(key));
    for (std::string& argument : arguments) command.push_back(std::move(argument));
    return command;
}

StoreStatus RedisStore::Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) {
    out.assign(messages.size(), {});
    // One script per account in the batch, all in one pipeline.
    std::map<std::string, std::vector<size_t>> byAccount;
    for (size_t i = 0; i < messages.size(); ++i) byAccount[messages[i].account].push_back(i);
    // A post is stored whole or not at all. Accounts may sit on different shards, which no one
    // script spans: with more than one, each account's part is held out of its queue until every
    // part is stored, then released; when a part fails, the others are withdrawn.
    const bool hold = byAccount.size() > 1;
    const std::string now = std::to_string(NowMs());
    const std::string call = now + "-" + std::to_string(std::random_device{}()) + "-" +
                             std::to_string(callCounter_.fetch_add(1, std::memory_order_relaxed));
    std::vector<std::string> accounts;
    std::vector<Command> commands;
    for (const auto& [account, indexes] : byAccount) {
        std::vector<std::string> arguments = {keys::Account(account), now, call, hold ? "1" : "0",
                                              std::to_string(indexes.size())};
        for (size_t i : indexes) {
            const NewMessage& message = messages[i];
            arguments.insert(arguments.end(), {message.id, message.body, std::to_string(message.fmt),
                                               message.report ? "1" : "0", message.srcId, message.serviceId,
                                               std::to_string(message.to.size())});
            arguments.insert(arguments.end(), message.to.begin(), message.to.end());
        }
        accounts.push_back(account);
        commands.push_back(Script(
            scripts::kEnqueue,
            {keys::Queue(account), keys::Counts(account), keys::Sequence(account), keys::Held(account)},
            std::move(arguments)));
    }
    // A script checks before it writes, so one that failed wrote nothing and is run again; after
    // a lost reply too, as call makes what it had stored count as this post's.
    std::vector<RedisReply> replies(commands.size());
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<size_t> undone;
        std::vector<Command> batch;
        for (size_t c = 0; c < commands.size(); ++c)
            if (!replies[c] || replies[c]->type != REDIS_REPLY_ARRAY)
                undone.push_back(c), batch.push_back(commands[c]);
        if (undone.empty()) break;
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
        std::vector<RedisReply> got;
        {
            RedisPool::Lease connection = pool_.Take();
            got = connection->Pipeline(batch);
            if (got.size() != batch.size()) failure = connection->Error();
        }
        for (size_t k = 0; k < got.size(); ++k) {
            if (got[k]->type != REDIS_REPLY_ARRAY) failure = ReplyText(got[k].get());
            replies[undone[k]] = std::move(got[k]);
        }
    }
    std::vector<std::vector<std::string>> created(commands.size());
    bool whole = true;
    for (size_t c = 0; c < commands.size(); ++c) {
        const std::vector<size_t>& indexes = byAccount[accounts[c]];
        const redisReply* reply = replies[c].get();
        if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != indexes.size()) {
            whole = false;
            continue;
        }
        for (size_t k = 0; k < indexes.size(); ++k) {
            const redisReply* one = reply->element[k];
            EnqueueOutcome& outcome = out[indexes[k]];
            outcome.id = messages[indexes[k]].id;
            outcome.created = one->element[0]->integer == 1;
            if (outcome.created) {
                created[c].push_back(outcome.id);
                continue;
            }
            std::vector<State> states;
            for (size_t s = 2; s < one->elements; ++s)
                states.push_back(static_cast<State>(one->element[s]->integer));
            outcome.state = CombinedState(states, one->element[1]->integer == 1);
        }
    }
    if (!whole) Logf(LogLevel::Error, "store: enqueue failed: %s", failure.c_str());
    if (hold) SettleHeld(accounts, created, whole);
    Note(whole);
    return whole ? StoreStatus::Ok : StoreStatus::Failed;
}

void RedisStore::SettleHeld(const std::vector<std::string>& accounts,
                            const std::vector<std::vector<std::string>>& created, bool release) {
    std::vector<Command> commands;
    for (size_t c = 0; c < accounts.size(); ++c) {
        if (created[c].empty()) continue;
        std::vector<std::string> arguments = {keys::Account(accounts[c])};
        arguments.insert(arguments.end(), created[c].begin(), created[c].end());
        commands.push_back(
            release ? Script(scripts::kRelease, {keys::Queue(accounts[c]), keys::Held(accounts[c])},
                             std::move(arguments))
                    : Script(scripts::kWithdraw, {keys::Counts(accounts[c]), keys::Held(accounts[c])},
                             std::move(arguments)));
    }
    if (commands.empty()) return;
    std::vector<RedisReply> replies = Read(commands);
    bool done = replies.size() == commands.size();
    for (const RedisReply& reply : replies)
        done = done && reply->type == REDIS_REPLY_INTEGER && (release || reply->integer == 0);
    // Held recipients that were not released go out after kHoldMs, released by a claim; so a
    // withdrawal that failed leaves part of a post that was answered 503.
    if (!done)
        Logf(LogLevel::Warning,
             release ? "store: a post's messages wait %lld ms before they are sent"
                     : "store: a post answered 503 could not be withdrawn from every account; part of it is "
                       "sent after %lld ms",
             static_cast<long long>(kHoldMs));
}

StoreStatus RedisStore::Claim(const std::string&, int, std::vector<Submission>&) {
    // Every claim is made for a link, under its lease: ClaimFor.
    return StoreStatus::Failed;
}

ClaimStatus RedisStore::ClaimFor(const std::string& account, int lease, const std::string& token, int max,
                                 std::vector<Submission>& out) {
    out.clear();
    const RedisAccount* settings = Account(account);
    if (settings == nullptr) return ClaimStatus::Failed;
    int64_t now = NowMs();
    int64_t idle = 0;
    {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        int64_t& next = nextTakeOverMs_[account];
        if (now >= next) {
            idle = settings_.claimAfter.count();
            next = now + std::max<int64_t>(idle / 4, 100);
        }
    }
    std::vector<std::string> claimKeys = {keys::Queue(account), keys::Counts(account), keys::Delayed(account),
                                          keys::Events(account), keys::Held(account)};
    for (int i = 0; i < settings->maxLinks; ++i) claimKeys.push_back(keys::Lease(account, i));
    Command command = Script(scripts::kClaim, claimKeys,
                             {keys::Account(account), keys::kGroup, token, std::to_string(lease),
                              std::to_string(now), std::to_string(max), std::to_string(idle),
                              settings->resendUnknown ? "1" : "0", account, std::to_string(kHoldMs)});
    RedisReply reply;
    bool maybeRan = false;
    // What a claim finds broken is set aside, and the claim made again; a few at most per call.
    for (int setAside = 0;; ++setAside) {
        {
            RedisPool::Lease connection = pool_.Take();
            reply = connection->Run(command);
            maybeRan = !reply && connection->MaybeRan();
        }
        if (!reply || reply->type != REDIS_REPLY_ERROR || setAside == 8) break;
        std::string text = ReplyText(reply.get());
        if (text.find("LEASE") != std::string::npos) return ClaimStatus::LeaseLost;
        size_t broken = text.find("BROKEN ");
        if (broken == std::string::npos) break;
        std::string what = text.substr(broken + 7, text.find(' ', broken + 7) - broken - 7);
        size_t idAt = broken + 7 + what.size() + 1;
        std::string id = text.substr(idAt, text.find_first_not_of("0123456789-", idAt) - idAt);
        Logf(LogLevel::Error, "store: %s: %s %s of %s has lost its keys; it ends unknown", account.c_str(),
             what.c_str(), id.c_str(), account.c_str());
        RedisPool::Lease connection = pool_.Take();
        RedisReply done = connection->Run(
            Script(scripts::kSetAside,
                   {keys::Queue(account), keys::Counts(account), keys::Delayed(account), keys::Held(account)},
                   {keys::Account(account), keys::kGroup, what, id, std::to_string(NowMs())}));
        if (IsError(done.get())) break;
    }
    if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        if (reply) Logf(LogLevel::Error, "store: claim failed: %s", ReplyText(reply.get()).c_str());
        Note(false);
        return maybeRan ? ClaimStatus::Unknown : ClaimStatus::Failed;
    }
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto& claims = claims_[account];
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* one = reply->element[i];
        Submission submission;
        submission.recipientId = Number(Text(one, 1));
        submission.messageId = Text(one, 2);
        submission.account = account;
        submission.to = Text(one, 3);
        submission.body = Text(one, 4);
        submission.fmt = static_cast<int>(Number(Text(one, 5)));
        submission.report = Text(one, 6) == "1";
        submission.srcId = Text(one, 7);
        submission.serviceId = Text(one, 8);
        claims[submission.recipientId] = {Text(one, 0), token};
        out.push_back(std::move(submission));
    }
    Note(true);
    return ClaimStatus::Ok;
}

StoreStatus RedisStore::RecoverUnseen(const std::string& account, const std::string& token) {
    std::vector<std::string> arguments = {keys::Account(account), keys::kGroup, token,
                                          std::to_string(NowMs())};
    {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        for (const auto& [recipient, claimed] : claims_[account])
            if (claimed.token == token) arguments.push_back(claimed.entry);
    }
    RedisPool::Lease connection = pool_.Take();
    RedisReply reply = connection->Run(
        Script(scripts::kRecoverUnseen, {keys::Queue(account), keys::Counts(account), keys::Delayed(account)},
               arguments));
    return reply && reply->type == REDIS_REPLY_INTEGER ? StoreStatus::Ok : StoreStatus::Failed;
}

RedisStore::Claimed RedisStore::Entry(const Submission& submission) {
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto& claims = claims_[submission.account];
    auto found = claims.find(submission.recipientId);
    return found == claims.end() ? Claimed{"0-0", ""} : found->second;
}

void RedisStore::Requeue(const Submission& submission, int64_t dueMs, int error) {
    const std::string& account = submission.account;
    Claimed claimed = Entry(submission);
    Queue(
        {Script(scripts::kReschedule, {keys::Queue(account), keys::Counts(account), keys::Delayed(account)},
                {keys::Account(account), keys::kGroup, claimed.entry, std::to_string(submission.recipientId),
                 std::to_string(dueMs), std::to_string(error), std::to_string(NowMs()), claimed.token}),
         account, submission.recipientId});
}

void RedisStore::Outcome(const Submission& submission, State state, int error,
                         const std::vector<PartResult>& parts) {
    const std::string& account = submission.account;
    const RedisAccount* settings = Account(account);
    int64_t now = NowMs();
    json event = {{"type", "outcome"},   {"account", account},        {"message_id", submission.messageId},
                  {"to", submission.to}, {"state", StateName(state)}, {"at_ms", now}};
    if (error != 0) event["result"] = error, event["meaning"] = ResultMeaning(error);
    event["parts"] = PartsJson(parts);
    Claimed claimed = Entry(submission);
    std::vector<std::string> arguments = {
        keys::Account(account),
        keys::kGroup,
        claimed.entry,
        std::to_string(submission.recipientId),
        std::to_string(static_cast<int>(state)),
        std::to_string(error),
        std::to_string(now),
        std::to_string(settings ? settings->reportWaitMs : 72 * 3600 * 1000LL),
        submission.report ? "1" : "0",
        account,
        JsonText(event),
        claimed.token,
        std::to_string(parts.size())};
    for (const PartResult& part : parts)
        arguments.insert(arguments.end(), {part.msgId, std::to_string(part.error)});
    Queue(
        {Script(scripts::kOutcome,
                {keys::Queue(account), keys::Counts(account), keys::Events(account), keys::Awaiting(account)},
                std::move(arguments)),
         account, submission.recipientId});
}

void RedisStore::MarkAccepted(const Submission& submission, std::vector<PartResult> parts) {
    Outcome(submission, State::Accepted, 0, parts);
}

void RedisStore::MarkRefused(const Submission& submission, int error, std::vector<PartResult> parts) {
    Outcome(submission, State::Refused, error, parts);
}

void RedisStore::MarkUnknown(const Submission& submission, int error, std::vector<PartResult> parts) {
    Outcome(submission, State::Unknown, error, parts);
}

void RedisStore::RecordReport(const std::string& account, StatusReport report, std::function<void()> stored) {
    std::string seen =
        keys::Seen(account, "report:" + report.msgId + ":" + report.stat + ":" + report.doneTime);
    Queue({Script(scripts::kReport,
                  {keys::Counts(account), keys::Events(account), keys::Awaiting(account), std::move(seen)},
                  {keys::Account(account), report.msgId, report.stat, report.submitTime, report.doneTime,
                   std::to_string(NowMs()), account}),
           account, -1, std::move(stored)});
}

void RedisStore::RecordMo(IncomingMessage message, std::function<void()> stored) {
    json event = {{"type", "mo"},
                  {"account", message.account},
                  {"fmt", message.fmt},
                  {"parts_total", message.partsTotal},
                  {"parts_received", message.partsReceived},
                  {"at_ms", NowMs()}};
    PutGatewayText(event, "from", message.from);
    PutGatewayText(event, "to", message.to);
    PutGatewayText(event, "service_id", message.serviceId);
    if (message.hex.empty())
        PutGatewayText(event, "text", message.text);
    else
        event["hex"] = message.hex;
    std::vector<std::string> scriptKeys = {keys::Events(message.account)};
    if (!message.deliveries.empty())
        scriptKeys.push_back(keys::Seen(message.account, "mo:" + message.deliveries));
    Queue({Script(scripts::kMo, std::move(scriptKeys), {message.account, JsonText(event)}), message.account,
           -1, std::move(stored)});
}

int64_t RedisStore::ExpireReports(const std::string& account, int64_t acceptedBeforeMs) {
    Command command =
        Script(scripts::kExpire, {keys::Counts(account), keys::Events(account), keys::Awaiting(account)},
               {keys::Account(account), std::to_string(acceptedBeforeMs), account, std::to_string(NowMs()),
                std::to_string(kExpireBatch)});
    RedisPool::Lease connection = pool_.Take();
    RedisReply reply = connection->Run(command);
    if (!reply || reply->type != REDIS_REPLY_INTEGER) {
        Note(false);
        return -1;
    }
    return reply->integer;
}

void RedisStore::Queue(Job job) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void RedisStore::RunWriter() {
    RedisConnection connection(settings_.address, &scripts::Sources());
    std::deque<Job> batch;
    auto closingSince = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds backOff{0};
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (batch.empty()) {
                wake_.wait(hold, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // closing, and everything written
            }
            while (batch.size() < kWriterBatch && !jobs_.empty()) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            if (closing_ && closingSince == std::chrono::steady_clock::time_point::max())
                closingSince = std::chrono::steady_clock::now();
        }
        std::vector<Command> commands;
        for (const Job& job : batch) commands.push_back(job.command);
        std::vector<RedisReply> replies = connection.Pipeline(commands);
        if (replies.size() != commands.size()) {
            // Redis is away: the outcomes wait, in order, and go when it is back.
            Note(false);
            if (std::chrono::steady_clock::now() - closingSince > kCloseFlush) {
                Logf(LogLevel::Error, "store: %zu outcomes not written at stop (%s); they end unknown",
                     batch.size() + jobs_.size(), connection.Error().c_str());
                return;
            }
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait_for(hold, std::chrono::milliseconds(50));
            continue;
        }
        // An error reply wrote nothing (the scripts check before their first write): one that
        // passes (OOM, BUSY, a failover) keeps its job, in order, for the next round after a
        // back-off; one that will not pass is told and dropped.
        std::deque<Job> again;
        std::vector<const Job*> settled, written;
        for (size_t i = 0; i < replies.size(); ++i) {
            if (!IsError(replies[i].get())) {
                settled.push_back(&batch[i]);
                written.push_back(&batch[i]);
                continue;
            }
            std::string text = ReplyText(replies[i].get());
            if (Passing(text)) {
                again.push_back(std::move(batch[i]));
                continue;
            }
            Logf(LogLevel::Error, "store: a write failed: %s", text.c_str());
            settled.push_back(&batch[i]);
        }
        {
            std::lock_guard<std::mutex> hold(claimsMutex_);
            for (const Job* job : settled)
                if (job->recipient >= 0) claims_[job->account].erase(job->recipient);
        }
        // Durable now: what came from the gateway may be answered. One dropped is not, so the
        // gateway sends it again.
        for (const Job* job : written)
            if (job->stored) Guarded("store: a delivery's answer", [&] { job->stored(); });
        batch = std::move(again);
        Note(batch.empty());
        if (batch.empty()) {
            backOff = std::chrono::milliseconds(0);
            continue;
        }
        backOff = std::clamp(backOff * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(2000));
        if (std::chrono::steady_clock::now() - closingSince > kCloseFlush) {
            Logf(LogLevel::Error, "store: %zu outcomes refused at stop (%s); they end unknown", batch.size(),
                 ReplyText(replies.back().get()).c_str());
            return;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        stopping_.wait_for(hold, backOff);
    }
}

int RedisStore::Unsettled(const std::string& account) {
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto found = claims_.find(account);
    return found == claims_.end() ? 0 : static_cast<int>(found->second.size());
}

void RedisStore::SetListen(const std::string& listen) {
    std::lock_guard<std::mutex> hold(mutex_);
    listen_ = listen;
}

void RedisStore::SetLeases(const std::string& account, int held) {
    std::lock_guard<std::mutex> hold(mutex_);
    leases_[account] = held;
}

std::vector<InstanceRecord> RedisStore::Instances() {
    // This instance as it is now, then the others as their heartbeats said.
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<InstanceRecord> instances = {{settings_.instance, listen_, NowMs(), leases_}};
    for (const InstanceRecord& record : instances_)
        if (record.id != settings_.instance) instances.push_back(record);
    return instances;
}

std::vector<InstanceRecord> RedisStore::LiveInstances() {
    std::lock_guard<std::mutex> hold(mutex_);
    return instances_;
}

void RedisStore::RunHeartbeat() {
    RedisConnection connection(settings_.address, &scripts::Sources());
    const auto every = std::chrono::milliseconds(
        std::max<int64_t>(100, std::min(settings_.leaseTtl.count(), settings_.claimAfter.count()) / 4));
    for (;;) {
        json self = {{"id", settings_.instance}, {"seen_ms", NowMs()}};
        {
            std::lock_guard<std::mutex> hold(mutex_);
            self["leases"] = leases_;
            self["listen"] = listen_;
        }
        RedisReply reply = connection.Run(
            Script(scripts::kHeartbeat, {keys::kInstances, keys::kHeartbeatPrefix + settings_.instance},
                   {keys::kHeartbeatPrefix, settings_.instance, self.dump(), std::to_string(NowMs()),
                    std::to_string(settings_.leaseTtl.count())}));
        if (reply && reply->type == REDIS_REPLY_ARRAY) {
            std::vector<InstanceRecord> live;
            for (size_t i = 0; i < reply->elements; ++i) {
                json one = json::parse(ReplyText(reply->element[i]), nullptr, false);
                if (!one.is_object()) continue;
                InstanceRecord record;
                record.id = one.value("id", "");
                record.listen = one.value("listen", "");
                record.seenMs = one.value("seen_ms", int64_t{0});
                if (one.contains("leases") && one["leases"].is_object())
                    for (auto it = one["leases"].begin(); it != one["leases"].end(); ++it)
                        if (it.value().is_number_integer()) record.leases[it.key()] = it.value().get<int>();
                live.push_back(std::move(record));
            }
            std::lock_guard<std::mutex> hold(mutex_);
            instances_ = std::move(live);
        } else {
            Note(false);
        }
        std::unique_lock<std::mutex> hold(mutex_);
        if (stopping_.wait_for(hold, every, [this] { return closing_; })) break;
    }
    // Gone at once, so the others take this instance's share without waiting for the expiry.
    connection.Pipeline({{"ZREM", keys::kInstances, settings_.instance},
                         {"DEL", keys::kHeartbeatPrefix + settings_.instance}});
}

std::vector<RedisReply> RedisStore::Read(const std::vector<Command>& commands) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        RedisPool::Lease connection = pool_.Take();
        std::vector<RedisReply> replies = connection->Pipeline(commands);
        if (replies.size() == commands.size()) return replies;
    }
    Note(false);
    return {};
}

namespace {

// What the find script gave for one account: the message, or nothing.
std::optional<MessageRecord> FoundMessage(const redisReply* reply, const std::string& id,
                                          const std::string& account) {
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 2) return std::nullopt;
    MessageRecord record;
    record.id = id;
    record.account = account;
    record.report = ReplyText(reply->element[0]) == "1";
    record.createdMs = Number(ReplyText(reply->element[1]));
    for (size_t r = 2; r < reply->elements; ++r) record.recipients.push_back(Recipient(reply->element[r]));
    return record;
}

}  // namespace

std::optional<MessageRecord> RedisStore::Find(const std::string& id) {
    std::vector<Command> commands;
    for (const RedisAccount& account : settings_.accounts)
        commands.push_back(Script(scripts::kFind, {keys::Account(account.name) + "m:" + id},
                                  {keys::Account(account.name), id}));
    std::vector<RedisReply> replies = Read(commands);
    if (replies.size() != commands.size()) return std::nullopt;
    for (size_t a = 0; a < replies.size(); ++a)
        if (auto record = FoundMessage(replies[a].get(), id, settings_.accounts[a].name)) return record;
    return std::nullopt;
}

LookupStatus RedisStore::FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) {
    out.clear();
    // Each account's map holds the newest part with that Msg_Id: "RID:PART".
    std::vector<Command> refs;
    for (const RedisAccount& account : settings_.accounts)
        refs.push_back({"GET", keys::Account(account.name) + "msgid:" + msgId});
    std::vector<RedisReply> replies = Read(refs);
    if (replies.size() != refs.size()) return LookupStatus::Failed;
    std::vector<size_t> accounts;
    std::vector<Command> owners;
    for (size_t a = 0; a < replies.size(); ++a) {
        if (IsError(replies[a].get())) return LookupStatus::Failed;
        std::string ref = ReplyText(replies[a].get());
        size_t colon = ref.find(':');
        if (replies[a]->type != REDIS_REPLY_STRING || colon == std::string::npos) continue;
        accounts.push_back(a);
        owners.push_back(
            {"HGET", keys::Account(settings_.accounts[a].name) + "r:" + ref.substr(0, colon), "m"});
    }
    if (owners.empty()) return LookupStatus::Ok;
    std::vector<RedisReply> ids = Read(owners);
    if (ids.size() != owners.size()) return LookupStatus::Failed;
    std::vector<std::pair<std::string, std::string>> found;  // account, message id
    std::vector<Command> finds;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (IsError(ids[i].get())) return LookupStatus::Failed;
        if (ids[i]->type != REDIS_REPLY_STRING) continue;
        const std::string& account = settings_.accounts[accounts[i]].name;
        found.emplace_back(account, ReplyText(ids[i].get()));
        finds.push_back(Script(scripts::kFind, {keys::Account(account) + "m:" + found.back().second},
                               {keys::Account(account), found.back().second}));
    }
    if (finds.empty()) return LookupStatus::Ok;
    std::vector<RedisReply> messages = Read(finds);
    if (messages.size() != finds.size()) return LookupStatus::Failed;
    for (size_t i = 0; i < messages.size(); ++i)
        if (auto record = FoundMessage(messages[i].get(), found[i].second, found[i].first))
            out.push_back(std::move(*record));
    std::sort(out.begin(), out.end(),
              [](const MessageRecord& a, const MessageRecord& b) { return a.createdMs > b.createdMs; });
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return LookupStatus::Ok;
}

bool RedisStore::ValidCursor(const std::string& cursor) {
    std::optional<EventPositions> positions = ParseEventCursor(cursor);
    if (!positions) return false;
    for (const auto& [account, id] : *positions)
        if (Account(account) == nullptr) return false;
    return true;
}

std::vector<EventRecord> RedisStore::EventsAfter(const std::string& cursor, int limit,
                                                 const std::string& account) {
    std::vector<EventRecord> events;
    std::optional<EventPositions> positions = ParseEventCursor(cursor);
    if (!positions || !ValidCursor(cursor) || limit <= 0) return events;
    std::vector<std::string> accounts;
    for (const RedisAccount& one : settings_.accounts)
        if (account.empty() || one.name == account) accounts.push_back(one.name);
    // Up to limit from each account's stream, merged by entry id: the first limit of them all.
    std::vector<Command> commands;
    for (const std::string& name : accounts) {
        auto at = positions->find(name);
        std::string from = at == positions->end() ? "-" : "(" + at->second;
        commands.push_back({"XRANGE", keys::Events(name), from, "+", "COUNT", std::to_string(limit)});
    }
    std::vector<RedisReply> replies = Read(commands);
    if (replies.size() != commands.size()) return events;
    std::vector<size_t> next(accounts.size(), 0);
    while (static_cast<int>(events.size()) < limit) {
        int pick = -1;
        std::string pickId;
        for (size_t a = 0; a < accounts.size(); ++a) {
            const redisReply* reply = replies[a].get();
            if (reply->type != REDIS_REPLY_ARRAY || next[a] >= reply->elements) continue;
            std::string id = Text(reply->element[next[a]], 0);
            if (pick < 0 || StreamIdBefore(id, pickId)) pick = static_cast<int>(a), pickId = id;
        }
        if (pick < 0) break;
        const redisReply* entry =
            replies[static_cast<size_t>(pick)]->element[next[static_cast<size_t>(pick)]++];
        (*positions)[accounts[static_cast<size_t>(pick)]] = pickId;
        const redisReply* fields = entry->element[1];
        std::string body;
        for (size_t f = 0; f + 1 < fields->elements; f += 2)
            if (ReplyText(fields->element[f]) == "j") body = ReplyText(fields->element[f + 1]);
        if (body.size() < 2 || body[0] != '{') continue;
        EventRecord event;
        event.account = accounts[static_cast<size_t>(pick)];
        event.cursor = FormatEventCursor(*positions);
        // The cursor doubles as the event's id, by which a webhook receiver drops repeats.
        event.json = "{\"cursor\":\"" + event.cursor + "\",\"event_id\":\"" + event.cursor + "\"" +
                     (body.size() > 2 ? "," : "") + body.substr(1);
        events.push_back(std::move(event));
    }
    return events;
}

std::string RedisStore::LatestCursor() {
    std::vector<Command> commands;
    for (const RedisAccount& account : settings_.accounts)
        commands.push_back({"XREVRANGE", keys::Events(account.name), "+", "-", "COUNT", "1"});
    std::vector<RedisReply> replies = Read(commands);
    EventPositions positions;
    for (size_t a = 0; a < replies.size(); ++a)
        if (replies[a]->type == REDIS_REPLY_ARRAY && replies[a]->elements > 0)
            positions[settings_.accounts[a].name] = Text(replies[a]->element[0], 0);
    return FormatEventCursor(positions);
}

bool RedisStore::WaitForEvents(const std::string& cursor, int64_t timeoutMs) {
    std::optional<EventPositions> positions = ParseEventCursor(cursor);
    if (!positions || !ValidCursor(cursor)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // One blocking read over every account's stream; where they sit on several shards (Redis
    // Cluster refuses it as CROSSSLOT), a look every 100 ms instead.
    Command read = {"XREAD",  "COUNT", "1", "BLOCK", std::to_string(std::max<int64_t>(timeoutMs, 1)),
                    "STREAMS"};
    for (const RedisAccount& account : settings_.accounts) read.push_back(keys::Events(account.name));
    for (const RedisAccount& account : settings_.accounts) {
        auto at = positions->find(account.name);
        read.push_back(at == positions->end() ? "0-0" : at->second);
    }
    {
        RedisPool::Lease connection = pool_.Take();
        // The read waits in Redis; the socket's own time-out must outlast it.
        if (!connection->Ready(std::chrono::milliseconds(timeoutMs + 5000))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 200)));
            return false;
        }
        RedisReply reply = connection->Run(read);
        connection->Ready(std::chrono::milliseconds(5000));
        if (!reply || reply->type != REDIS_REPLY_ERROR || ReplyText(reply.get()).rfind("CROSSSLOT", 0) != 0)
            return reply && reply->type == REDIS_REPLY_ARRAY && reply->elements > 0;
    }
    for (;;) {
        if (!EventsAfter(cursor, 1, "").empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
}

std::map<std::string, std::map<State, int64_t>> RedisStore::CountByState() {
    std::map<std::string, std::map<State, int64_t>> counts;
    std::vector<Command> commands;
    for (const RedisAccount& account : settings_.accounts)
        commands.push_back({"HGETALL", keys::Counts(account.name)});
    std::vector<RedisReply> replies = Read(commands);
    if (replies.size() != commands.size()) return counts;
    for (size_t a = 0; a < replies.size(); ++a) {
        const redisReply* reply = replies[a].get();
        for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i + 1 < reply->elements; i += 2) {
            int64_t state = Number(ReplyText(reply->element[i]));
            int64_t count = Number(ReplyText(reply->element[i + 1]));
            if (count != 0 && state >= 0 && state <= static_cast<int64_t>(State::Unknown))
                counts[settings_.accounts[a].name][static_cast<State>(state)] = count;
        }
    }
    return counts;
}

std::string RedisStore::WebhookCursor(const std::string& account) {
    std::vector<RedisReply> replies = Read({{"GET", keys::Webhook(account)}});
    std::string cursor =
        !replies.empty() && replies[0]->type == REDIS_REPLY_STRING ? ReplyText(replies[0].get()) : "";
    // One of the single shared stream that came before the accounts' own: their streams start
    // after it, so from their start.
    return ValidCursor(cursor) ? cursor : "";
}

void RedisStore::SetWebhookCursor(const std::string& account, const std::string& cursor) {
    if (!ValidCursor(cursor)) return;
    Queue({{"SET", keys::Webhook(account), cursor}, account, -1});
}

}  // namespace brenvik::relay
