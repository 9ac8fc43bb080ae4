// The Redis store: the scripts' calls, the outcome writer and the heartbeat.
#include "store/redis/redis_store.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "clock_ms.h"
#include "log.h"
#include "sending/gateway_text.h"
#include "sending/report_matching.h"
#include "store/event_json.h"
#include "store/redis/redis_event_cursor.h"
#include "store/redis/redis_keys.h"
#include "store/redis/redis_scripts.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;
namespace keys = redis_keys;
namespace scripts = redis_scripts;

// The most jobs one round of the writer takes, which also bounds the size of one settle script.
constexpr size_t kWriterBatch = 512;
// How long the recipients of a post that spans accounts wait to be released (or withdrawn)
// before a claim releases them by itself.
constexpr int64_t kHoldMs = 30000;
// The most recipients one ExpireReports call handles; a longer backlog takes further calls.
constexpr int kExpireBatch = 1000;
// How long a delivery from the gateway is remembered, to tell it when the gateway sends it again.
constexpr int64_t kSeenMs = 24 * 3600 * 1000;
// How long the writer goes on trying after it has noticed the close. Outcomes still unwritten then
// are given up with an error in the log.
constexpr auto kCloseFlush = std::chrono::seconds(5);

// Lets callers read replies without checking the shape first: no reply, a reply that is no array,
// or an index past its end all give empty text.
std::string Text(const redisReply* reply, size_t index) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || index >= reply->elements) return "";
    return ReplyText(reply->element[index]);
}

// Reads the leading digits and ignores the rest, so empty or non-numeric text gives 0. Callers
// therefore treat a missing field and a zero alike.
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

// A recipient as the find script lists it: {to, state, error, updated, parts}.
RecipientRecord Recipient(const redisReply* fields) {
    // Built on Text and Number, so a short reply gives empty and zero fields rather than a crash.
    // The parts are the fifth element and are skipped when that is absent or no array.
    RecipientRecord recipient;
    recipient.to = Text(fields, 0);
    recipient.state = static_cast<State>(Number(Text(fields, 1)));
    recipient.error = static_cast<int>(Number(Text(fields, 2)));
    recipient.updatedMs = Number(Text(fields, 3));
    const redisReply* parts =
        fields && fields->type == REDIS_REPLY_ARRAY && fields->elements > 4 ? fields->element[4] : nullptr;
    for (size_t k = 0; parts && parts->type == REDIS_REPLY_ARRAY && k < parts->elements; ++k) {
        const redisReply* part = parts->element[k];
        recipient.parts.push_back({Text(part, 0), static_cast<int>(Number(Text(part, 1))), Text(part, 2),
                                   Text(part, 3), Text(part, 4), Number(Text(part, 5))});
    }
    return recipient;
}

// A number that tells a claimed recipient from the others of its account: its entry id's time
// and sequence (a stream's ids only grow, so none comes twice).
int64_t RecipientOf(const std::string& entry) {
    // The time goes above 22 bits of sequence: 1700000000000-3 becomes 1700000000000 * 4194304 + 3
    // = 7130316800000000003. The last mask clears the sign bit, as a negative recipient marks a
    // job that settles no claim.
    size_t dash = entry.find('-');
    uint64_t ms = std::strtoull(entry.c_str(), nullptr, 10);
    uint64_t seq = dash == std::string::npos ? 0 : std::strtoull(entry.c_str() + dash + 1, nullptr, 10);
    return static_cast<int64_t>(((ms << 22) | (seq & ((1u << 22) - 1))) & 0x7fffffffffffffffull);
}

// An entry's fields, as XRANGE and XREADGROUP list them.
std::map<std::string, std::string> Fields(const redisReply* entry) {
    // The second element of an entry lists names and values in turn. A name without a value at the
    // end is dropped, and an entry of another shape gives an empty map.
    std::map<std::string, std::string> fields;
    const redisReply* list =
        entry && entry->type == REDIS_REPLY_ARRAY && entry->elements > 1 ? entry->element[1] : nullptr;
    for (size_t i = 0; list && list->type == REDIS_REPLY_ARRAY && i + 1 < list->elements; i += 2)
        fields[ReplyText(list->element[i])] = ReplyText(list->element[i + 1]);
    return fields;
}

// An id for a keyed message whose usual id another message holds.
std::string FreshId() {
    // One generator per thread needs no lock and is seeded once. The text is 4 characters plus 32
    // hex digits, 36 in all, which fits the buffer with its closing zero.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[40];
    std::snprintf(text, sizeof text, "key.%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

// Id and key are not compared, as callers come here with two messages whose Identity already
// matched. The recipients must be the same and in the same order.
bool SameMessage(const NewMessage& a, const NewMessage& b) {
    return a.account == b.account && a.body == b.body && a.fmt == b.fmt && a.report == b.report &&
           a.srcId == b.srcId && a.serviceId == b.serviceId && a.to == b.to;
}

// What a repost is found by: the id, or the key and the item's place.
std::string Identity(const NewMessage& message) {
    // The zero byte between the fields keeps account ab with id c apart from account a with id bc.
    // The leading i or k keeps an id from matching a key of the same text.
    if (message.key.empty()) return "i" + message.account + '\0' + message.id;
    return "k" + message.account + '\0' + message.key + '\0' + std::to_string(message.keyItem);
}

// An error reply that a later try may not get: memory short, a script running long, a server
// loading, failing over or moving slots, or scripts flushed (the connection loads them again).
bool Passing(const std::string& error) {
    // Matched as prefixes, since Redis puts the error's code first and free text after it. The
    // writer keeps a job whose error is listed here and drops one whose error is not, so leaving
    // out a temporary error loses outcomes.
    for (const char* prefix : {"OOM", "BUSY", "NOSCRIPT", "LOADING", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN",
                               "READONLY", "MOVED", "ASK", "NOREPLICAS", "MISCONF"})
        if (error.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

std::unique_ptr<RedisStore> RedisStore::Open(RedisSettings settings, std::string& error,
                                             std::string& warning) {
    // The checks run over a connection of their own, in an order that matters: scripts and
    // eviction policy first, then the layout of every account, and the consumer groups only once
    // all layouts are accepted. Both threads start after the last check, so a refused server sees
    // no heartbeat.
    RedisConnection connection(settings.address);
    std::string where = "redis://" + settings.address.host + ":" + std::to_string(settings.address.port) +
                        "/" + std::to_string(settings.address.db);
    if (!connection.Ready()) {
        error = where + ": " + connection.Error();
        return nullptr;
    }
    // Kept in the order of Sources(), which is the order of the Script enum: the enum value is the
    // index into this list.
    std::vector<std::string> shas;
    for (const std::string& source : scripts::Sources()) {
        RedisReply sha = connection.Run({"SCRIPT", "LOAD", source});
        if (IsError(sha.get())) {
            error = where + ": cannot load a script: " + (sha ? ReplyText(sha.get()) : connection.Error());
            return nullptr;
        }
        shas.push_back(ReplyText(sha.get()));
    }
    // A server that evicts keys when memory runs short would evict leases (two instances then
    // send on one link) and messages not yet sent: only noeviction is safe, as the volatile-*
    // policies evict exactly the keys with a time-out, the leases among them.
    RedisReply policy = connection.Run({"CONFIG", "GET", "maxmemory-policy"});
    // CONFIG GET answers with the name and its value. Managed servers often refuse CONFIG, so an
    // unreadable policy gives a warning, where a policy known to evict stops the start.
    if (policy && policy->type == REDIS_REPLY_ARRAY && policy->elements == 2) {
        std::string value = ReplyText(policy->element[1]);
        if (value != "noeviction") {
            error = where + " runs with maxmemory-policy " + value +
                    ": it would evict link leases and queued messages; set maxmemory-policy noeviction";
            return nullptr;
        }
    } else {
        warning = where +
                  ": cannot read maxmemory-policy (CONFIG GET refused); any policy but noeviction "
                  "evicts link leases and queued messages";
    }
    // The layout of the keys: an account's keys written by another layout are refused, not migrated.
    for (const RedisAccount& account : settings.accounts) {
        RedisReply schema = connection.Run({"GET", keys::Schema(account.name)});
        if (!schema || IsError(schema.get())) {
            error = where + ": " + (schema ? ReplyText(schema.get()) : connection.Error());
            return nullptr;
        }
        // The marker matches, so the account was set up by this layout and the search for older
        // keys is skipped.
        if (schema->type == REDIS_REPLY_STRING && ReplyText(schema.get()) == keys::kSchemaVersion) continue;
        if (schema->type == REDIS_REPLY_STRING) {
            error = where + ": the keys of account " + account.name + " are of layout " +
                    ReplyText(schema.get()) + ", this relay knows layout " + keys::kSchemaVersion + " only";
            return nullptr;
        }
        // No marker: a layout from before there was one (its counter of recipients is there), or none.
        RedisReply old = connection.Run({"EXISTS", keys::Account(account.name) + "seq",
                                         keys::Counts(account.name), keys::Queue(account.name)});
        if (!old || old->type != REDIS_REPLY_INTEGER) {
            error = where + ": " + (old ? ReplyText(old.get()) : connection.Error());
            return nullptr;
        }
        if (old->integer > 0) {
            error = where + ": account " + account.name +
                    " holds keys of an older relay (layout 1), which this one does not read; let the old "
                    "relay send what is queued, then delete the keys brenvik:{" +
                    account.name + "}:*";
            return nullptr;
        }
        // NX leaves a marker alone that another instance, starting at the same moment, has just
        // written.
        connection.Run({"SET", keys::Schema(account.name), keys::kSchemaVersion, "NX"});
    }
    for (const RedisAccount& account : settings.accounts) {
        // Starting the group at 0 makes it deliver entries that were in the stream before the
        // group was. MKSTREAM creates the queue of a new account. BUSYGROUP means that the group
        // is there already, the usual case on any start after the first.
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
    // The pattern also matches settings that are not needed here; they land in the map and are
    // ignored. A refused call leaves the map empty, which is told apart below from a setting with
    // the wrong value.
    for (size_t i = 0; aof && aof->type == REDIS_REPLY_ARRAY && i + 1 < aof->elements; i += 2)
        config[ReplyText(aof->element[i])] = ReplyText(aof->element[i + 1]);
    if (config.empty())
        warning +=
            (warning.empty() ? "" : "; ") + where +
            ": cannot read appendonly and appendfsync (CONFIG GET refused); without appendonly yes and "
            "appendfsync always, a crash of Redis can lose acknowledged messages";
    else if (config["appendonly"] != "yes" || config["appendfsync"] != "always")
        warning +=
            (warning.empty() ? "" : "; ") + where + " runs with appendonly " + config["appendonly"] +
            ", appendfsync " + config["appendfsync"] +
            ": a crash of Redis can lose acknowledged messages (set appendonly yes, appendfsync always)";
    return std::unique_ptr<RedisStore>(new RedisStore(std::move(settings), std::move(shas)));
}

// The pool is given settings_.address, as the parameter has been moved from by then. The threads
// start in the body, when the members they read are built.
RedisStore::RedisStore(RedisSettings settings, std::vector<std::string> shas)
    : settings_(std::move(settings)), shas_(std::move(shas)), pool_(settings_.address, scripts::Sources()) {
    writer_ = std::thread([this] { RunWriter(); });
    heartbeat_ = std::thread([this] { RunHeartbeat(); });
}

RedisStore::~RedisStore() { Close(); }

// May be called more than once, as the destructor does after an explicit call: joinable() is false
// the second time. The writer returns once its queue is written or kCloseFlush has passed, so this
// can block for some seconds.
void RedisStore::Close() {
    {
        // The flag is set under the mutex that the waiting threads check it under. Set without it,
        // the change could fall between a thread's check and its wait, and the wake-up would be
        // missed.
        std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    stopping_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (heartbeat_.joinable()) heartbeat_.join();
}

// Records the health and hands the value back. The latest call wins, whichever thread made it.
bool RedisStore::Note(bool ok) {
    healthy_.store(ok);
    return ok;
}

// The pointer leads into settings_, so it is good for as long as the store is. nullptr means that
// the account is not configured.
const RedisAccount* RedisStore::Account(const std::string& name) const {
    for (const RedisAccount& account : settings_.accounts)
        if (account.name == name) return &account;
    return nullptr;
}

Command RedisStore::Script(int script, std::vector<std::string> keys,
                           std::vector<std::string> arguments) const {
    // EVALSHA takes the sha, the number of keys, the keys and then the arguments. The scripts read
    // both lists by position, so the order in which a caller builds them is part of its contract
    // with the script.
    Command command = {"EVALSHA", shas_[static_cast<size_t>(script)], std::to_string(keys.size())};
    for (std::string& key : keys) command.push_back(std::move(key));
    for (std::string& argument : arguments) command.push_back(std::move(argument));
    return command;
}

// Works in stages: duplicates within the post are folded, the rest is grouped into one script per
// account, the scripts run with retries, and their replies are turned into outcomes in the order
// of the messages. A post that spans accounts ends with a release or a withdrawal through
// SettleHeld.
StoreStatus RedisStore::Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) {
    out.assign(messages.size(), {});
    // Posted twice in this post: the first is the one, and with other content the post is refused.
    std::vector<size_t> first(messages.size());
    {
        std::unordered_map<std::string, size_t> seen;
        bool conflict = false;
        // emplace keeps the first index stored for an identity. Messages A, B, A give first = 0,
        // 1, 0; the third is compared with the first, and only the first two are sent to Redis.
        for (size_t i = 0; i < messages.size(); ++i) {
            first[i] = seen.emplace(Identity(messages[i]), i).first->second;
            if (first[i] != i && !SameMessage(messages[first[i]], messages[i]))
                out[i].conflict = messages[i].key.empty() ? "id" : "Idempotency-Key", conflict = true;
        }
        // Nothing has reached Redis yet, so there is nothing to undo.
        if (conflict) return StoreStatus::Conflict;
    }
    // One script per account in the batch, all in one pipeline.
    std::map<std::string, std::vector<size_t>> byAccount;
    for (size_t i = 0; i < messages.size(); ++i)
        if (first[i] == i) byAccount[messages[i].account].push_back(i);
    // A post is stored whole or not at all. Accounts may sit on different shards, which no one
    // script spans: with more than one, each account's part is held out of its queue until every
    // part is stored, then released; when a part fails, the others are withdrawn.
    const bool hold = byAccount.size() > 1;
    const std::string now = std::to_string(WallNowMs());
    // Names this post, for example 1700000000000-12345-7. It must stay the same over the retries
    // below, as the script knows by it what an earlier try stored. The counter sets apart posts of
    // one process in the same millisecond.
    const std::string call = now + "-" + std::to_string(std::random_device{}()) + "-" +
                             std::to_string(callCounter_.fetch_add(1, std::memory_order_relaxed));
    std::vector<std::string> accounts;
    for (const auto& [account, indexes] : byAccount) accounts.push_back(account);
    // The id each message is stored under: its own, or for a keyed one the id its key names.
    std::vector<std::string> ids(messages.size());
    // These change during the retries: when a key turns out to name another message, that
    // message's id takes the place here.
    for (size_t i = 0; i < messages.size(); ++i) ids[i] = messages[i].id;
    // Makes the whole command for one account from the present ids, so that it can be made again
    // after an id changes. The indexes in byAccount fix the order of the messages, and the replies
    // are read back in that same order.
    auto build = [&](const std::string& account) {
        const std::vector<size_t>& indexes = byAccount[account];
        // Four fixed keys come first, then one key for a plain message and three for a keyed one:
        // the message, its key record, and the message under a spare id. The script is told by the
        // 0 or 1 in the arguments which of the two to expect.
        std::vector<std::string> scriptKeys = {keys::Queue(account), keys::Counts(account),
                                               keys::Held(account, call), keys::HeldPosts(account)};
        // Five fixed arguments, then nine per message followed by its recipients. The ninth is the
        // number of recipients, without which the script could not tell where the next message
        // starts.
        std::vector<std::string> arguments = {now, call, hold ? "1" : "0", std::to_string(indexes.size()),
                                              std::to_string(settings_.idempotencyTtl.count())};
        for (size_t i : indexes) {
            const NewMessage& message = messages[i];
            const bool keyed = !message.key.empty();
            // A keyed message carries a spare id in case its usual one is taken. The key built
            // from it has to be named up front, because a script's keys are declared before it
            // runs.
            std::string fresh = keyed ? FreshId() : "";
            scriptKeys.push_back(keys::Message(account, ids[i]));
            if (keyed) {
                scriptKeys.push_back(keys::Keyed(account, message.key, message.keyItem));
                scriptKeys.push_back(keys::Message(account, fresh));
            }
            arguments.insert(arguments.end(),
                             {ids[i], keyed ? "1" : "0", fresh, message.body, std::to_string(message.fmt),
                              message.report ? "1" : "0", message.srcId, message.serviceId,
                              std::to_string(message.to.size())});
            arguments.insert(arguments.end(), message.to.begin(), message.to.end());
        }
        return Script(scripts::kEnqueue, std::move(scriptKeys), std::move(arguments));
    };
    std::vector<Command> commands;
    for (const std::string& account : accounts) commands.push_back(build(account));
    // A script checks before it writes, so one that failed wrote nothing and is run again; after
    // a lost reply too, as call makes what it had stored count as this post's. One whose key
    // named another id is run again with that id's key.
    auto done = [](const RedisReply& reply) {
        // A null or error reply is not done, and nor is the answer of a single triple starting
        // with -2, by which the script asks to be run again with another id. Anything else is the
        // list of results, one per message.
        if (!reply || reply->type != REDIS_REPLY_ARRAY) return false;
        return !(reply->elements == 1 && reply->element[0]->type == REDIS_REPLY_ARRAY &&
                 reply->element[0]->elements == 3 && reply->element[0]->element[0]->integer == -2);
    };
    std::vector<RedisReply> replies(commands.size());
    std::string failure;
    // Four tries, with waits of 100, 200 and 400 ms before the later ones. Accounts that are done
    // are left out of the next batch, so a try repeats only what is still open.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<size_t> undone;
        std::vector<Command> batch;
        for (size_t c = 0; c < commands.size(); ++c)
            if (!done(replies[c])) undone.push_back(c), batch.push_back(commands[c]);
        if (undone.empty()) break;
        bool redo = false;
        // An open command with an array as its reply got the -2 answer: the server works and the
        // command has been rebuilt, so there is no reason to wait.
        for (size_t c : undone) redo = redo || (replies[c] && replies[c]->type == REDIS_REPLY_ARRAY);
        if (attempt > 0 && !redo) std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
        std::vector<RedisReply> got;
        {
            // The lease on the connection ends with this block, so it is back in the pool before a
            // later try sleeps.
            RedisPool::Lease connection = pool_.Take();
            got = connection->Pipeline(batch);
            if (got.size() != batch.size()) failure = connection->Error();
        }
        for (size_t k = 0; k < got.size(); ++k) {
            // got is in the order of the batch, which skips finished commands; undone leads back
            // to the command's own place.
            size_t c = undone[k];
            if (got[k]->type != REDIS_REPLY_ARRAY) failure = ReplyText(got[k].get());
            replies[c] = std::move(got[k]);
            if (replies[c]->type == REDIS_REPLY_ARRAY && !done(replies[c])) {
                const redisReply* redo = replies[c]->element[0];
                // The script counts messages from 1. A reply of -2, m9, 2 means that the second
                // message of this account is stored as m9, so its id is replaced and the command
                // is made anew with the key of m9.
                size_t m = static_cast<size_t>(redo->element[2]->integer) - 1;
                ids[byAccount[accounts[c]][m]] = ReplyText(redo->element[1]);
                commands[c] = build(accounts[c]);
            }
        }
    }
    // The ids this post has stored, per account in the order of accounts. SettleHeld works from
    // these, so messages that existed before the post are not withdrawn with it.
    std::vector<std::vector<std::string>> created(commands.size());
    bool whole = true, conflict = false;
    for (size_t c = 0; c < commands.size(); ++c) {
        const std::vector<size_t>& indexes = byAccount[accounts[c]];
        const redisReply* reply = replies[c].get();
        // Still open after the last try, or a reply of the wrong length: the post as a whole has
        // failed, but the loop goes on, as the other accounts' created ids are needed for the
        // withdrawal.
        if (!done(replies[c]) || reply->elements != indexes.size()) {
            whole = false;
            continue;
        }
        for (size_t k = 0; k < indexes.size(); ++k) {
            const redisReply* one = reply->element[k];
            const NewMessage& message = messages[indexes[k]];
            EnqueueOutcome& outcome = out[indexes[k]];
            // -1 is a conflict with a stored message, 1 a message created now, and any other value
            // one that was there before.
            int64_t status = one->element[0]->integer;
            if (status == -1) {
                outcome.conflict = message.key.empty() ? "id" : "Idempotency-Key";
                conflict = true;
                continue;
            }
            outcome.id = Text(one, 1);
            outcome.created = status == 1;
            if (outcome.created) {
                created[c].push_back(outcome.id);
                continue;
            }
            // For a message that already existed the caller gets its present state: element 2 says
            // whether a report was asked for, and the recipients' states follow from element 3.
            std::vector<State> states;
            for (size_t s = 3; s < one->elements; ++s)
                states.push_back(static_cast<State>(one->element[s]->integer));
            outcome.state = CombinedState(states, one->element[2]->integer == 1);
        }
    }
    if (!whole) Logf(LogLevel::Error, "store: enqueue failed: %s", failure.c_str());
    // A refused account's script wrote nothing; the others' parts of the post are withdrawn.
    if (hold) SettleHeld(accounts, created, call, whole && !conflict);
    // A conflict does not count against the health: it is a proper answer from a working server.
    Note(whole);
    if (!whole) return StoreStatus::Failed;
    if (conflict) return StoreStatus::Conflict;
    // A repeat within the post gets the outcome of the first, but does not claim to have created
    // anything.
    for (size_t i = 0; i < messages.size(); ++i)
        if (first[i] != i) out[i] = out[first[i]], out[i].created = false;
    return StoreStatus::Ok;
}

// Ends the hold on a post that spans accounts, with one script for each account where something
// was created. Releasing puts the held recipients into the queue; otherwise the messages are
// withdrawn.
void RedisStore::SettleHeld(const std::vector<std::string>& accounts,
                            const std::vector<std::vector<std::string>>& created, const std::string& call,
                            bool release) {
    std::vector<Command> commands;
    for (size_t c = 0; c < accounts.size(); ++c) {
        if (created[c].empty()) continue;
        const std::string& account = accounts[c];
        // The two scripts differ in their first key: a release writes to the queue, a withdrawal
        // corrects the counts. The held list of this call and the index of held posts follow in
        // both.
        std::vector<std::string> scriptKeys = {release ? keys::Queue(account) : keys::Counts(account),
                                               keys::Held(account, call), keys::HeldPosts(account)};
        std::vector<std::string> arguments = {call};
        // Its key under an Idempotency-Key, if it had one, is found by the id it names.
        if (!release)
            for (const std::string& id : created[c])
                scriptKeys.insert(scriptKeys.end(), {keys::Message(account, id), keys::Message(account, id)});
        commands.push_back(Script(release ? scripts::kRelease : scripts::kWithdraw, std::move(scriptKeys),
                                  std::move(arguments)));
    }
    if (commands.empty()) return;
    std::vector<RedisReply> replies = Read(commands);
    bool done = replies.size() == commands.size();
    // A release counts as done on any integer. A withdrawal must answer 0; another number is
    // treated like a failure and warned about.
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

// First does the account's housekeeping when that is due, then claims under the lease named by the
// token, records what it got in claims_ and hands it out. Entries taken over from a lost lease may
// end as unknown instead of being handed out. Ok with an empty out means that nothing was waiting.
ClaimStatus RedisStore::ClaimFor(const std::string& account, int lease, const std::string& token, int max,
                                 std::vector<Submission>& out) {
    out.clear();
    const RedisAccount* settings = Account(account);
    if (settings == nullptr) return ClaimStatus::Failed;
    // Both timers are kept per account and start at 0, so the first claim does the take-over and
    // the maintenance at once.
    int64_t now = WallNowMs();
    int64_t idle = 0;
    bool maintain = false, held = false;
    {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        int64_t& next = nextTakeOverMs_[account];
        if (now >= next) {
            idle = settings_.claimAfter.count();
            // A take-over is tried every quarter of claimAfter, at least 100 ms apart: with 60 s
            // that is every 15 s. In the claims between, idle stays 0. The time is moved on under
            // the lock, so of several links claiming together one does the round.
            next = now + std::max<int64_t>(idle / 4, 100);
            held = true;
        }
        int64_t& nextMaintain = nextMaintainMs_[account];
        if (now >= nextMaintain) maintain = true, nextMaintain = now + 200;
    }
    // Done before the claim, so that what it puts into the queue can be claimed in the same call,
    // and outside the lock, as it waits for Redis.
    if (maintain || held) Maintain(account, held);
    // The keys of all the account's leases are named, not just this link's, in the order of their
    // index.
    std::vector<std::string> claimKeys = {keys::Queue(account), keys::Counts(account)};
    for (int i = 0; i < settings->maxLinks; ++i) claimKeys.push_back(keys::Lease(account, i));
    Command command =
        Script(scripts::kClaim, claimKeys,
               {keys::kGroup, token, std::to_string(lease), std::to_string(max), std::to_string(idle)});
    RedisReply reply;
    // Without a reply the script may still have run. That has to be asked of the same connection
    // while it is held, as the next user would change the answer.
    bool maybeRan = false;
    {
        RedisPool::Lease connection = pool_.Take();
        reply = connection->Run(command);
        maybeRan = !reply && connection->MaybeRan();
    }
    // The word is looked for anywhere in the text, since Redis may put its own code in front of a
    // script's error. It is kept apart from other failures, as the caller must stop using the
    // link's lease, and it leaves the health untouched.
    if (reply && reply->type == REDIS_REPLY_ERROR &&
        ReplyText(reply.get()).find("LEASE") != std::string::npos)
        return ClaimStatus::LeaseLost;
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
        if (reply) Logf(LogLevel::Error, "store: claim failed: %s", ReplyText(reply.get()).c_str());
        Note(false);
        // Unknown means that entries may have been claimed whose ids never arrived here. They are
        // missing from claims_, which is what RecoverUnseen goes by.
        return maybeRan ? ClaimStatus::Unknown : ClaimStatus::Failed;
    }
    // Gathered now and settled after the lock is released: Outcome calls Entry, which takes
    // claimsMutex_ itself, and a std::mutex must not be locked twice by one thread.
    std::vector<Submission> unknown;
    {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        auto& claims = claims_[account];
        // List 0 holds entries taken over from other leases, list 1 those that are new.
        for (size_t list = 0; list < 2; ++list) {
            const redisReply* entries = reply->element[list];
            for (size_t i = 0; entries->type == REDIS_REPLY_ARRAY && i < entries->elements; ++i) {
                const redisReply* entry = entries->element[i];
                std::string entryId = Text(entry, 0);
                std::map<std::string, std::string> fields = Fields(entry);
                Submission submission;
                submission.recipientId = RecipientOf(entryId);
                submission.messageId = fields["i"];
                submission.account = account;
                submission.to = fields["t"];
                submission.body = fields["b"];
                submission.fmt = static_cast<int>(Number(fields["f"]));
                submission.report = fields["r"] == "1";
                submission.srcId = fields["s"];
                submission.serviceId = fields["v"];
                // Recorded before the submission is handed out, because its outcome finds the
                // stream entry and the token here. A missing n reads as 0 and so counts as single,
                // like 1.
                claims[submission.recipientId] = {entryId, token, static_cast<int>(Number(fields["x"])),
                                                  Number(fields["n"]) <= 1};
                // Taken over from a lease that is gone: it may have been written, so it is sent
                // again only when the account says so; else it is unknown.
                if (list == 0 && !settings->resendUnknown)
                    unknown.push_back(std::move(submission));
                else
                    out.push_back(std::move(submission));
            }
        }
    }
    // These were recorded in claims_ like the others, so Outcome finds their entries and the
    // writer settles and erases them in the usual way.
    for (const Submission& submission : unknown) Outcome(submission, State::Unknown, 0, {});
    Note(true);
    return ClaimStatus::Ok;
}

// Moves delayed recipients that are due back to the queue, and with held set also releases posts
// held for longer than kHoldMs. The sets are read first, as the scripts need the message keys
// named in advance.
void RedisStore::Maintain(const std::string& account, bool held) {
    int64_t now = WallNowMs();
    // The score is the due time, so everything up to now is due. At most 500 are taken in one
    // round; the rest stay in the set for the next, 200 ms later at the earliest.
    std::vector<Command> reads = {
        {"ZRANGEBYSCORE", keys::Delayed(account), "-inf", std::to_string(now), "LIMIT", "0", "500"}};
    if (held)
        reads.push_back({"ZRANGEBYSCORE", keys::HeldPosts(account), "-inf", std::to_string(now - kHoldMs),
                         "LIMIT", "0", "20"});
    std::vector<RedisReply> replies = Read(reads);
    // Gives up without harm: nothing was changed, and a later claim comes here again.
    if (replies.size() != reads.size()) return;
    std::vector<Command> writes;
    const redisReply* due = replies[0].get();
    if (due->type == REDIS_REPLY_ARRAY && due->elements > 0) {
        std::vector<std::string> scriptKeys = {keys::Queue(account), keys::Delayed(account)};
        std::vector<std::string> arguments = {std::to_string(now)};
        for (size_t i = 0; i < due->elements; ++i) {
            // "ID RECIPIENT FIELDS"
            std::string member = ReplyText(due->element[i]);
            // Cut at the first two spaces: m7 2 REST gives message m7 and recipient 2, while any
            // spaces in the rest stay as they are. The script also gets the whole member, the
            // exact text under which the set holds it.
            size_t space = member.find(' '), second = member.find(' ', space + 1);
            if (space == std::string::npos || second == std::string::npos) continue;
            scriptKeys.push_back(keys::Message(account, member.substr(0, space)));
            arguments.push_back(member);
            arguments.push_back(member.substr(space + 1, second - space - 1));
        }
        writes.push_back(Script(scripts::kDue, std::move(scriptKeys), std::move(arguments)));
    }
    // Posts spanning accounts whose release never came: their recipients go out now.
    if (held && replies[1]->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < replies[1]->elements; ++i) {
            std::string call = ReplyText(replies[1]->element[i]);
            // The same script and keys as the release in SettleHeld, so a late release by a claim
            // and the post's own do the same thing.
            std::vector<std::string> scriptKeys = {keys::Queue(account), keys::Held(account, call),
                                                   keys::HeldPosts(account)};
            std::vector<std::string> arguments = {call};
            writes.push_back(Script(scripts::kRelease, std::move(scriptKeys), std::move(arguments)));
        }
    }
    // The replies are not looked at: what was not moved is still in its set and is found again by
    // a later round.
    if (!writes.empty()) Read(writes);
}

// For a claim whose reply was lost. ClaimFor records nothing in that case, so what the claim took
// is held under the token in Redis but absent from claims_.
StoreStatus RedisStore::RecoverUnseen(const std::string& account, const std::string& token) {
    std::vector<std::string> arguments = {keys::kGroup, token, std::to_string(WallNowMs())};
    {
        // Lists the entries this instance does know under the token, so that the script can leave
        // them alone: they are being sent or wait for their outcome. Claims under other tokens of
        // the account are passed over.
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
    // Returns a copy, as the writer may erase the record as soon as the lock is gone. For a claim
    // that is not known the entry is 0-0 with an empty token, so a settle can still be built and
    // the message's state written by its id.
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto& claims = claims_[submission.account];
    auto found = claims.find(submission.recipientId);
    return found == claims.end() ? Claimed{"0-0", "", 0, true} : found->second;
}

int64_t RedisStore::SettledTtl() const {
    // The longer of the two, so a message is still there while its Idempotency-Key can name it: a
    // retention of 1 hour with keys kept for 24 hours gives 24 hours.
    return std::max(settings_.retention.count(), settings_.idempotencyTtl.count());
}

// Settles the claim with the state Queued and the time at which it is due again. The event text is
// empty and there are no parts, unlike in Outcome. As it goes through the writer, it keeps its
// place among the other outcomes.
void RedisStore::Requeue(const Submission& submission, int64_t dueMs, int error) {
    Settle settle{Entry(submission), submission.messageId, State::Queued, error, dueMs, false, "", {}};
    Queue({{}, submission.account, submission.recipientId, {}, std::move(settle)});
}

// Puts together the event that readers will see and the settle that changes the stored state, in
// one job, so that one script writes both. It returns before anything is written; the claim stays
// in claims_ until the writer is through with it.
void RedisStore::Outcome(const Submission& submission, State state, int error,
                         const std::vector<PartResult>& parts) {
    const std::string& account = submission.account;
    const RedisAccount* settings = Account(account);
    // Taken now and not when the job is written, so a spell without Redis does not shift the time
    // in the event.
    int64_t now = WallNowMs();
    json event = {{"type", "outcome"},   {"account", account},        {"message_id", submission.messageId},
                  {"to", submission.to}, {"state", StateName(state)}, {"at_ms", now}};
    if (error != 0) event["result"] = error, event["meaning"] = ResultMeaning(error);
    event["parts"] = PartsJson(parts);
    // The claim is looked up here, on the sender's thread, so the job carries all it needs. An
    // account that is not configured gets a report wait of 72 hours. Reports are awaited only for
    // a recipient that was accepted and whose message asked for one.
    Settle settle{Entry(submission),
                  submission.messageId,
                  state,
                  error,
                  settings ? settings->reportWaitMs : 72 * 3600 * 1000LL,
                  state == State::Accepted && submission.report,
                  JsonText(event),
                  parts};
    Queue({{}, account, submission.recipientId, {}, std::move(settle)});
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
    // A recipient of -1 says that there is no claim to erase. The time of arrival is noted now,
    // and the writer calls stored once the report is in Redis, which is when the gateway may be
    // answered.
    Queue({{}, account, -1, std::move(stored), std::nullopt, Report{std::move(report), WallNowMs()}});
}

// Unlike a report, the whole command can be built here, since it depends on nothing that an
// earlier job may still write.
void RedisStore::RecordMo(IncomingMessage message, std::function<void()> stored) {
    json event = MoEvent(message, WallNowMs());
    std::vector<std::string> scriptKeys = {keys::Events(message.account)};
    // The key that recognises a repeated delivery is named only when the message has something to
    // know it by. Without it the script gets one key and cannot tell a repeat.
    if (!message.deliveries.empty())
        scriptKeys.push_back(keys::Seen(message.account, "mo:" + message.deliveries));
    Queue({Script(scripts::kMo, std::move(scriptKeys),
                  {JsonText(event), std::to_string(settings_.eventsKept), std::to_string(SeenMs())}),
           message.account, -1, std::move(stored)});
}

// Returns the number the script reports, 0 when nothing had waited long enough, or -1 on failure.
// It reads the members first and then names their message keys to the script, so a member may have
// been settled in between.
int64_t RedisStore::ExpireReports(const std::string& account, int64_t acceptedBeforeMs) {
    // The round bracket makes the bound exclusive: a recipient accepted exactly at
    // acceptedBeforeMs is left for later.
    std::vector<RedisReply> waiting =
        Read({{"ZRANGEBYSCORE", keys::Awaiting(account), "-inf", "(" + std::to_string(acceptedBeforeMs),
               "LIMIT", "0", std::to_string(kExpireBatch)}});
    if (waiting.empty() || waiting[0]->type != REDIS_REPLY_ARRAY) {
        Note(false);
        return -1;
    }
    if (waiting[0]->elements == 0) return 0;
    std::vector<std::string> scriptKeys = {keys::Counts(account), keys::Events(account),
                                           keys::Awaiting(account)};
    std::vector<std::string> arguments = {std::to_string(WallNowMs()), account,
                                          std::to_string(settings_.eventsKept), std::to_string(SettledTtl())};
    for (size_t i = 0; i < waiting[0]->elements; ++i) {
        // "ID RECIPIENT"
        std::string member = ReplyText(waiting[0]->element[i]);
        size_t space = member.find(' ');
        if (space == std::string::npos) continue;
        scriptKeys.push_back(keys::Message(account, member.substr(0, space)));
        arguments.push_back(member);
        arguments.push_back(member.substr(space + 1));
    }
    RedisPool::Lease connection = pool_.Take();
    RedisReply reply = connection->Run(Script(scripts::kExpire, std::move(scriptKeys), std::move(arguments)));
    if (!reply || reply->type != REDIS_REPLY_INTEGER) {
        Note(false);
        return -1;
    }
    return reply->integer;
}

// The one way into the writer. Jobs are appended under the lock and taken from the front, which
// keeps them in the order of the calls. Waking after the unlock spares the writer a wait for the
// mutex.
void RedisStore::Queue(Job job) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

Command RedisStore::SettleCommand(const std::string& account,
                                  const std::vector<const Settle*>& settles) const {
    // The order of the keys is fixed: five of the account, one lease for each different token,
    // then for each settle its message and the Msg_Id keys it needs.
    std::vector<std::string> scriptKeys = {keys::Queue(account), keys::Counts(account), keys::Events(account),
                                           keys::Awaiting(account), keys::Delayed(account)};
    std::vector<std::string> tokens;
    // The place of each settle's token among the different ones, counted from 1 as Lua does.
    // Tokens A, B, A give slots 1, 2, 1 and two lease keys, so a lease shared by many settles is
    // named once.
    std::vector<size_t> slot;
    for (const Settle* settle : settles) {
        auto found = std::find(tokens.begin(), tokens.end(), settle->claimed.token);
        slot.push_back(static_cast<size_t>(found - tokens.begin()) + 1);
        if (found == tokens.end()) tokens.push_back(settle->claimed.token);
    }
    // The token "INDEX|INSTANCE|N" names its lease.
    for (const std::string& token : tokens)
        scriptKeys.push_back(
            keys::Lease(account, static_cast<int>(Number(token.substr(0, token.find('|'))))));
    // Five fixed arguments, then the tokens, then twelve fields for each settle followed by its
    // parts. The counts of tokens, settles and parts let the script walk the list; a field added
    // here must be added there in the same place.
    std::vector<std::string> arguments = {keys::kGroup, std::to_string(WallNowMs()),
                                          std::to_string(tokens.size()), std::to_string(settings_.eventsKept),
                                          std::to_string(settles.size())};
    arguments.insert(arguments.end(), tokens.begin(), tokens.end());
    const std::string ttl = std::to_string(SettledTtl());
    for (size_t i = 0; i < settles.size(); ++i) {
        const Settle& settle = *settles[i];
        scriptKeys.push_back(keys::Message(account, settle.id));
        // Msg_Id keys are named only where a report is awaited, and not for a part without an id.
        // The script sees the same flag and the same ids in the arguments, so it can tell how many
        // keys belong to each settle. With parts a, empty and c, two keys follow the message's.
        if (settle.awaitsReport)
            for (const PartResult& part : settle.parts)
                if (!part.msgId.empty()) scriptKeys.push_back(keys::MsgId(account, part.msgId));
        arguments.insert(
            arguments.end(),
            {std::to_string(slot[i]), settle.claimed.entry, settle.id, std::to_string(settle.claimed.index),
             settle.claimed.single ? "1" : "0", std::to_string(static_cast<int>(settle.state)),
             std::to_string(settle.error), ttl, std::to_string(settle.wait), settle.awaitsReport ? "1" : "0",
             settle.event, std::to_string(settle.parts.size())});
        // The parts go into the arguments in full, also those for which no key was named, as their
        // results are stored with the recipient.
        for (const PartResult& part : settle.parts)
            arguments.insert(arguments.end(), {part.msgId, std::to_string(part.error)});
    }
    return Script(scripts::kSettle, std::move(scriptKeys), std::move(arguments));
}

Command RedisStore::ReportCommand(const std::string& account, const Report& job,
                                  const std::string& ref) const {
    // ref is what the writer just read from the Msg_Id key, or empty when there was none. Having
    // been read before the script runs, it can be out of date; the script gets both ref and that
    // key to compare them.
    const StatusReport& report = job.report;
    // The seen key is made of the Msg_Id, the status and the done time, so the same report sent
    // twice meets the same key, while a later report with another status for the same part does
    // not.
    std::vector<std::string> scriptKeys = {
        keys::Counts(account), keys::Events(account), keys::Awaiting(account),
        keys::Seen(account, "report:" + report.msgId + ":" + report.stat + ":" + report.doneTime),
        keys::MsgId(account, report.msgId)};
    // "ID RECIPIENT PART": the message's key.
    if (!ref.empty()) scriptKeys.push_back(keys::Message(account, ref.substr(0, ref.find(' '))));
    // The reply -1 has a meaning of its own for the writer: it keeps the job and reads the
    // reference again in the next round.
    return Script(scripts::kReport, std::move(scriptKeys),
                  {ref, report.msgId, report.stat, report.submitTime, report.doneTime,
                   std::to_string(job.atMs), account, std::to_string(settings_.eventsKept),
                   std::to_string(SettledTtl()), std::to_string(SeenMs())});
}

int64_t RedisStore::SeenMs() const {
    // The retention, held between 1 second and 24 hours: 1 hour stays 1 hour, 7 days become 24
    // hours, and 0 becomes 1 second.
    return std::min<int64_t>(kSeenMs, std::max<int64_t>(settings_.retention.count(), 1000));
}

void RedisStore::RunWriter() {
    // One thread with one connection writes all outcomes, reports and cursors, which is what keeps
    // them in order. A round fills the batch, turns it into commands, sends them in one pipeline
    // and sorts the jobs by their replies. Jobs to be tried again stay in the batch, ahead of
    // newer ones.
    RedisConnection connection(settings_.address, &scripts::Sources());
    std::deque<Job> batch;
    // The largest time stands for not closing: the time since then is negative, so the comparisons
    // with kCloseFlush are false until the close is noticed.
    auto closingSince = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds backOff{0};
    auto away = [&] {
        // Redis is away: the outcomes wait, in order, and go when it is back.
        Note(false);
        // Returning false ends the thread. The limit counts from when the writer noticed the
        // close, not from when Redis went away, so while the relay runs it waits without limit.
        if (std::chrono::steady_clock::now() - closingSince > kCloseFlush) {
            Logf(LogLevel::Error, "store: %zu outcomes not written at stop (%s); they end unknown",
                 batch.size() + jobs_.size(), connection.Error().c_str());
            return false;
        }
        // A short pause before the next try. A new job or Close may cut it short, which does no
        // harm, as the caller then simply tries again.
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait_for(hold, std::chrono::milliseconds(50));
        return true;
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (batch.empty()) {
                // It waits here only with an empty batch; with jobs left over it must go straight
                // on to try them again.
                wake_.wait(hold, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // closing, and everything written
            }
            // Reports go in batches of their own, after what came before them: a report's part
            // is found by the Msg_Id key its outcome wrote.
            while (batch.size() < kWriterBatch && !jobs_.empty() &&
                   (batch.empty() || jobs_.front().report.has_value() == batch.front().report.has_value())) {
                // All jobs of a batch are reports, or none is. With outcome, outcome, report,
                // outcome in the queue the first batch takes two, the next one the report, and the
                // third the last outcome. Left-over jobs decide the kind for the round in which
                // they are tried again.
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            // Set once, in the first round that sees the flag, so repeated failures do not push
            // the limit further away.
            if (closing_ && closingSince == std::chrono::steady_clock::time_point::max())
                closingSince = std::chrono::steady_clock::now();
        }
        std::vector<Command> commands;
        std::vector<std::vector<size_t>> carried;  // per command, the jobs it writes
        // The first job speaks for the batch, as the batch holds one kind.
        if (batch.front().report) {
            // The references are read in a pipeline of their own, because each report's script
            // must be given the key of the message that its reference names.
            std::vector<Command> reads;
            for (const Job& job : batch)
                reads.push_back({"GET", keys::MsgId(job.account, job.report->report.msgId)});
            std::vector<RedisReply> refs = connection.Pipeline(reads);
            // The connection failed. The batch is untouched and the round starts over.
            if (refs.size() != reads.size()) {
                if (!away()) return;
                continue;
            }
            for (size_t i = 0; i < batch.size(); ++i) {
                // No command carries this job, so its verdict stays at kAgain and it is kept.
                if (IsError(refs[i].get())) continue;  // read again next round
                // A missing key is passed on as an empty reference and not dropped here; what
                // becomes of such a report is up to the script.
                commands.push_back(
                    ReportCommand(batch[i].account, *batch[i].report,
                                  refs[i]->type == REDIS_REPLY_STRING ? ReplyText(refs[i].get()) : ""));
                carried.push_back({i});
            }
        } else {
            // One settle script per account for all its outcomes, where the first of them stood.
            std::map<std::string, size_t> settleAt;
            for (size_t i = 0; i < batch.size(); ++i) {
                // Incoming messages and webhook cursors bring their command with them. It is
                // copied and not moved, as the job may have to be sent again.
                if (!batch[i].settle) {
                    commands.push_back(batch[i].command);
                    carried.push_back({i});
                    continue;
                }
                // The first outcome of an account reserves a place with an empty command, and
                // later ones join it. For outcomes A1, B1, A2 the commands are A with jobs 0 and
                // 2, then B with job 1.
                auto [at, added] = settleAt.emplace(batch[i].account, commands.size());
                if (added) commands.emplace_back(), carried.emplace_back();
                carried[at->second].push_back(i);
            }
            // Filled in now that all outcomes of the account are known. carried holds their order,
            // which is also the order of the results in the script's reply.
            for (const auto& [account, at] : settleAt) {
                std::vector<const Settle*> settles;
                for (size_t i : carried[at]) settles.push_back(&*batch[i].settle);
                commands[at] = SettleCommand(account, settles);
            }
        }
        std::vector<RedisReply> replies = connection.Pipeline(commands);
        // Without all the replies it is not known which commands ran, so the whole batch is kept
        // and sent again.
        if (replies.size() != commands.size()) {
            if (!away()) return;
            continue;
        }
        // An error reply wrote nothing (the scripts check before their first write): one that
        // passes (OOM, BUSY, a failover) keeps its jobs, in order, for the next round after a
        // back-off; one that will not pass is told and dropped.
        enum Verdict { kAgain, kWritten, kDropped };
        // Starts at kAgain, so a job that no command carried, or whose reply was a passing error,
        // is kept without further code.
        std::vector<Verdict> verdicts(batch.size(), kAgain);
        std::string lastError;
        for (size_t c = 0; c < replies.size(); ++c) {
            const redisReply* reply = replies[c].get();
            // An error concerns the whole command, so for a settle script it decides over all the
            // outcomes of that account in the batch, while the other accounts' go on.
            if (IsError(reply)) {
                std::string text = ReplyText(reply);
                lastError = text;
                if (Passing(text)) continue;
                Logf(LogLevel::Error, "store: a write failed: %s", text.c_str());
                for (size_t i : carried[c]) verdicts[i] = kDropped;
                continue;
            }
            for (size_t k = 0; k < carried[c].size(); ++k) {
                size_t i = carried[c][k];
                const Job& job = batch[i];
                verdicts[i] = kWritten;
                // The script did not accept the reference it was given. The job goes round again,
                // which reads the key anew.
                if (job.report && reply->type == REDIS_REPLY_INTEGER && reply->integer == -1)
                    verdicts[i] = kAgain;
                if (!job.settle || reply->type != REDIS_REPLY_ARRAY || k >= reply->elements) continue;
                // After the outcomes, what could not be counted or told (a key of another type).
                if (k == 0 && reply->elements > carried[c].size())
                    Logf(LogLevel::Error, "store: %s: outcomes stored, but not counted or told: %s",
                         job.account.c_str(), ReplyText(reply->element[reply->elements - 1]).c_str());
                // One integer per settle, in the order of carried. 2 is the one singled out here,
                // for a message whose key no longer exists; the job still counts as written.
                long long result = reply->element[k]->integer;
                if (result == 2)
                    Logf(LogLevel::Warning,
                         "store: %s: the key of message %s is gone (deleted, or the server lost it); its "
                         "outcome is counted and told, not kept",
                         job.account.c_str(), job.settle->id.c_str());
            }
        }
        std::deque<Job> again;
        // Two lists, as a dropped job is finished too: its claim is erased so that nobody waits
        // for it, but its stored callback is not called. Both hold pointers into batch and must be
        // used before the jobs are moved out of it below.
        std::vector<const Job*> settled, written;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (verdicts[i] == kAgain) continue;
            settled.push_back(&batch[i]);
            if (verdicts[i] == kWritten) written.push_back(&batch[i]);
        }
        {
            // From here on Unsettled and WaitSettled no longer see these claims. Jobs with a
            // recipient of -1 hold none.
            std::lock_guard<std::mutex> hold(claimsMutex_);
            for (const Job* job : settled)
                if (job->recipient >= 0) claims_[job->account].erase(job->recipient);
        }
        if (!settled.empty()) claimsSettled_.notify_all();
        // Durable now: what came from the gateway may be answered. One dropped is not, so the
        // gateway sends it again.
        for (const Job* job : written)
            if (job->stored) Guarded("store: a delivery's answer", [&] { job->stored(); });
        // Goes through the batch from the front, so the jobs kept stay in their order and are
        // ahead of what is still in jobs_.
        for (size_t i = 0; i < batch.size(); ++i)
            if (verdicts[i] == kAgain) again.push_back(std::move(batch[i]));
        batch = std::move(again);
        // Jobs held back mean that Redis refuses writes, and the store counts as unhealthy until a
        // round ends with none left.
        Note(batch.empty());
        if (batch.empty()) {
            backOff = std::chrono::milliseconds(0);
            continue;
        }
        // Doubling from 0 gives 0, which the lower bound lifts to 20 ms; then come 40, 80 and so
        // on up to 2 seconds. A round that leaves nothing behind sets it back to 0.
        backOff = std::clamp(backOff * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(2000));
        // Redis answers but keeps refusing. This is the same limit at the stop as in away, which
        // covers the case of no answer at all.
        if (std::chrono::steady_clock::now() - closingSince > kCloseFlush) {
            Logf(LogLevel::Error, "store: %zu outcomes refused at stop (%s); they end unknown", batch.size(),
                 lastError.c_str());
            return;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        // Waits on stopping_ and not on wake_, so new jobs do not cut the back-off short, while
        // Close does.
        stopping_.wait_for(hold, backOff);
    }
}

// Counts what was claimed and not yet written as settled: submissions still being sent as well as
// outcomes waiting in the writer's queue.
int RedisStore::Unsettled(const std::string& account) {
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto found = claims_.find(account);
    return found == claims_.end() ? 0 : static_cast<int>(found->second.size());
}

bool RedisStore::WaitSettled(const std::string& account, const std::string& token,
                             std::chrono::steady_clock::time_point until) {
    // True once no claim under the token is left, false when the time is up first. The writer
    // signals after it erases claims, and the condition is checked again each time, as the claims
    // erased may belong to another token. Claims of the account's other links do not hold this up.
    std::unique_lock<std::mutex> hold(claimsMutex_);
    return claimsSettled_.wait_until(hold, until, [&] {
        auto found = claims_.find(account);
        if (found == claims_.end()) return true;
        for (const auto& [recipient, claimed] : found->second)
            if (claimed.token == token) return false;
        return true;
    });
}

void RedisStore::SetListen(const std::string& listen) {
    // Taken into the heartbeat with its next beat; Instances() shows it at once.
    std::lock_guard<std::mutex> hold(mutex_);
    listen_ = listen;
}

void RedisStore::SetLeases(const std::string& account, int held) {
    // Replaces the account's count and does not add to it. The other instances see it with the
    // next heartbeat.
    std::lock_guard<std::mutex> hold(mutex_);
    leases_[account] = held;
}

std::vector<InstanceRecord> RedisStore::Instances() {
    // This instance as it is now, then the others as their heartbeats said.
    std::lock_guard<std::mutex> hold(mutex_);
    // Its own record comes first, which the health check and the metrics rely on. Its copy among
    // the heartbeats is left out below, as it is older and would be counted twice.
    std::vector<InstanceRecord> instances = {{settings_.instance, listen_, WallNowMs(), leases_}};
    for (const InstanceRecord& record : instances_)
        if (record.id != settings_.instance) instances.push_back(record);
    return instances;
}

std::vector<InstanceRecord> RedisStore::LiveInstances() {
    // As the last successful beat read them, this instance among them if its own heartbeat was
    // read back. While Redis is away the list stays as it was.
    std::lock_guard<std::mutex> hold(mutex_);
    return instances_;
}

void RedisStore::RunHeartbeat() {
    // On its own thread and connection, so a long write or a pool in full use does not hold up the
    // beat that keeps this instance counted as live.
    RedisConnection connection(settings_.address, &scripts::Sources());
    // A quarter of the shorter of leaseTtl and claimAfter, but at least 100 ms: 10 s and 60 s give
    // a beat every 2.5 s, so several can be missed before the 10 s are over.
    const auto every = std::chrono::milliseconds(
        std::max<int64_t>(100, std::min(settings_.leaseTtl.count(), settings_.claimAfter.count()) / 4));
    // The ids that the last beat returned. The script can read only heartbeats whose keys it was
    // given, so a newcomer is first seen as an id and its heartbeat is read in the beat after. The
    // first beat knows none.
    std::vector<std::string> known;
    for (;;) {
        json self = {{"id", settings_.instance}, {"seen_ms", WallNowMs()}};
        {
            // The fields are copied under the lock, and the round trip to Redis is made without
            // it.
            std::lock_guard<std::mutex> hold(mutex_);
            self["leases"] = leases_;
            self["listen"] = listen_;
        }
        std::vector<std::string> beatKeys = {keys::kInstances, keys::kHeartbeatPrefix + settings_.instance};
        for (const std::string& id : known) beatKeys.push_back(keys::kHeartbeatPrefix + id);
        std::vector<std::string> arguments = {settings_.instance, self.dump(), std::to_string(WallNowMs()),
                                              std::to_string(settings_.leaseTtl.count())};
        RedisReply reply =
            connection.Run(Script(scripts::kHeartbeat, std::move(beatKeys), std::move(arguments)));
        if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2) {
            // The ids of the live ones, whose heartbeats the next beat reads; the heartbeats of
            // those it read this time.
            std::vector<std::string> ids;
            for (size_t i = 0;
                 reply->element[0]->type == REDIS_REPLY_ARRAY && i < reply->element[0]->elements; ++i)
                ids.push_back(ReplyText(reply->element[0]->element[i]));
            // Compared before ids is moved away; a difference leads to another beat without the
            // usual wait.
            bool same = ids == known;
            known = std::move(ids);
            std::vector<InstanceRecord> live;
            const redisReply* bodies = reply->element[1];
            for (size_t i = 0; bodies->type == REDIS_REPLY_ARRAY && i < bodies->elements; ++i) {
                // Parsing without exceptions gives a discarded value for bad text, which is no
                // object and is skipped. One unreadable heartbeat thus costs that record and not
                // the thread.
                json one = json::parse(ReplyText(bodies->element[i]), nullptr, false);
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
            {
                // The new list is built first and swapped in whole, so readers do not see half of
                // it.
                std::lock_guard<std::mutex> hold(mutex_);
                instances_ = std::move(live);
            }
            // Another instance came or went: read their heartbeats at once.
            if (!same) continue;
        } else {
            Note(false);
        }
        std::unique_lock<std::mutex> hold(mutex_);
        // The condition is checked before the wait as well, so a close that came during the round
        // trip ends the loop at once.
        if (stopping_.wait_for(hold, every, [this] { return closing_; })) break;
    }
    // Gone at once, so the others take this instance's share without waiting for the expiry.
    connection.Pipeline({{"ZREM", keys::kInstances, settings_.instance},
                         {"DEL", keys::kHeartbeatPrefix + settings_.instance}});
}

std::vector<RedisReply> RedisStore::Read(const std::vector<Command>& commands) {
    // Tries the pipeline twice, taking a connection from the pool each time. It gives either one
    // reply per command or an empty list. The second try may repeat commands that had already run,
    // so commands passed here must bear that. Error replies are handed on, and callers check the
    // types.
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
    // Fewer than two elements is the script's way to say that this account has no such message.
    // Otherwise the report flag and the creation time come first, and the recipients follow from
    // the third element.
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

// An id does not tell its account, so every account is asked in one pipeline. The first in the
// order of the settings that has the message wins. The queue and its group go along with the
// message's key, as the script needs them for the state.
std::optional<MessageRecord> RedisStore::Find(const std::string& id) {
    std::vector<Command> commands;
    for (const RedisAccount& account : settings_.accounts)
        commands.push_back(Script(
            scripts::kFind, {keys::Message(account.name, id), keys::Queue(account.name)}, {keys::kGroup}));
    std::vector<RedisReply> replies = Read(commands);
    if (replies.size() != commands.size()) return std::nullopt;
    for (size_t a = 0; a < replies.size(); ++a)
        if (auto record = FoundMessage(replies[a].get(), id, settings_.accounts[a].name)) return record;
    return std::nullopt;
}

// Takes two steps: the Msg_Id keys lead to message ids, and the find script then gives the
// messages. Ok with an empty out means that nothing was found; a failed read is told apart from
// that as Failed.
LookupStatus RedisStore::FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) {
    out.clear();
    // Each account's key holds the newest part with that Msg_Id: "ID RECIPIENT PART".
    std::vector<Command> refs;
    for (const RedisAccount& account : settings_.accounts)
        refs.push_back({"GET", keys::MsgId(account.name, msgId)});
    std::vector<RedisReply> replies = Read(refs);
    if (replies.size() != refs.size()) return LookupStatus::Failed;
    std::vector<std::pair<std::string, std::string>> found;  // account, message id
    std::vector<Command> finds;
    for (size_t a = 0; a < replies.size(); ++a) {
        // An error from one account fails the whole lookup, as a list with that account missing
        // would look complete.
        if (IsError(replies[a].get())) return LookupStatus::Failed;
        if (replies[a]->type != REDIS_REPLY_STRING) continue;
        std::string ref = ReplyText(replies[a].get());
        const std::string& account = settings_.accounts[a].name;
        // m7 2 1 gives m7: the message is fetched whole, with all its recipients, and not only the
        // part that matched.
        found.emplace_back(account, ref.substr(0, ref.find(' ')));
        finds.push_back(Script(scripts::kFind,
                               {keys::Message(account, found.back().second), keys::Queue(account)},
                               {keys::kGroup}));
    }
    if (finds.empty()) return LookupStatus::Ok;
    std::vector<RedisReply> messages = Read(finds);
    if (messages.size() != finds.size()) return LookupStatus::Failed;
    // The message may be gone while the key still names it; it is then left out.
    for (size_t i = 0; i < messages.size(); ++i)
        if (auto record = FoundMessage(messages[i].get(), found[i].second, found[i].first))
            out.push_back(std::move(*record));
    // Sorted before the cut, so the limit keeps the newest messages.
    std::sort(out.begin(), out.end(),
              [](const MessageRecord& a, const MessageRecord& b) { return a.createdMs > b.createdMs; });
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return LookupStatus::Ok;
}

// Besides its form, the cursor's accounts must all be configured here, so a cursor that names a
// removed account is refused. An account that the cursor does not mention is no fault: it is read
// from its start.
bool RedisStore::ValidCursor(const std::string& cursor) {
    std::optional<EventPositions> positions = ParseEventCursor(cursor);
    if (!positions) return false;
    for (const auto& [account, id] : *positions)
        if (Account(account) == nullptr) return false;
    return true;
}

// Reads every account's stream from its own position and merges them by entry id. Each event
// carries a cursor with the positions of all accounts, so a reader can go on from any one of them.
// An invalid cursor, a failed read and no news all give an empty list.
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
        // The round bracket leaves out the entry at the position itself, which the reader has had.
        // An account without a position starts at -, the first entry kept.
        std::string from = at == positions->end() ? "-" : "(" + at->second;
        // Each stream is asked for the full limit, as all of the first events may come from a
        // single one.
        commands.push_back({"XRANGE", keys::Events(name), from, "+", "COUNT", std::to_string(limit)});
    }
    // Where a position lies before what the stream was trimmed of, the events between are gone:
    // the reader is told so by an event of its own in their place.
    for (const std::string& name : accounts)
        if (positions->count(name)) commands.push_back({"XINFO", "STREAM", keys::Events(name)});
    std::vector<RedisReply> replies = Read(commands);
    if (replies.size() != commands.size()) return events;
    std::vector<std::string> lostThrough(accounts.size());
    // The XINFO replies stand behind the ranges, and there is one only for accounts with a
    // position. info therefore moves on only for those, in step with the loop that added the
    // commands.
    for (size_t a = 0, info = accounts.size(); a < accounts.size(); ++a) {
        if (!positions->count(accounts[a])) continue;
        const redisReply* reply = replies[info++].get();
        // A position before the id that precedes the first entry kept was trimmed away with
        // what followed it. The reader's cursor moves to that id, so it is told once.
        for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i + 1 < reply->elements; i += 2)
            if (ReplyText(reply->element[i]) == "recorded-first-entry-id") {
                std::string first = ReplyText(reply->element[i + 1]);
                if (!StreamId(first) || first == "0-0") continue;
                // Takes one step back from the first entry: 500-3 gives 500-2, and 500-0 gives 499
                // with the largest sequence, 18446744073709551615. A position equal to that id
                // lies right before the first entry and counts as up to date.
                uint64_t ms = std::strtoull(first.c_str(), nullptr, 10);
                uint64_t seq = std::strtoull(first.c_str() + first.find('-') + 1, nullptr, 10);
                std::string before = seq > 0 ? std::to_string(ms) + "-" + std::to_string(seq - 1)
                                             : std::to_string(ms - 1) + "-18446744073709551615";
                if (StreamIdBefore(positions->at(accounts[a]), before)) lostThrough[a] = before;
            }
    }
    std::vector<size_t> next(accounts.size(), 0);
    // Each turn takes the smallest id on offer over all accounts, so the loop costs one pass over
    // the accounts per event. It ends at the limit or when no account has anything left.
    while (static_cast<int>(events.size()) < limit) {
        int pick = -1;
        std::string pickId;
        for (size_t a = 0; a < accounts.size(); ++a) {
            const redisReply* reply = replies[a].get();
            // A loss notice goes before the account's entries, as its id lies before the first of
            // them. An account with an error reply or with its entries used up offers nothing.
            std::string id = !lostThrough[a].empty() ? lostThrough[a]
                             : reply->type != REDIS_REPLY_ARRAY || next[a] >= reply->elements
                                 ? ""
                                 : Text(reply->element[next[a]], 0);
            if (id.empty()) continue;
            // The comparison is strict, so of two equal ids the account named first in the
            // settings goes first.
            if (pick < 0 || StreamIdBefore(id, pickId)) pick = static_cast<int>(a), pickId = id;
        }
        if (pick < 0) break;
        const std::string& name = accounts[static_cast<size_t>(pick)];
        if (!lostThrough[static_cast<size_t>(pick)].empty()) {
            // The old position is saved before it is overwritten, as the notice states both ends
            // of the gap. Clearing the mark lets the account go on with its entries in the next
            // turn.
            std::string from = positions->at(name);
            lostThrough[static_cast<size_t>(pick)].clear();
            (*positions)[name] = pickId;
            EventRecord lost;
            lost.account = name;
            lost.cursor = FormatEventCursor(*positions);
            json body = {{"type", "events_lost"},
                         {"account", name},
                         {"after", from},
                         {"through", pickId},
                         {"meaning",
                          "the account's events after this cursor's position were trimmed away "
                          "(events_kept) before they were read"}};
            lost.json = EventWithCursor(lost.cursor, JsonText(body));
            events.push_back(std::move(lost));
            continue;
        }
        // Moves the account on by one entry, whether or not an event comes of it.
        const redisReply* entry =
            replies[static_cast<size_t>(pick)]->element[next[static_cast<size_t>(pick)]++];
        (*positions)[accounts[static_cast<size_t>(pick)]] = pickId;
        const redisReply* fields = entry->element[1];
        std::string body;
        for (size_t f = 0; f + 1 < fields->elements; f += 2)
            if (ReplyText(fields->element[f]) == "j") body = ReplyText(fields->element[f + 1]);
        // An entry without a JSON object in its field j is skipped. The position has already
        // passed it, so the next event's cursor does not bring the reader back to it.
        if (body.size() < 2 || body[0] != '{') continue;
        EventRecord event;
        event.account = accounts[static_cast<size_t>(pick)];
        // Made after the position was moved, so the cursor of an event points at the event itself
        // and reading after it starts with the next.
        event.cursor = FormatEventCursor(*positions);
        event.json = EventWithCursor(event.cursor, body);
        events.push_back(std::move(event));
    }
    return events;
}

std::string RedisStore::LatestCursor() {
    // The last entry of each stream gives the account's position. Accounts without events are left
    // out of the cursor, and what they get later is then read from the start of their stream.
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

// True when there is something after the cursor, false at the time-out, for a bad cursor or on an
// error. It fetches no events: the caller gets them from EventsAfter.
bool RedisStore::WaitForEvents(const std::string& cursor, int64_t timeoutMs) {
    std::optional<EventPositions> positions = ParseEventCursor(cursor);
    if (!positions || !ValidCursor(cursor)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // One blocking read over every account's stream; where they sit on several shards (Redis
    // Cluster refuses it as CROSSSLOT), a look every 100 ms instead.
    Command read = {"XREAD",  "COUNT", "1", "BLOCK", std::to_string(std::max<int64_t>(timeoutMs, 1)),
                    "STREAMS"};
    // XREAD wants all the keys first and then as many ids, so both loops must go through the
    // accounts in the same order. 0-0 reads a stream from its start.
    for (const RedisAccount& account : settings_.accounts) read.push_back(keys::Events(account.name));
    for (const RedisAccount& account : settings_.accounts) {
        auto at = positions->find(account.name);
        read.push_back(at == positions->end() ? "0-0" : at->second);
    }
    {
        RedisPool::Lease connection = pool_.Take();
        // The read waits in Redis; the socket's own time-out must outlast it.
        if (!connection->Ready(std::chrono::milliseconds(timeoutMs + 5000))) {
            // Pauses for up to 200 ms, so a caller that waits in a loop does not spin while Redis
            // is away.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 200)));
            return false;
        }
        RedisReply reply = connection->Run(read);
        // Puts the usual time-out back before the connection returns to the pool; its next user
        // would otherwise wait too long for a dead server.
        connection->Ready(std::chrono::milliseconds(5000));
        // Any other reply ends the wait here: entries mean true, while a time-out or a different
        // error means false. CROSSSLOT alone goes on to the loop below, with the connection
        // already given back.
        if (!reply || reply->type != REDIS_REPLY_ERROR || ReplyText(reply.get()).rfind("CROSSSLOT", 0) != 0)
            return reply && reply->type == REDIS_REPLY_ARRAY && reply->elements > 0;
    }
    for (;;) {
        // Looks before it checks the time, so there is at least one look even when the time has
        // run out.
        if (!EventsAfter(cursor, 1, "").empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Sleeps 100 ms or what is left until the deadline, whichever is shorter: with 30 ms left
        // it sleeps 30 ms and looks once more.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
}

// Each account's counts are kept in a hash of state number to count. Zero counts are left out, so
// a state missing from the map means none. A failed read gives an empty map.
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
            // The range is checked before the cast, so a field with a number beyond the last state
            // is not turned into one.
            if (count != 0 && state >= 0 && state <= static_cast<int64_t>(State::Unknown))
                counts[settings_.accounts[a].name][static_cast<State>(state)] = count;
        }
    }
    return counts;
}

std::string RedisStore::WebhookCursor(const std::string& account) {
    // A failed read, a missing key and a cursor that is no longer valid all give an empty cursor.
    std::vector<RedisReply> replies = Read({{"GET", keys::Webhook(account)}});
    std::string cursor =
        !replies.empty() && replies[0]->type == REDIS_REPLY_STRING ? ReplyText(replies[0].get()) : "";
    // One of the single shared stream that came before the accounts' own: their streams start
    // after it, so from their start.
    return ValidCursor(cursor) ? cursor : "";
}

void RedisStore::SetWebhookCursor(const std::string& account, const std::string& cursor) {
    if (!ValidCursor(cursor)) return;
    // Goes through the writer, so it is written after the jobs queued before it, and a later
    // cursor cannot be overtaken by an earlier one. The call returns before the cursor is stored.
    Queue({{"SET", keys::Webhook(account), cursor}, account, -1});
}

}  // namespace brenvik::relay
