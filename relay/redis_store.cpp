// The Redis store: the scripts' calls, the outcome writer and the heartbeat.
#include "redis_store.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "gateway_text.h"
#include "log.h"
#include "redis_keys.h"
#include "redis_scripts.h"
#include "report_matching.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;
namespace keys = redis_keys;
namespace scripts = redis_scripts;

// The most jobs the writer sends in one pipeline. A batch is settled only as a whole, so this also
// bounds how much is sent again when the connection breaks partway.
constexpr size_t kWriterBatch = 512;
// Redis runs nothing else while a script runs, so the expiry script is told a limit for one call
// instead of taking on everything overdue at once.
constexpr int kExpireBatch = 1000;
// How long the writer goes on retrying an unreachable Redis once the store is closing. It is
// looked at only after a failed pipeline, so while Redis answers, the queue is written out however
// long that takes.
constexpr auto kCloseFlush = std::chrono::seconds(5);

// Wall-clock time, because these values are stored in Redis and compared by other instances and
// after restarts, where a steady clock's readings would mean nothing.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives an empty string for a null reply, a reply that is not an array, or an index past its end,
// so Claim can read a short entry without checking each field.
std::string Text(const redisReply* reply, size_t index) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || index >= reply->elements) return "";
    return ReplyText(reply->element[index]);
}

// Missing fields arrive as empty text and count as 0. Parsing stops at the first character that is
// no digit, so "12x" gives 12 and text without a leading number gives 0.
int64_t Number(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    return value;
}

// Starts from an explicit array, so that an outcome without parts carries an empty list in its
// event; a default json value would be written as null.
json PartsJson(const std::vector<PartResult>& parts) {
    json list = json::array();
    for (const PartResult& part : parts) list.push_back({{"msg_id", part.msgId}, {"result", part.error}});
    return list;
}

// The recipient's hash, as HGETALL lists it.
RecipientRecord Recipient(const redisReply* fields) {
    // A field the hash lacks is created here as empty text by the lookups below, so it reads as an
    // empty string or as 0 and needs no test of its own.
    std::map<std::string, std::string> values;
    // Names and values alternate in the reply. A null or non-array reply leaves the map empty, and
    // a name without a value at the end is ignored.
    for (size_t i = 0; fields && fields->type == REDIS_REPLY_ARRAY && i + 1 < fields->elements; i += 2)
        values[ReplyText(fields->element[i])] = ReplyText(fields->element[i + 1]);
    RecipientRecord recipient;
    recipient.to = values["to"];
    recipient.state = static_cast<State>(Number(values["st"]));
    recipient.error = static_cast<int>(Number(values["err"]));
    recipient.updatedMs = Number(values["up"]);
    // The parts are flattened into the one hash: np is their number, and part k has its fields
    // under the prefix "p" and k. With np 2 the loop reads p0m, p0e, p0s, p0st, p0dt and p0r, then
    // p1m and so on.
    int64_t parts = Number(values["np"]);
    for (int64_t k = 0; k < parts; ++k) {
        std::string p = std::string(1, 'p').append(std::to_string(k));
        recipient.parts.push_back({values[p + "m"], static_cast<int>(Number(values[p + "e"])),
                                   values[p + "s"], values[p + "st"], values[p + "dt"],
                                   Number(values[p + "r"])});
    }
    return recipient;
}

// A stream entry id: two decimal numbers and a dash.
bool StreamId(const std::string& text) {
    // Both sides of the first dash must have digits: "17-0" passes, "-5" and "5-" do not, and
    // "5-1-2" fails because its second dash is no digit. The limit of 41 is two 64-bit numbers of
    // up to 20 digits each and the dash. Callers put the text into Redis ranges and keep it as a
    // cursor, so other forms are turned away here.
    size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == text.size() || text.size() > 41) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dash && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

}  // namespace

// Checks and prepares Redis before an object exists, so the constructor can start its threads on
// loaded scripts and existing consumer groups. On failure it returns null with error set. A
// warning alone does not stop the store from opening.
std::unique_ptr<RedisStore> RedisStore::Open(RedisSettings settings, std::string& error,
                                             std::string& warning) {
    RedisConnection connection(settings.address);
    std::string where = "redis://" + settings.address.host + ":" + std::to_string(settings.address.port) +
                        "/" + std::to_string(settings.address.db);
    if (!connection.Ready()) {
        error = where + ": " + connection.Error();
        return nullptr;
    }
    // The hashes are kept in the order of Sources(), and Script uses its script number as the
    // index into them. The script constants and that list must therefore stay in the same order.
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
        // The group starts at "0", so entries already in the stream when the group is made are
        // delivered too, and MKSTREAM lets it be made before the first message.
        RedisReply made =
            connection.Run({"XGROUP", "CREATE", keys::Queue(account.name), keys::kGroup, "0", "MKSTREAM"});
        // BUSYGROUP means the group exists already, as it does on each start after the first and
        // when another instance was quicker, so it counts as success. A null reply is a connection
        // failure, whose text comes from the connection, not from the reply.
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
    // An empty map means the settings could not be read, as when a hosted Redis refuses CONFIG.
    // That is told apart from settings that were read and are too weak, and either one only warns.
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

// The threads start in the body, after the members they use have been set up from the initialiser
// list. Two mutexes serve them: mutex_ for the job queue, the closing flag and the heartbeat's
// data, claimsMutex_ for the claims and the take-over times. No code here holds both at once; keep
// it so, or settle an order for them.
RedisStore::RedisStore(RedisSettings settings, std::vector<std::string> shas)
    : settings_(std::move(settings)), shas_(std::move(shas)), pool_(settings_.address, scripts::Sources()) {
    writer_ = std::thread([this] { RunWriter(); });
    heartbeat_ = std::thread([this] { RunHeartbeat(); });
}

RedisStore::~RedisStore() { Close(); }

// The flag is set under the mutex, so a thread between testing it and going to sleep cannot miss
// the wake-up. Joining the writer waits for the queued outcomes, up to the flush limit if Redis is
// away. A second call, such as the destructor's after an explicit Close, finds nothing to join.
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

// Hands its argument back so that it can stand inside a return. Enqueue, Claim and the writer
// report success and failure; Read, ExpireReports and the heartbeat report failure alone, so a
// lookup that works does not mark the store healthy again.
bool RedisStore::Note(bool ok) {
    healthy_.store(ok);
    return ok;
}

// Null for an account that is not configured. The pointer leads into settings_, so it holds as
// long as the store does.
const RedisAccount* RedisStore::Account(const std::string& name) const {
    for (const RedisAccount& account : settings_.accounts)
        if (account.name == name) return &account;
    return nullptr;
}

// Builds EVALSHA as Redis expects it: the hash, the number of keys, the keys, then the arguments.
// The count is taken before the keys are moved out, and it alone tells Redis where the arguments
// begin.
Command RedisStore::Script(int script, std::vector<std::string> keys,
                           std::vector<std::string> arguments) const {
    Command command = {"EVALSHA", shas_[static_cast<size_t>(script)], std::to_string(keys.size())};
    for (std::string& key : keys) command.push_back(std::move(key));
    for (std::string& argument : arguments) command.push_back(std::move(argument));
    return command;
}

// Groups the batch by account, runs one script for each and puts the answers back in the caller's
// order. The accounts are stored independently: Failed can be returned although another account's
// messages were stored, and out then holds those outcomes.
StoreStatus RedisStore::Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) {
    out.assign(messages.size(), {});
    // One script per account in the batch, all in one pipeline.
    std::map<std::string, std::vector<size_t>> byAccount;
    // Keeps the original positions. With messages for accounts a, b, a the groups are a: 0, 2 and
    // b: 1, so the first reply has two elements, which go to out[0] and out[2].
    for (size_t i = 0; i < messages.size(); ++i) byAccount[messages[i].account].push_back(i);
    std::vector<Command> commands;
    std::string now = std::to_string(NowMs());
    for (const auto& [account, indexes] : byAccount) {
        std::vector<std::string> arguments = {keys::Account(account), now, std::to_string(indexes.size())};
        for (size_t i : indexes) {
            const NewMessage& message = messages[i];
            // Each message takes seven fixed arguments and then its recipients, so one with two
            // recipients takes nine. The recipient count is the last fixed one, as the script
            // needs it to find where the next message begins.
            arguments.insert(arguments.end(), {message.id, message.body, std::to_string(message.fmt),
                                               message.report ? "1" : "0", message.srcId, message.serviceId,
                                               std::to_string(message.to.size())});
            arguments.insert(arguments.end(), message.to.begin(), message.to.end());
        }
        commands.push_back(Script(scripts::kEnqueue,
                                  {keys::Queue(account), keys::Counts(account), keys::Sequence(account)},
                                  std::move(arguments)));
    }
    std::vector<RedisReply> replies;
    {
        RedisPool::Lease connection = pool_.Take();
        replies = connection->Pipeline(commands);
    }
    // Fewer replies than commands means the pipeline broke. Which scripts ran by then is unknown,
    // so the whole batch is reported as failed.
    if (replies.size() != commands.size()) {
        Note(false);
        return StoreStatus::Failed;
    }
    size_t command = 0;
    bool ok = true;
    // Walks the same ordered map as the loop that built the commands, so the replies match the
    // accounts by position alone. Changing the map between the two loops would credit answers to
    // the wrong account.
    for (const auto& [account, indexes] : byAccount) {
        const redisReply* reply = replies[command++].get();
        // A script error comes as a reply that is no array. It leaves this account's outcomes at
        // their defaults, while the other accounts' are still filled in.
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != indexes.size()) {
            Logf(LogLevel::Error, "store: enqueue failed: %s", ReplyText(reply).c_str());
            ok = false;
            continue;
        }
        for (size_t k = 0; k < indexes.size(); ++k) {
            const redisReply* one = reply->element[k];
            EnqueueOutcome& outcome = out[indexes[k]];
            outcome.id = messages[indexes[k]].id;
            outcome.created = one->element[0]->integer == 1;
            if (outcome.created) continue;
            // For a message id that existed already the reply goes on with a flag and the state of
            // each recipient, which are folded into one state for the caller.
            std::vector<State> states;
            for (size_t s = 2; s < one->elements; ++s)
                states.push_back(static_cast<State>(one->element[s]->integer));
            outcome.state = CombinedState(states, one->element[1]->integer == 1);
        }
    }
    return Note(ok) ? StoreStatus::Ok : StoreStatus::Failed;
}

// Runs the claim script for up to max recipients and remembers the stream entry of each. Later
// calls find the entry by recipient, since Requeue and the Mark methods must name it to the script
// that settles it. An unknown account fails without marking the store unhealthy.
StoreStatus RedisStore::Claim(const std::string& account, int max, std::vector<Submission>& out) {
    out.clear();
    const RedisAccount* settings = Account(account);
    if (settings == nullptr) return StoreStatus::Failed;
    int64_t now = NowMs();
    int64_t idle = 0;
    {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        int64_t& next = nextTakeOverMs_[account];
        // Only one call per interval passes a nonzero idle time; the others pass 0. The interval
        // is a quarter of claimAfter but at least 100 ms: with 60000 ms, one call in 15000 ms
        // carries it. The next time is set under the lock, so two threads cannot both take the
        // turn.
        if (now >= next) {
            idle = settings_.claimAfter.count();
            next = now + std::max<int64_t>(idle / 4, 100);
        }
    }
    Command command = Script(
        scripts::kClaim, {keys::Queue(account), keys::Counts(account), keys::Delayed(account), keys::kEvents},
        {keys::Account(account), keys::kGroup, settings_.instance, std::to_string(now), std::to_string(max),
         std::to_string(idle), settings->resendUnknown ? "1" : "0", account});
    RedisReply reply;
    {
        RedisPool::Lease connection = pool_.Take();
        reply = connection->Run(command);
    }
    if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        if (reply) Logf(LogLevel::Error, "store: claim failed: %s", ReplyText(reply.get()).c_str());
        Note(false);
        return StoreStatus::Failed;
    }
    // Taken only now, so that other threads can look up and settle claims while the script is on
    // its way.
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
        // The time was read before the script ran, so the claim looks slightly older than it is,
        // and KeepClaims touches it a little early, not late.
        claims[submission.recipientId] = {Text(one, 0), now};
        out.push_back(std::move(submission));
    }
    Note(true);
    return StoreStatus::Ok;
}

// The stream entry this instance holds for the recipient, or "0-0" if it holds none. It must be
// read before the writer settles the recipient's job, because that removes the claim; the callers
// read it while building the job.
std::string RedisStore::Entry(const Submission& submission) {
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto& claims = claims_[submission.account];
    auto found = claims.find(submission.recipientId);
    return found == claims.end() ? "0-0" : found->second.entry;
}

// Queues the reschedule like an outcome, so the writer drops the claim once Redis has answered.
// The error and the due time travel with it to the script.
void RedisStore::Requeue(const Submission& submission, int64_t dueMs, int error) {
    const std::string& account = submission.account;
    Queue({Script(scripts::kReschedule, {keys::Queue(account), keys::Counts(account), keys::Delayed(account)},
                  {keys::Account(account), keys::kGroup, Entry(submission),
                   std::to_string(submission.recipientId), std::to_string(dueMs), std::to_string(error),
                   std::to_string(NowMs())}),
           account, submission.recipientId});
}

// The common path of the three Mark methods. State change and event go to Redis in one script
// call, so neither is stored without the other being sent along. It returns once the job is
// queued, before anything is written.
void RedisStore::Outcome(const Submission& submission, State state, int error,
                         const std::vector<PartResult>& parts) {
    const std::string& account = submission.account;
    const RedisAccount* settings = Account(account);
    int64_t now = NowMs();
    json event = {{"type", "outcome"},   {"account", account},        {"message_id", submission.messageId},
                  {"to", submission.to}, {"state", StateName(state)}, {"at_ms", now}};
    // Both fields are left out when the error is 0, so a reader of the events sees a result only
    // where there is something to explain.
    if (error != 0) event["result"] = error, event["meaning"] = ResultMeaning(error);
    event["parts"] = PartsJson(parts);
    // The script reads these by position, so their order is part of its interface. The parts come
    // last, after their count, as pairs of Msg_Id and error. The report wait falls back to 72
    // hours, 259200000 ms, if the account has no settings.
    std::vector<std::string> arguments = {
        keys::Account(account),
        keys::kGroup,
        Entry(submission),
        std::to_string(submission.recipientId),
        std::to_string(static_cast<int>(state)),
        std::to_string(error),
        std::to_string(now),
        std::to_string(settings ? settings->reportWaitMs : 72 * 3600 * 1000LL),
        submission.report ? "1" : "0",
        account,
        JsonText(event),
        std::to_string(parts.size())};
    for (const PartResult& part : parts)
        arguments.insert(arguments.end(), {part.msgId, std::to_string(part.error)});
    Queue({Script(scripts::kOutcome,
                  {keys::Queue(account), keys::Counts(account), keys::kEvents, keys::Awaiting(account)},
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

// The callback runs on the writer thread after Redis has taken the report, so the gateway is not
// answered for one that is still only in memory.
void RedisStore::RecordReport(const std::string& account, StatusReport report, std::function<void()> stored) {
    // The same report delivered again makes the same key, while another stat or done time for that
    // Msg_Id makes a new one. The "report:" prefix keeps these keys apart from the "mo:" keys of
    // the same account.
    std::string seen =
        keys::Seen(account, "report:" + report.msgId + ":" + report.stat + ":" + report.doneTime);
    Queue({Script(scripts::kReport,
                  {keys::Counts(account), keys::kEvents, keys::Awaiting(account), std::move(seen)},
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
    // The event carries either the text or the hex form, not both, and the hex form wins when it
    // is present.
    if (message.hex.empty())
        PutGatewayText(event, "text", message.text);
    else
        event["hex"] = message.hex;
    // The script gets one key or two. Without a record of its deliveries the message has nothing
    // to be recognised by, so the second key is left out, not built from empty text.
    std::vector<std::string> scriptKeys = {keys::kEvents};
    if (!message.deliveries.empty())
        scriptKeys.push_back(keys::Seen(message.account, "mo:" + message.deliveries));
    Queue({Script(scripts::kMo, std::move(scriptKeys), {message.account, JsonText(event)}), message.account,
           -1, std::move(stored)});
}

// Runs at once on a pooled connection instead of through the writer, so it is not ordered with
// outcomes still queued. Returns the script's number, or -1 on failure, which a caller must tell
// apart from 0.
int64_t RedisStore::ExpireReports(const std::string& account, int64_t acceptedBeforeMs) {
    Command command =
        Script(scripts::kExpire, {keys::Counts(account), keys::kEvents, keys::Awaiting(account)},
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

// Only appends under the mutex, so the threads that report outcomes do not wait for Redis. The
// order of the calls is the order of the writes, because a single writer takes the jobs from the
// front.
void RedisStore::Queue(Job job) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

// Takes jobs in batches, writes each batch in one pipeline, then drops the claims and runs the
// callbacks. A batch stays in hand until Redis has answered all of it, so a break in the
// connection delays the writes but does not reorder them. Commands that ran before the break are
// sent again, so what is queued has to bear being run twice.
void RedisStore::RunWriter() {
    // Its own connection, not a pooled one, so that a long wait in WaitForEvents or a burst of
    // reads cannot hold up the outcomes.
    RedisConnection connection(settings_.address, &scripts::Sources());
    std::deque<Job> batch;
    auto closingSince = std::chrono::steady_clock::time_point::max();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            // With a failed batch still in hand there is no waiting: it is topped up from the
            // queue and sent again. Closing ends the loop only when both the batch and the queue
            // are empty.
            if (batch.empty()) {
                wake_.wait(hold, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // closing, and everything written
            }
            while (batch.size() < kWriterBatch && !jobs_.empty()) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            // The time limit starts when the writer first sees the flag, not at the first failure
            // after it. The maximum value stands for "not closing".
            if (closing_ && closingSince == std::chrono::steady_clock::time_point::max())
                closingSince = std::chrono::steady_clock::now();
        }
        std::vector<Command> commands;
        // The commands are copied, not moved, because the batch must still be whole if this
        // pipeline fails.
        for (const Job& job : batch) commands.push_back(job.command);
        std::vector<RedisReply> replies = connection.Pipeline(commands);
        if (replies.size() != commands.size()) {
            // Redis is away: the outcomes wait, in order, and go when it is back.
            Note(false);
            // While the store is not closing, the difference to the maximum time is far below
            // zero, so the limit cannot be reached and the writer retries for as long as it takes.
            if (std::chrono::steady_clock::now() - closingSince > kCloseFlush) {
                Logf(LogLevel::Error, "store: %zu outcomes not written at stop (%s); they end unknown",
                     batch.size() + jobs_.size(), connection.Error().c_str());
                return;
            }
            // A short pause between attempts, without a condition: a new job or Close ends it
            // early, and after that the batch is simply tried again.
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait_for(hold, std::chrono::milliseconds(50));
            continue;
        }
        bool ok = true;
        for (size_t i = 0; i < replies.size(); ++i) {
            if (IsError(replies[i].get())) {
                ok = false;
                Logf(LogLevel::Error, "store: a write failed: %s", ReplyText(replies[i].get()).c_str());
            }
        }
        {
            // Claims go only after Redis has answered, so Unsettled counts a recipient until its
            // outcome has been sent and KeepClaims goes on touching its entry. Jobs with recipient
            // -1, such as reports and cursors, have no claim.
            std::lock_guard<std::mutex> hold(claimsMutex_);
            for (const Job& job : batch)
                if (job.recipient >= 0) claims_[job.account].erase(job.recipient);
        }
        // No lock is held from here on, so a callback may queue further jobs or call other methods
        // of the store without blocking itself.
        Note(ok);
        // Durable now: what came from the gateway may be answered.
        for (size_t i = 0; i < batch.size(); ++i)
            if (batch[i].stored && !IsError(replies[i].get()))
                Guarded("store: a delivery's answer", [&] { batch[i].stored(); });
        batch.clear();
    }
}

// The account's recipients that were claimed and whose outcome or requeue the writer has not yet
// put through. Looks up with find, so asking about an account adds no empty entry.
int RedisStore::Unsettled(const std::string& account) {
    std::lock_guard<std::mutex> hold(claimsMutex_);
    auto found = claims_.find(account);
    return found == claims_.end() ? 0 : static_cast<int>(found->second.size());
}

void RedisStore::SetListen(const std::string& listen) {
    std::lock_guard<std::mutex> hold(mutex_);
    listen_ = listen;
}

// Only remembered here; the other instances learn of it from the next heartbeat.
void RedisStore::SetLeases(const std::string& account, int held) {
    std::lock_guard<std::mutex> hold(mutex_);
    leases_[account] = held;
}

// Its own record is made from current values, and the copy from the last heartbeat is skipped, so
// the instance is listed once and is there even before the first heartbeat or while Redis is away.
std::vector<InstanceRecord> RedisStore::Instances() {
    // This instance as it is now, then the others as their heartbeats said.
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<InstanceRecord> instances = {{settings_.instance, listen_, NowMs(), leases_}};
    for (const InstanceRecord& record : instances_)
        if (record.id != settings_.instance) instances.push_back(record);
    return instances;
}

// The list as the last successful heartbeat brought it: empty before the first one, and kept
// unchanged when one fails.
std::vector<InstanceRecord> RedisStore::LiveInstances() {
    std::lock_guard<std::mutex> hold(mutex_);
    return instances_;
}

// Runs in the heartbeat thread. A claim is touched once it is a third of claimAfter old, and
// heartbeats come at most a quarter of it apart, unless the 100 ms floor applies. With 60000 ms, a
// claim due at 20000 is touched by about 35000, well before another instance may take it.
void RedisStore::KeepClaims(RedisConnection& connection) {
    // An entry still in a window is this instance's: touched so its idle time never reaches
    // claim_after while it is alive.
    int64_t now = NowMs(), touchOlder = settings_.claimAfter.count() / 3;
    std::vector<Command> commands;
    {
        std::lock_guard<std::mutex> hold(claimsMutex_);
        for (auto& [account, claims] : claims_) {
            // The minimum idle time of 0 lets the claim succeed for an entry this instance already
            // holds, which resets its idle time.
            Command command = {"XCLAIM", keys::Queue(account), keys::kGroup, settings_.instance, "0"};
            for (auto& [recipient, claimed] : claims)
                if (now - claimed.claimedMs >= touchOlder) {
                    command.push_back(claimed.entry);
                    claimed.claimedMs = now;
                }
            // The fixed part has five words, so more than five means at least one entry was due;
            // XCLAIM without an entry id would be an error. JUSTID keeps the message bodies out of
            // the reply.
            if (command.size() > 5) {
                command.push_back("JUSTID");
                commands.push_back(std::move(command));
            }
        }
    }
    if (!commands.empty()) connection.Pipeline(commands);
}

// Each round announces this instance, takes over the list of live ones and refreshes the claims.
// It has its own thread and connection, so a writer stuck in retries does not make the instance
// look dead.
void RedisStore::RunHeartbeat() {
    RedisConnection connection(settings_.address, &scripts::Sources());
    // A quarter of the shorter time limit, so that several beats fit in before the record or a
    // claim runs out: a leaseTtl of 20000 ms and a claimAfter of 60000 ms give one every 5000 ms.
    // The floor keeps very small settings from flooding Redis.
    const auto every = std::chrono::milliseconds(
        std::max<int64_t>(100, std::min(settings_.leaseTtl.count(), settings_.claimAfter.count()) / 4));
    for (;;) {
        json self = {{"id", settings_.instance}, {"seen_ms", NowMs()}};
        {
            // Copied under the lock and sent after it is released, so SetLeases and Instances do
            // not wait for Redis.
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
                // Parsing without exceptions gives a discarded value for broken text, so one
                // unreadable record is skipped and the thread and the other records go on.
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
            // The new list is built in full first and swapped in here, so readers see the old one
            // or the new one but not a half.
            instances_ = std::move(live);
        } else {
            Note(false);
        }
        KeepClaims(connection);
        std::unique_lock<std::mutex> hold(mutex_);
        // Close wakes this wait at once, so stopping does not take a whole interval.
        if (stopping_.wait_for(hold, every, [this] { return closing_; })) break;
    }
    // Gone at once, so the others take this instance's share without waiting for the expiry.
    connection.Pipeline({{"ZREM", keys::kInstances, settings_.instance},
                         {"DEL", keys::kHeartbeatPrefix + settings_.instance}});
}

// Tries twice, with a connection taken anew each time, since a pooled one may have broken while
// idle. Commands given to it must be harmless to repeat. A result has one reply per command or is
// empty, but single replies may still be errors, so callers check their types.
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
    // The reply is the report flag, the creation time and then one field list per recipient;
    // anything shorter means the account has no such message.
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

// Asks all accounts in one round trip, as the id does not tell which one it belongs to. If several
// have it, the first in the order of the settings wins.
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

// Takes three round trips: from the Msg_Id to the recipient, from there to the message id, and
// from that to the message. Each is one pipeline over the accounts still in question. Ok with an
// empty list means not found, while Failed means Redis could not say.
LookupStatus RedisStore::FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) {
    out.clear();
    // Each account's map holds the newest part with that Msg_Id: "RID:PART".
    std::vector<Command> refs;
    for (const RedisAccount& account : settings_.accounts)
        refs.push_back({"GET", keys::Account(account.name) + "msgid:" + msgId});
    std::vector<RedisReply> replies = Read(refs);
    if (replies.size() != refs.size()) return LookupStatus::Failed;
    // Accounts without a match drop out, so positions in the second pipeline no longer equal those
    // in the settings; this maps them back. If only the third account knows the Msg_Id, it holds
    // just 2, and ids[0] belongs to settings_.accounts[2].
    std::vector<size_t> accounts;
    std::vector<Command> owners;
    for (size_t a = 0; a < replies.size(); ++a) {
        if (IsError(replies[a].get())) return LookupStatus::Failed;
        std::string ref = ReplyText(replies[a].get());
        size_t colon = ref.find(':');
        // An unknown Msg_Id gives a nil reply, which is passed over, not treated as a failure.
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
        // The map entry can point to a recipient hash that no longer exists or has no such field;
        // that account then has no match.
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
    // Sorted before it is cut, so the limit keeps the newest messages whichever accounts they come
    // from.
    std::sort(out.begin(), out.end(),
              [](const MessageRecord& a, const MessageRecord& b) { return a.createdMs > b.createdMs; });
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return LookupStatus::Ok;
}

// Empty is allowed and means from the beginning of the stream.
bool RedisStore::ValidCursor(const std::string& cursor) { return cursor.empty() || StreamId(cursor); }

std::vector<EventRecord> RedisStore::EventsAfter(const std::string& cursor, int limit,
                                                 const std::string& account) {
    std::vector<EventRecord> events;
    if (!ValidCursor(cursor)) return events;
    // The bracket makes the range start after the cursor, so the event the caller saw last is not
    // given again; "-" is the oldest entry.
    std::string from = cursor.empty() ? "-" : "(" + cursor;
    // With an account given, the others' events are read past: a few pages at most per call.
    for (int page = 0; page < 8 && static_cast<int>(events.size()) < limit; ++page) {
        std::vector<RedisReply> replies =
            Read({{"XRANGE", keys::kEvents, from, "+", "COUNT", std::to_string(limit)}});
        // A failed read ends the loop but keeps the events found on earlier pages.
        if (replies.empty() || replies[0]->type != REDIS_REPLY_ARRAY) break;
        const redisReply* reply = replies[0].get();
        for (size_t i = 0; i < reply->elements && static_cast<int>(events.size()) < limit; ++i) {
            const redisReply* entry = reply->element[i];
            EventRecord event;
            event.cursor = Text(entry, 0);
            // Moved on for skipped entries too, otherwise the next page would read the same
            // foreign events again.
            from = "(" + event.cursor;
            const redisReply* fields = entry->element[1];
            std::string body;
            for (size_t f = 0; f + 1 < fields->elements; f += 2) {
                std::string name = ReplyText(fields->element[f]);
                if (name == "a") event.account = ReplyText(fields->element[f + 1]);
                if (name == "j") body = ReplyText(fields->element[f + 1]);
            }
            if (!account.empty() && event.account != account) continue;
            // What is left must open an object, as the cursor is spliced in behind its brace. With
            // cursor 5-0, {"type":"mo"} becomes {"cursor":"5-0","event_id":"5-0","type":"mo"}, and
            // {} gets no comma.
            if (body.size() < 2 || body[0] != '{') continue;
            // The cursor doubles as the event's id, by which a webhook receiver drops repeats.
            event.json = "{\"cursor\":\"" + event.cursor + "\",\"event_id\":\"" + event.cursor + "\"" +
                         (body.size() > 2 ? "," : "") + body.substr(1);
            events.push_back(std::move(event));
        }
        // Without a filter one page is enough. With one, a page shorter than asked for means the
        // end of the stream was reached.
        if (account.empty() || static_cast<int>(reply->elements) < limit) break;
    }
    return events;
}

std::string RedisStore::LatestCursor() {
    std::vector<RedisReply> replies = Read({{"XREVRANGE", keys::kEvents, "+", "-", "COUNT", "1"}});
    if (replies.empty() || replies[0]->type != REDIS_REPLY_ARRAY) return "";
    const redisReply* reply = replies[0].get();
    return reply->elements == 0 ? "" : Text(reply->element[0], 0);
}

// Waits until the stream has an entry after the cursor. True says only that something is there,
// perhaps for another account; the caller fetches it with EventsAfter. False covers the time-out,
// a bad cursor and a failed connection. The pooled connection is taken for the whole wait.
bool RedisStore::WaitForEvents(const std::string& cursor, int64_t timeoutMs) {
    if (!ValidCursor(cursor)) return false;
    RedisPool::Lease connection = pool_.Take();
    // The read waits in Redis; the socket's own time-out must outlast it.
    if (!connection->Ready(std::chrono::milliseconds(timeoutMs + 5000))) {
        // With Redis away there is nothing to block on, so this pause keeps a caller that loops
        // from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 200)));
        return false;
    }
    // BLOCK 0 would wait without end, hence at least 1 ms. An empty cursor becomes "0-0", which
    // any existing entry follows, so the call returns at once unless the stream is empty.
    RedisReply reply =
        connection->Run({"XREAD", "COUNT", "1", "BLOCK", std::to_string(std::max<int64_t>(timeoutMs, 1)),
                         "STREAMS", keys::kEvents, cursor.empty() ? "0-0" : cursor});
    // Puts the shorter time-out back before the connection returns to the pool, where the next
    // user would otherwise inherit the long one.
    connection->Ready(std::chrono::milliseconds(5000));
    return reply && reply->type == REDIS_REPLY_ARRAY && reply->elements > 0;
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
            // The hash's field names are state numbers. Those outside the range of State are
            // dropped before the cast, and zero counts are left out, so a missing state or account
            // means none.
            if (count != 0 && state >= 0 && state <= static_cast<int64_t>(State::Unknown))
                counts[settings_.accounts[a].name][static_cast<State>(state)] = count;
        }
    }
    return counts;
}

std::string RedisStore::WebhookCursor(const std::string& account) {
    std::vector<RedisReply> replies = Read({{"GET", keys::Webhook(account)}});
    return !replies.empty() && replies[0]->type == REDIS_REPLY_STRING ? ReplyText(replies[0].get()) : "";
}

// Goes through the writer, so it is kept during an outage and written in order with the other
// jobs. Text that is no entry id, the empty cursor included, is ignored and leaves the stored
// position as it was.
void RedisStore::SetWebhookCursor(const std::string& account, const std::string& cursor) {
    if (!StreamId(cursor)) return;
    Queue({{"SET", keys::Webhook(account), cursor}, account, -1});
}

}  // namespace brenvik::relay
