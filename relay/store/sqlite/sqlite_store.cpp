// The SQLite store: the schema and its migrations, and the queries (the writer that commits them
// is in sqlite_commits.cpp).
#include "store/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>

#include "clock_ms.h"
#include "json_writer.h"
#include "sending/gateway_text.h"
#include "sending/submission_outcome.h"
#include "store/event_json.h"
#include "store/sqlite/sqlite_database.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;

// Each step takes the file from the version before it to its own; a new version appends one.
const char* const kMigrations[] = {
    // 1: the first schema.
    // Rows are appended in arrival order (integer keys); only the posters' ids, which can be
    // random, go into an index of their own.
    "CREATE TABLE messages(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, account TEXT NOT NULL,"
    "  body TEXT NOT NULL, fmt INTEGER NOT NULL, report INTEGER NOT NULL, src_id TEXT NOT NULL,"
    "  service_id TEXT NOT NULL, created_ms INTEGER NOT NULL);"
    "CREATE TABLE recipients(id INTEGER PRIMARY KEY, message INTEGER NOT NULL REFERENCES messages(seq),"
    "  idx INTEGER NOT NULL, account TEXT NOT NULL, dest TEXT NOT NULL, state INTEGER NOT NULL,"
    "  due_ms INTEGER NOT NULL, error INTEGER NOT NULL DEFAULT 0, updated_ms INTEGER NOT NULL);"
    "CREATE INDEX recipients_by_message ON recipients(message, idx);"
    "CREATE INDEX recipients_by_state ON recipients(account, state, due_ms);"
    "CREATE TABLE parts(recipient INTEGER NOT NULL, idx INTEGER NOT NULL, msg_id TEXT NOT NULL,"
    "  error INTEGER NOT NULL, stat TEXT NOT NULL DEFAULT '', submit_time TEXT NOT NULL DEFAULT '',"
    "  done_time TEXT NOT NULL DEFAULT '', report_ms INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY(recipient, idx)) WITHOUT ROWID;"
    "CREATE INDEX parts_by_msg_id ON parts(msg_id);"
    "CREATE TABLE events(cursor INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, body TEXT NOT "
    "NULL);"
    "CREATE INDEX events_by_account ON events(account, cursor);"
    "CREATE TABLE webhook_cursors(account TEXT PRIMARY KEY, cursor INTEGER NOT NULL) WITHOUT ROWID;",
    // 2: an index for each state that is looked up, holding only the rows in that state: a change
    // of state touches only the indexes of the states it leaves and enters, instead of one index
    // of every row.
    "DROP INDEX recipients_by_state;"
    "CREATE INDEX recipients_queued ON recipients(account, due_ms) WHERE state = 0;"
    "CREATE INDEX recipients_sending ON recipients(account) WHERE state = 1;"
    "CREATE INDEX recipients_accepted ON recipients(account, updated_ms) WHERE state = 2;",
    // 3: a message posted under an Idempotency-Key keeps the key whole and its place in the post,
    // and a repost is found by them. Rows from before are marked (idem_item -2): they were
    // found by the id made from the key, and still are.
    "ALTER TABLE messages ADD COLUMN idem_key TEXT;"
    "ALTER TABLE messages ADD COLUMN idem_item INTEGER;"
    "UPDATE messages SET idem_item = -2;"
    "CREATE UNIQUE INDEX messages_by_key ON messages(idem_key, idem_item) WHERE idem_key IS NOT NULL;",
    // 4: deliveries from the gateway that left no other trace to know them by (unmatched
    // reports, messages from handsets), so one sent again is not stored twice.
    "CREATE TABLE deliveries_seen(account TEXT NOT NULL, key TEXT NOT NULL, seen_ms INTEGER NOT NULL,"
    "  PRIMARY KEY(account, key)) WITHOUT ROWID;"
    "CREATE INDEX deliveries_seen_by_time ON deliveries_seen(seen_ms);",
    // 5: messages are looked up by a recipient's number. Neither column changes once a row is in,
    // so a change of state never touches this index (the state indexes stay the partial ones of
    // step 2); each new recipient adds one entry.
    "CREATE INDEX recipients_by_dest ON recipients(dest, message);",
};
static_assert(std::size(kMigrations) == SqliteStore::kSchemaVersion);

bool Migrate(SqliteDatabase& db, std::string& error) {
    Statement& version = db.Prepare("PRAGMA user_version");
    int64_t current = version.Step() ? version.Int(0) : -1;
    version.Reset();
    if (current < 0 || current > SqliteStore::kSchemaVersion) {
        error = "schema version " + std::to_string(current) + " is not one this relay knows (it writes " +
                std::to_string(SqliteStore::kSchemaVersion) + ")";
        return false;
    }
    for (int64_t next = current + 1; next <= SqliteStore::kSchemaVersion; ++next) {
        std::string step = std::string("BEGIN IMMEDIATE;") + kMigrations[next - 1] +
                           "PRAGMA user_version = " + std::to_string(next) + ";COMMIT;";
        if (!db.Exec(step.c_str())) {
            error = "migrating to schema version " + std::to_string(next) + ": " + db.Error();
            db.Exec("ROLLBACK");
            return false;
        }
    }
    return true;
}

// The files hold message texts (one-time codes among them): only this user may read them. The
// folder is made 0700 when it is missing, and the database is created 0600 before SQLite opens
// it, since SQLite gives its -wal and -shm files the database's own mode. Files an older relay
// left readable by others are narrowed.
bool PrepareFiles(const std::string& path, std::string& error) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder.string() + ": " + std::strerror(errno);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && (info.st_mode & 077) != 0) ok = ::fchmod(fd, info.st_mode & 0700) == 0;
    ::close(fd);
    if (!ok) {
        error = path + ": not a regular file this user can keep to itself";
        return false;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = path + suffix;
        if (::stat(side.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
            ::chmod(side.c_str(), info.st_mode & 0700) != 0) {
            error = side + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

void SqliteStore::SetState(const std::string& account, int64_t recipient, State from, State state, int error,
                           int64_t nowMs, int64_t dueMs) {
    --batchCounts_[account][from];
    ++batchCounts_[account][state];
    rows_.SetState(recipient, static_cast<int64_t>(state), error, nowMs, dueMs);
}

namespace {

json RecipientEvent(const char* type, const std::string& account, const std::string& messageId,
                    const std::string& to, State state, int error) {
    json event = {{"type", type}, {"account", account},        {"message_id", messageId},
                  {"to", to},     {"state", StateName(state)}, {"at_ms", WallNowMs()}};
    if (error != 0) event["result"] = error, event["meaning"] = ResultMeaning(error);
    return event;
}

}  // namespace

// One event per message sent, so written directly: the text RecipientEvent and PartsJson would
// give.
std::string OutcomeEventText(const Submission& submission, State state, int error,
                             const std::vector<PartResult>& parts, int64_t atMs) {
    std::string text;
    text.reserve(160 + submission.messageId.size() + 40 * parts.size());
    JsonWriter out(text);
    out.Open().Key("account").String(submission.account).Key("at_ms").Int(atMs);
    if (error != 0) out.Key("meaning").String(ResultMeaning(error));
    out.Key("message_id").String(submission.messageId).Key("parts").OpenList();
    for (const PartResult& part : parts)
        out.Open().Key("msg_id").String(part.msgId).Key("result").Int(part.error).Close();
    out.CloseList();
    if (error != 0) out.Key("result").Int(error);
    out.Key("state").String(StateName(state)).Key("to").String(submission.to).Key("type").String("outcome");
    out.Close();
    return text;
}

State MessageRecord::Combined() const {
    std::vector<State> states;
    for (const RecipientRecord& recipient : recipients) states.push_back(recipient.state);
    return CombinedState(states, report);
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, std::string& error) {
    if (!PrepareFiles(path, error)) return nullptr;
    auto writer = SqliteDatabase::Open(path, error);
    if (!writer) return nullptr;
    // WAL keeps readers beside the one writer; FULL syncs the log at every commit, so a commit
    // that returned survives a power cut.
    // Checkpoints are left to a thread of their own (see RunCheckpoints); a cache that holds a
    // large batch keeps the writer from spilling pages in the middle of a transaction.
    if (!writer->Exec("PRAGMA journal_mode = WAL") || !writer->Exec("PRAGMA synchronous = FULL") ||
        !writer->Exec("PRAGMA wal_autocheckpoint = 0") || !writer->Exec("PRAGMA cache_size = -8192")) {
        error = path + ": " + writer->Error();
        return nullptr;
    }
    Statement& mode = writer->Prepare("PRAGMA journal_mode");
    if (!mode.Step() || mode.Text(0) != "wal") {
        error = path + ": the file system does not allow WAL mode";
        return nullptr;
    }
    mode.Reset();
    if (!Migrate(*writer, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    writer->WatchLog();
    auto reader = SqliteDatabase::Open(path, error);
    auto checkpointer = reader ? SqliteDatabase::Open(path, error) : nullptr;
    if (!reader || !checkpointer) return nullptr;
    reader->Exec("PRAGMA cache_size = -32768");
    std::unique_ptr<SqliteStore> store(
        new SqliteStore(std::move(writer), std::move(reader), std::move(checkpointer)));
    store->walPath_ = path + "-wal";
    return store;
}

void SqliteStore::AddEvent(const std::string& account, std::string body) {
    rows_.AddEvent(account, std::move(body));
}

bool SqliteStore::FlushRows(SqliteDatabase& db) { return rows_.Flush(db, batchCursor_); }

namespace {

// The message posted before under this id or key: its seq, 0 when there is none.
bool FindPosted(SqliteDatabase& db, const NewMessage& message, int64_t& seq) {
    seq = 0;
    if (message.key.empty()) {
        Statement& byId = db.Prepare("SELECT seq FROM messages WHERE id = ?1");
        if (byId.Bind(1, message.id).Step()) seq = byId.Int(0);
        bool ok = !byId.Failed();
        byId.Reset();  // an open statement would keep a read of the file past the commit
        return ok;
    }
    Statement& byKey = db.Prepare("SELECT seq FROM messages WHERE idem_key = ?1 AND idem_item = ?2");
    if (byKey.Bind(1, message.key).Bind(2, int64_t{message.keyItem}).Step()) seq = byKey.Int(0);
    bool ok = !byKey.Failed();
    byKey.Reset();
    if (!ok || seq != 0) return ok;
    // A file from before keys were kept found a repost by the id it made of the key.
    std::string legacyId =
        message.keyItem < 0 ? message.key : message.key.substr(0, 58) + ":" + std::to_string(message.keyItem);
    Statement& legacy = db.Prepare("SELECT seq FROM messages WHERE id = ?1 AND idem_item = -2");
    if (legacy.Bind(1, legacyId).Step()) seq = legacy.Int(0);
    ok = !legacy.Failed();
    legacy.Reset();
    return ok;
}

// Whether the message stored as seq is this one: every field and the recipients in order.
bool SameContent(SqliteDatabase& db, int64_t seq, const NewMessage& message, bool& same) {
    Statement& fields =
        db.Prepare("SELECT account, body, fmt, report, src_id, service_id FROM messages WHERE seq = ?1");
    if (!fields.Bind(1, seq).Step()) return false;
    same = fields.Text(0) == message.account && fields.Text(1) == message.body &&
           fields.Int(2) == message.fmt && (fields.Int(3) != 0) == message.report &&
           fields.Text(4) == message.srcId && fields.Text(5) == message.serviceId;
    fields.Reset();
    Statement& dests = db.Prepare("SELECT dest FROM recipients WHERE message = ?1 ORDER BY idx");
    dests.Bind(1, seq);
    std::vector<std::string> to;
    while (dests.Step()) to.push_back(dests.Text(0));
    same = same && to == message.to;
    bool ok = !dests.Failed();
    dests.Reset();
    return ok;
}

bool SameMessage(const NewMessage& a, const NewMessage& b) {
    return a.account == b.account && a.body == b.body && a.fmt == b.fmt && a.report == b.report &&
           a.srcId == b.srcId && a.serviceId == b.serviceId && a.to == b.to;
}

// What a repost is found by: the id, or the key and the item's place (apart: neither holds a
// NUL, and the two kinds are marked).
std::string Identity(const NewMessage& message) {
    if (message.key.empty()) return "i" + message.id;
    return "k" + message.key + '\0' + std::to_string(message.keyItem);
}

// For each message of a post, the first of the post with the same identity (itself when none):
// one pass, so a post of many messages is not compared pair by pair.
std::vector<size_t> FirstOfIdentity(std::span<const NewMessage> messages) {
    std::vector<size_t> first(messages.size());
    std::unordered_map<std::string, size_t> seen;
    seen.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        first[i] = seen.emplace(Identity(messages[i]), i).first->second;
    return first;
}

// An id of its own for a message whose id another message holds: a key's usual one, or one the
// relay made that a poster happened to give first.
std::string FreshId() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[40];
    std::snprintf(text, sizeof text, "key.%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

// Recipients picked for a change of state: (row id, message id, destination).
using PickedRecipients = std::vector<std::tuple<int64_t, std::string, std::string>>;

bool ReadPicked(Statement& select, PickedRecipients& found) {
    while (select.Step()) found.emplace_back(select.Int(0), select.Text(1), select.Text(2));
    if (select.Failed()) return false;
    select.Reset();
    return true;
}

}  // namespace

bool SqliteStore::PostedOutcome(SqliteDatabase& db, int64_t seq, EnqueueOutcome& outcome) {
    if (!FlushRows(db)) return false;
    Statement& existing = db.Prepare("SELECT id, report FROM messages WHERE seq = ?1");
    if (!existing.Bind(1, seq).Step()) return false;
    outcome.id = existing.Text(0);
    bool reportWanted = existing.Int(1) != 0;
    existing.Reset();
    Statement& states = db.Prepare("SELECT state FROM recipients WHERE message = ?1");
    states.Bind(1, seq);
    std::vector<State> found;
    while (states.Step()) found.push_back(static_cast<State>(states.Int(0)));
    if (states.Failed()) return false;
    outcome.created = false;
    outcome.state = CombinedState(found, reportWanted);
    return true;
}

std::vector<State> SqliteStore::AddRecipients(int64_t seq, const NewMessage& message, const std::string& id,
                                              int64_t nowMs) {
    std::vector<State> states(message.to.size(), State::Queued);
    // Taken only while nothing of the account waits in the queue, so a post never goes ahead of
    // messages posted before it; once one recipient does not fit, the rest of the post queues.
    std::shared_ptr<DirectClaims> claims;
    auto batchTake = batchDirect_.find(message.account);
    if (batchTake != batchDirect_.end()) {
        claims = batchTake->second.claims;
    } else {
        std::lock_guard<std::mutex> hold(directMutex_);
        auto found = direct_.find(message.account);
        if (found != direct_.end()) claims = found->second;
    }
    int64_t queued = batchCounts_[message.account][State::Queued];
    if (claims) {
        std::lock_guard<std::mutex> hold(countsMutex_);
        auto account = counts_.find(message.account);
        if (account != counts_.end()) queued += account->second[State::Queued];
    }
    std::unique_lock<std::mutex> room;
    if (claims && queued == 0) room = std::unique_lock<std::mutex>(claims->mutex);
    for (size_t r = 0; r < message.to.size(); ++r) {
        const int64_t recipient = nextRecipientId_++;
        if (room.owns_lock() && claims->take && claims->room > 0) {
            Submission submission{recipient,        id,          message.account, message.to[r],
                                  message.body,     message.fmt, message.report,  message.srcId,
                                  message.serviceId};
            const int parts = PartsOf(submission);
            if (parts <= claims->room) {
                claims->room -= parts;
                claims->taken += parts;
                DirectTake& take = batchDirect_[message.account];
                take.claims = claims;
                take.parts += parts;
                take.submissions.push_back(std::move(submission));
                states[r] = State::Sending;
            }
        }
        if (states[r] == State::Queued && room.owns_lock()) room.unlock();
        rows_.AddRecipient(recipient, seq, static_cast<int64_t>(r), message.account, message.to[r],
                           static_cast<int64_t>(states[r]), nowMs);
        ++batchCounts_[message.account][states[r]];
    }
    return states;
}

void SqliteStore::HandOverDirect() {
    std::map<std::string, DirectTake> taken;
    taken.swap(batchDirect_);
    for (auto& [account, take] : taken) {
        std::lock_guard<std::mutex> hold(take.claims->mutex);
        take.claims->taken -= take.parts;
        if (take.claims->take) {
            take.claims->take(std::move(take.submissions));
            continue;
        }
        // The sender stopped while the post was written: back to the queue, unsent. Queued for the
        // writer directly, as a closing store refuses new writes but writes those it has.
        std::vector<int64_t> recipients;
        for (const Submission& submission : take.submissions) recipients.push_back(submission.recipientId);
        std::lock_guard<std::mutex> jobs(mutex_);
        jobs_.push_back({[this, account, recipients, now = WallNowMs()](SqliteDatabase&) {
                             for (int64_t recipient : recipients)
                                 SetState(account, recipient, State::Sending, State::Queued, 0, now, now);
                             return true;
                         },
                         nullptr, 0});
    }
}

void SqliteStore::DropDirect() {
    for (auto& [account, take] : batchDirect_) {
        std::lock_guard<std::mutex> hold(take.claims->mutex);
        take.claims->taken -= take.parts;
    }
    batchDirect_.clear();
}

bool SqliteStore::TakeDirectClaims(const std::string& account, std::shared_ptr<DirectClaims> claims) {
    std::lock_guard<std::mutex> hold(directMutex_);
    direct_[account] = std::move(claims);
    return true;
}

StoreStatus SqliteStore::Enqueue(std::span<const NewMessage> messages, std::vector<EnqueueOutcome>& out) {
    // Found on the caller's thread: the writer's time is the store's ceiling.
    const std::vector<size_t> first = FirstOfIdentity(messages);
    bool conflict = false;
    bool ok = Submit(
        [&](SqliteDatabase& db) {
            out.assign(messages.size(), {});
            conflict = false;
            int64_t now = WallNowMs();
            if (!FlushRows(db)) return false;
            // First every message posted before is found and compared: a post that names one with
            // other content is refused whole, before anything of it is written.
            std::vector<int64_t> posted(messages.size(), 0);
            for (size_t i = 0; i < messages.size(); ++i) {
                const NewMessage& message = messages[i];
                const char* field = message.key.empty() ? "id" : "Idempotency-Key";
                if (message.madeId) continue;  // nothing to find, nor to compare within the post
                if (!FindPosted(db, message, posted[i])) return false;
                bool same = true;
                if (posted[i] != 0 && !SameContent(db, posted[i], message, same)) return false;
                if (same && first[i] != i) same = SameMessage(messages[first[i]], message);
                if (!same) out[i].conflict = field, conflict = true;
            }
            if (conflict) return true;
            for (size_t i = 0; i < messages.size(); ++i) {
                const NewMessage& message = messages[i];
                if (posted[i] != 0) {
                    if (!PostedOutcome(db, posted[i], out[i])) return false;
                    continue;
                }
                // Posted twice in this post: the first is the one.
                if (first[i] != i) {
                    out[i] = out[first[i]];
                    out[i].created = false;
                    continue;
                }
                std::string id = message.id;
                for (int attempt = 0;; ++attempt) {
                    Statement& insert = db.Prepare(
                        "INSERT INTO messages(id, account, body, fmt, report, src_id, service_id, created_ms,"
                        " idem_key, idem_item) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                        " ON CONFLICT(id) DO NOTHING");
                    insert.Bind(1, id)
                        .Bind(2, message.account)
                        .Bind(3, message.body)
                        .Bind(4, int64_t{message.fmt})
                        .Bind(5, int64_t{message.report})
                        .Bind(6, message.srcId)
                        .Bind(7, message.serviceId)
                        .Bind(8, now);
                    if (!message.key.empty()) insert.Bind(9, message.key).Bind(10, int64_t{message.keyItem});
                    if (!insert.Run()) return false;
                    if (db.Changes() != 0) break;
                    // The id a key makes is held by a message of another id or key: this one gets
                    // one of its own, and is found again by its key.
                    if ((message.key.empty() && !message.madeId) || attempt > 3) return false;
                    id = FreshId();
                }
                const std::vector<State> states = AddRecipients(db.LastRowId(), message, id, now);
                out[i].id = id;
                out[i].created = true;
                out[i].state = CombinedState(states, message.report);
            }
            return true;
        },
        true, std::max<size_t>(1, messages.size()));
    if (!ok) return StoreStatus::Failed;
    return conflict ? StoreStatus::Conflict : StoreStatus::Ok;
}

StoreStatus SqliteStore::Claim(const std::string& account, int max, std::vector<Submission>& out) {
    out.clear();
    bool ok = Submit(
        [&](SqliteDatabase& db) {
            out.clear();
            if (!FlushRows(db)) return false;
            Statement& select = db.Prepare(
                "SELECT r.id, m.id, r.dest, m.body, m.fmt, m.report, m.src_id, m.service_id"
                " FROM recipients r JOIN messages m ON m.seq = r.message"
                " WHERE r.account = ?1 AND r.state = 0 AND r.due_ms <= ?2 ORDER BY "
                "r.due_ms, r.id"
                " LIMIT ?3");
            int64_t now = WallNowMs();
            select.Bind(1, account).Bind(2, now).Bind(3, int64_t{max});
            while (select.Step()) {
                Submission submission;
                submission.recipientId = select.Int(0);
                submission.messageId = select.Text(1);
                submission.account = account;
                submission.to = select.Text(2);
                submission.body = select.Text(3);
                submission.fmt = static_cast<int>(select.Int(4));
                submission.report = select.Int(5) != 0;
                submission.srcId = select.Text(6);
                submission.serviceId = select.Text(7);
                out.push_back(std::move(submission));
            }
            if (select.Failed()) return false;
            select.Reset();
            for (const Submission& submission : out)
                SetState(account, submission.recipientId, State::Queued, State::Sending, 0, now);
            return true;
        },
        true);
    if (!ok) out.clear();
    return ok ? StoreStatus::Ok : StoreStatus::Failed;
}

void SqliteStore::Requeue(const Submission& submission, int64_t dueMs, int error) {
    Submit(
        [this, recipient = submission.recipientId, account = submission.account, error, dueMs,
         now = WallNowMs()](SqliteDatabase&) {
            SetState(account, recipient, State::Sending, State::Queued, error, now, dueMs);
            return true;
        },
        false, 0, true);
}

void SqliteStore::Outcome(const Submission& submission, State state, int error,
                          std::vector<PartResult> parts) {
    // The event's text is made here, on the caller's thread, to keep the writer's cycles short.
    const int64_t now = WallNowMs();
    std::string body = OutcomeEventText(submission, state, error, parts, now);
    // Not mutable, and the body is copied into the batch's rows: a failed batch runs each write
    // again alone, and the second run must store what the first would have.
    Submit(
        [this, recipient = submission.recipientId, account = submission.account, state, error, now,
         parts = std::move(parts), body = std::move(body)](SqliteDatabase& db) {
            SetState(account, recipient, State::Sending, state, error, now);
            for (size_t i = 0; i < parts.size(); ++i)
                rows_.AddPart(recipient, static_cast<int64_t>(i), parts[i].msgId, parts[i].error);
            AddEvent(account, body);
            return held_.empty() && batchHeld_.empty() ? true : ApplyHeldReports(db, account, parts);
        },
        false, 0, true);
}

void SqliteStore::MarkAccepted(const Submission& submission, std::vector<PartResult> parts) {
    Outcome(submission, State::Accepted, 0, std::move(parts));
}

void SqliteStore::MarkRefused(const Submission& submission, int error, std::vector<PartResult> parts) {
    Outcome(submission, State::Refused, error, std::move(parts));
}

void SqliteStore::MarkUnknown(const Submission& submission, int error, std::vector<PartResult> parts) {
    Outcome(submission, State::Unknown, error, std::move(parts));
}

bool SqliteStore::SeenBefore(SqliteDatabase& db, const std::string& account, const std::string& key,
                             bool& seen) {
    Statement& insert = db.Prepare(
        "INSERT INTO deliveries_seen(account, key, seen_ms) VALUES(?1, ?2, ?3) ON CONFLICT DO NOTHING");
    if (!insert.Bind(1, account).Bind(2, key).Bind(3, WallNowMs()).Run()) return false;
    seen = db.Changes() == 0;
    return true;
}

bool SqliteStore::ApplyReport(SqliteDatabase& db, const std::string& account, const StatusReport& report,
                              bool holdUnmatched, const Stored& stored) {
    // The rows held back are written first only when they bear on this report: a part with its
    // Msg_Id (its outcome is in this batch), or, once found, anything of its recipient. Otherwise
    // they stay held, to go in with the rest of the batch's in a few statements: written before
    // each report, a batch of outcomes and reports went in one row at a time.
    if (rows_.HoldsMsgId(report.msgId) && !FlushRows(db)) return false;
    // A Msg_Id can come round again in time: the newest part that carries it.
    Statement& find = db.Prepare(
        "SELECT p.recipient, p.idx, m.id, r.dest, r.state, p.stat, p.done_time FROM parts p"
        " JOIN recipients r ON r.id = p.recipient JOIN messages m ON m.seq = r.message"
        " WHERE p.msg_id = ?1 AND r.account = ?2"
        " ORDER BY p.recipient DESC LIMIT 1");
    bool found = find.Bind(1, report.msgId).Bind(2, account).Step();
    if (found && rows_.HoldsRecipient(find.Int(0))) {
        find.Reset();
        if (!FlushRows(db)) return false;
        found = find.Bind(1, report.msgId).Bind(2, account).Step();
    }
    if (!found) {
        if (find.Failed()) return false;
        find.Reset();
        if (holdUnmatched) {
            // A long text's outcome is written once its last part is answered, and a report
            // of an earlier part can come before that: held until the outcome or a time-out.
            batchHeld_.push_back({nextHeldId_++, account, report, WallNowMs(), stored});
            return true;
        }
        if (stored) batchStored_.push_back(stored);
        // The gateway sends a report again when our answer did not reach it: told once.
        bool seen = false;
        if (!SeenBefore(db, account, "report:" + report.msgId + ":" + report.stat + ":" + report.doneTime,
                        seen))
            return false;
        if (seen) return true;
        json event = {{"type", "report_unmatched"}, {"account", account}, {"at_ms", WallNowMs()}};
        PutGatewayText(event, "msg_id", report.msgId);
        PutGatewayText(event, "stat", report.stat);
        PutGatewayText(event, "done_time", report.doneTime);
        AddEvent(account, JsonText(event));
        return true;
    }
    int64_t recipient = find.Int(0), index = find.Int(1);
    std::string messageId = find.Text(2), to = find.Text(3);
    State state = static_cast<State>(find.Int(4));
    const bool repeated =
        !find.Text(5).empty() && find.Text(5) == report.stat && find.Text(6) == report.doneTime;
    find.Reset();
    if (stored) batchStored_.push_back(stored);
    if (repeated) return true;  // sent again by the gateway: the part has it already
    Statement& update = db.Prepare(
        "UPDATE parts SET stat = ?3, submit_time = ?4, done_time = ?5, report_ms = ?6"
        " WHERE recipient = ?1 AND idx = ?2");
    if (!update.Bind(1, recipient)
             .Bind(2, index)
             .Bind(3, report.stat)
             .Bind(4, report.submitTime)
             .Bind(5, report.doneTime)
             .Bind(6, WallNowMs())
             .Run())
        return false;
    // The recipient is settled once every part has its report (a late one after
    // no_report is kept on its part, but the final state stays).
    if (state != State::Accepted) return true;
    Statement& parts = db.Prepare("SELECT msg_id, error, stat FROM parts WHERE recipient = ?1 ORDER BY idx");
    parts.Bind(1, recipient);
    bool allReported = true, allDelivered = true;
    json partList = json::array();
    while (parts.Step()) {
        std::string stat = parts.Text(2);
        allReported = allReported && !stat.empty();
        allDelivered = allDelivered && stat == "DELIVRD";
        json part = {{"msg_id", parts.Text(0)}, {"result", parts.Int(1)}};
        PutGatewayText(part, "stat", stat);
        partList.push_back(std::move(part));
    }
    if (parts.Failed()) return false;
    if (!allReported) return true;
    State settled = allDelivered ? State::Delivered : State::Undelivered;
    parts.Reset();
    SetState(account, recipient, State::Accepted, settled, 0, WallNowMs());
    json event = RecipientEvent("report", account, messageId, to, settled, 0);
    PutGatewayText(event, "stat", report.stat);
    PutGatewayText(event, "submit_time", report.submitTime);
    PutGatewayText(event, "done_time", report.doneTime);
    event["parts"] = partList;
    AddEvent(account, JsonText(event));
    return true;
}

void SqliteStore::RecordReport(const std::string& account, StatusReport report,
                               std::function<void()> stored) {
    Stored done = stored ? std::make_shared<const std::function<void()>>(std::move(stored)) : nullptr;
    Submit(
        [this, account, report = std::move(report), done](SqliteDatabase& db) {
            return ReleaseHeldReports(db, account, WallNowMs() - kReportHoldMs) &&
                   ApplyReport(db, account, report, true, done);
        },
        false);
}

bool SqliteStore::ApplyHeldReports(SqliteDatabase& db, const std::string& account,
                                   const std::vector<PartResult>& parts) {
    for (const PartResult& part : parts) {
        if (part.msgId.empty()) continue;
        for (auto* list : {&held_, &batchHeld_})
            for (const HeldReport& held : *list)
                if (held.msgId() == part.msgId && held.account == account && !batchConsumed_.count(held.id)) {
                    batchConsumed_.insert(held.id);
                    if (!ApplyReport(db, account, held.report, false, held.stored)) return false;
                }
    }
    return true;
}

bool SqliteStore::ReleaseHeldReports(SqliteDatabase& db, const std::string& account, int64_t heldBeforeMs) {
    for (auto* list : {&held_, &batchHeld_})
        for (const HeldReport& held : *list)
            if (held.account == account && held.heldMs < heldBeforeMs && !batchConsumed_.count(held.id)) {
                batchConsumed_.insert(held.id);
                if (!ApplyReport(db, account, held.report, false, held.stored)) return false;
            }
    return true;
}

void SqliteStore::RecordMo(IncomingMessage message, std::function<void()> stored) {
    json event = MoEvent(message, WallNowMs());
    Stored done = stored ? std::make_shared<const std::function<void()>>(std::move(stored)) : nullptr;
    Submit(
        [this, account = std::move(message.account), key = "mo:" + message.deliveries,
         known = !message.deliveries.empty(), body = JsonText(event), done](SqliteDatabase& db) {
            bool seen = false;
            if (known && !SeenBefore(db, account, key, seen)) return false;
            if (!seen) AddEvent(account, body);
            if (done) batchStored_.push_back(done);
            return true;
        },
        false);
}

int64_t SqliteStore::RecoverSending(const std::string& account, bool resend) {
    int64_t count = -1;
    Submit(
        [&](SqliteDatabase& db) {
            if (!FlushRows(db)) return false;
            Statement& select = db.Prepare(
                "SELECT r.id, m.id, r.dest FROM recipients r JOIN messages m ON m.seq = r.message"
                " WHERE r.account = ?1 AND r.state = 1 ORDER BY r.id");
            select.Bind(1, account);
            PickedRecipients found;
            if (!ReadPicked(select, found)) return false;
            int64_t now = WallNowMs();
            for (const auto& [recipient, messageId, to] : found) {
                State next = resend ? State::Queued : State::Unknown;
                SetState(account, recipient, State::Sending, next, 0, now, now);
                if (!resend)
                    AddEvent(account, JsonText(RecipientEvent("outcome", account, messageId, to, next, 0)));
            }
            count = static_cast<int64_t>(found.size());
            return true;
        },
        true);
    return count;
}

int64_t SqliteStore::ExpireReports(const std::string& account, int64_t acceptedBeforeMs) {
    int64_t count = -1;
    Submit(
        [&](SqliteDatabase& db) {
            if (!ReleaseHeldReports(db, account, WallNowMs() - kReportHoldMs)) return false;
            if (!FlushRows(db)) return false;
            // A gateway sends an unanswered delivery again within minutes, not days.
            Statement& forget = db.Prepare("DELETE FROM deliveries_seen WHERE account = ?1 AND seen_ms < ?2");
            if (!forget.Bind(1, account).Bind(2, WallNowMs() - kSeenKeepMs).Run()) return false;
            Statement& select = db.Prepare(
                "SELECT r.id, m.id, r.dest FROM recipients r JOIN messages m ON m.seq = r.message"
                " WHERE r.account = ?1 AND r.state = 2 AND m.report = 1 AND r.updated_ms < "
                "?2");
            select.Bind(1, account).Bind(2, acceptedBeforeMs);
            PickedRecipients found;
            if (!ReadPicked(select, found)) return false;
            int64_t now = WallNowMs();
            for (const auto& [recipient, messageId, to] : found) {
                SetState(account, recipient, State::Accepted, State::NoReport, 0, now);
                AddEvent(account,
                         JsonText(RecipientEvent("outcome", account, messageId, to, State::NoReport, 0)));
            }
            count = static_cast<int64_t>(found.size());
            return true;
        },
        true);
    return count;
}

namespace {

// The message of this row with its recipients and their parts, read inside the caller's
// transaction; false when it is not there or the read failed (failed says which).
bool ReadMessage(SqliteDatabase& db, int64_t seq, MessageRecord& record, bool& failed) {
    Statement& message = db.Prepare("SELECT id, account, report, created_ms FROM messages WHERE seq = ?1");
    if (!message.Bind(1, seq).Step()) {
        failed = failed || message.Failed();
        message.Reset();
        return false;
    }
    record.id = message.Text(0);
    record.account = message.Text(1);
    record.report = message.Int(2) != 0;
    record.createdMs = message.Int(3);
    message.Reset();
    std::vector<int64_t> ids;
    Statement& recipients = db.Prepare(
        "SELECT id, dest, state, error, updated_ms FROM recipients WHERE message = ?1 ORDER BY idx");
    recipients.Bind(1, seq);
    while (recipients.Step()) {
        ids.push_back(recipients.Int(0));
        RecipientRecord recipient;
        recipient.to = recipients.Text(1);
        recipient.state = static_cast<State>(recipients.Int(2));
        recipient.error = static_cast<int>(recipients.Int(3));
        recipient.updatedMs = recipients.Int(4);
        record.recipients.push_back(std::move(recipient));
    }
    failed = failed || recipients.Failed();
    recipients.Reset();
    for (size_t i = 0; i < ids.size(); ++i) {
        Statement& parts = db.Prepare(
            "SELECT msg_id, error, stat, submit_time, done_time, report_ms FROM parts WHERE recipient = ?1"
            " ORDER BY idx");
        parts.Bind(1, ids[i]);
        while (parts.Step())
            record.recipients[i].parts.push_back({parts.Text(0), static_cast<int>(parts.Int(1)),
                                                  parts.Text(2), parts.Text(3), parts.Text(4), parts.Int(5)});
        failed = failed || parts.Failed();
        parts.Reset();
    }
    return !failed;
}

// The messages of the rows the query gives (the key bound as ?1, the limit as ?2), in its order,
// all from one snapshot.
LookupStatus ReadMessages(SqliteDatabase& db, const char* query, const std::string& key, int limit,
                          std::vector<MessageRecord>& out) {
    out.clear();
    if (!db.Exec("BEGIN")) return LookupStatus::Failed;
    Statement& select = db.Prepare(query);
    select.Bind(1, key).Bind(2, int64_t{limit});
    std::vector<int64_t> seqs;
    while (select.Step()) seqs.push_back(select.Int(0));
    bool failed = select.Failed();
    select.Reset();
    for (int64_t seq : seqs) {
        if (failed) break;
        MessageRecord record;
        if (ReadMessage(db, seq, record, failed)) out.push_back(std::move(record));
    }
    db.Exec("COMMIT");
    if (failed) out.clear();
    return failed ? LookupStatus::Failed : LookupStatus::Ok;
}

}  // namespace

std::optional<MessageRecord> SqliteStore::Find(const std::string& id) {
    std::lock_guard<std::mutex> hold(readerMutex_);
    SqliteDatabase& db = *reader_;
    db.Exec("BEGIN");  // one snapshot for the message and its parts
    Statement& message = db.Prepare("SELECT seq FROM messages WHERE id = ?1");
    std::optional<int64_t> seq;
    if (message.Bind(1, id).Step()) seq = message.Int(0);
    message.Reset();
    MessageRecord record;
    bool failed = false;
    bool found = seq && ReadMessage(db, *seq, record, failed);
    db.Exec("COMMIT");
    if (!found) return std::nullopt;
    return record;
}

LookupStatus SqliteStore::FindByNumber(const std::string& to, int limit, std::vector<MessageRecord>& out) {
    std::lock_guard<std::mutex> hold(readerMutex_);
    // A number appears once in a message (the post's check), so each row is a message of its own;
    // read backwards on recipients_by_dest, the newest first.
    return ReadMessages(*reader_,
                        "SELECT message FROM recipients WHERE dest = ?1 ORDER BY message DESC LIMIT ?2", to,
                        limit, out);
}

LookupStatus SqliteStore::FindByMsgId(const std::string& msgId, int limit, std::vector<MessageRecord>& out) {
    std::lock_guard<std::mutex> hold(readerMutex_);
    // Two parts of one message can share a Msg_Id (their gateway's numbers came round): the
    // message once.
    return ReadMessages(*reader_,
                        "SELECT DISTINCT r.message FROM parts p JOIN recipients r ON r.id = p.recipient"
                        " WHERE p.msg_id = ?1 ORDER BY r.message DESC LIMIT ?2",
                        msgId, limit, out);
}

bool SqliteStore::ValidCursor(const std::string& cursor) {
    if (cursor.empty()) return true;
    if (cursor.size() > 18) return false;
    for (char c : cursor)
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {
int64_t CursorNumber(const std::string& cursor) { return cursor.empty() ? 0 : std::stoll(cursor); }
}  // namespace

std::vector<EventRecord> SqliteStore::EventsAfter(const std::string& cursor, int limit,
                                                  const std::string& account) {
    std::vector<EventRecord> events;
    if (!ValidCursor(cursor)) return events;
    std::lock_guard<std::mutex> hold(readerMutex_);
    Statement& select =
        account.empty()
            ? reader_->Prepare(
                  "SELECT cursor, account, body FROM events WHERE cursor > ?1 ORDER BY cursor LIMIT ?2")
            : reader_->Prepare(
                  "SELECT cursor, account, body FROM events WHERE account = ?3 AND cursor > ?1 ORDER BY "
                  "cursor"
                  " LIMIT ?2");
    select.Bind(1, CursorNumber(cursor)).Bind(2, int64_t{limit});
    if (!account.empty()) select.Bind(3, account);
    while (select.Step()) {
        EventRecord event;
        event.cursor = std::to_string(select.Int(0));
        event.account = select.Text(1);
        std::string body = select.Text(2);
        // A row an older relay wrote without its body is shown for what it is, so that readers
        // and webhooks move past it instead of failing on it for ever.
        if (!EventBodyWellFormed(body))
            body = "{\"type\":\"damaged\",\"account\":" + JsonText(json(event.account)) + "}";
        event.json = EventWithCursor(event.cursor, body);
        events.push_back(std::move(event));
    }
    select.Reset();
    return events;
}

std::string SqliteStore::LatestCursor() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastCursor_ == 0 ? "" : std::to_string(lastCursor_);
}

bool SqliteStore::WaitForEvents(const std::string& cursor, int64_t timeoutMs) {
    if (!ValidCursor(cursor)) return false;
    int64_t after = CursorNumber(cursor);
    std::unique_lock<std::mutex> hold(mutex_);
    return eventsCommitted_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        return closing_ || lastCursor_ > after;
    }) && lastCursor_ > after;
}

bool SqliteStore::AnyQueued(const std::string& account) {
    // The counts as committed: a post is counted before its answer (and the sender's nudge).
    std::lock_guard<std::mutex> hold(countsMutex_);
    auto found = counts_.find(account);
    if (found == counts_.end()) return false;
    auto queued = found->second.find(State::Queued);
    return queued != found->second.end() && queued->second > 0;
}

std::map<std::string, std::map<State, int64_t>> SqliteStore::CountByState() {
    std::lock_guard<std::mutex> hold(countsMutex_);
    return counts_;
}

std::string SqliteStore::WebhookCursor(const std::string& account) {
    std::lock_guard<std::mutex> hold(readerMutex_);
    Statement& select = reader_->Prepare("SELECT cursor FROM webhook_cursors WHERE account = ?1");
    std::string cursor = select.Bind(1, account).Step() ? std::to_string(select.Int(0)) : "";
    select.Reset();
    return cursor;
}

bool SqliteStore::SetPageLimit(int64_t pages) {
    // SQLite takes the larger of this and the file's present size; "no limit" is its largest.
    int64_t limit = pages > 0 ? pages : 4294967294;
    return Submit(
        [this, limit](SqliteDatabase& db) {
            // The rows held back so far were written before it, in the order of the writes.
            if (!FlushRows(db)) return false;
            // A pragma takes no parameters; the text holds only this number of ours.
            std::string pragma = "PRAGMA max_page_count = " + std::to_string(limit);
            return db.Exec(pragma.c_str());
        },
        true);
}

void SqliteStore::SetWebhookCursor(const std::string& account, const std::string& cursor) {
    if (!ValidCursor(cursor) || cursor.empty()) return;
    int64_t number = CursorNumber(cursor);
    Submit(
        [account, number](SqliteDatabase& db) {
            Statement& upsert = db.Prepare(
                "INSERT INTO webhook_cursors(account, cursor) VALUES(?1, ?2)"
                " ON CONFLICT(account) DO UPDATE SET cursor = MAX(cursor, excluded.cursor)");
            return upsert.Bind(1, account).Bind(2, number).Run();
        },
        false);
}

}  // namespace brenvik::relay
