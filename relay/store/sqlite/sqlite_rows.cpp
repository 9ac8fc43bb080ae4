// The held-back rows of a write batch and the multi-row statements that write them.
#include "store/sqlite/sqlite_rows.h"

#include <array>
#include <cstdio>

#include "store/sqlite/sqlite_database.h"

namespace brenvik::relay {

namespace {

// Rows per statement, largest first: a batch is written in as few statements as these make.
constexpr std::array<size_t, 3> kChunks = {64, 8, 1};

// "head(?,?),(?,?)" for rows of arity placeholders, or "head?,?" for arity 0 (a list of single
// values); built once, so the text outlives every connection that caches a statement for it.
std::string Rows(const char* head, int arity, size_t rows) {
    std::string sql = head;
    for (size_t r = 0; r < rows; ++r) {
        if (arity == 0) {
            sql += r == 0 ? "?" : ",?";
            continue;
        }
        sql += r == 0 ? "(" : ",(";
        for (int i = 0; i < arity; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
    }
    return sql;
}

struct ChunkSql {
    std::array<std::string, kChunks.size()> text;
    ChunkSql(const char* head, int arity, const char* tail = "") {
        for (size_t i = 0; i < kChunks.size(); ++i) text[i] = Rows(head, arity, kChunks[i]) + tail;
    }
};

// Writes rows in chunks; bindRow binds one row from the given placeholder and returns the next.
// The rows outlive the statements' steps, so their text is bound without a copy.
template <typename Row, typename BindRow>
bool WriteChunks(SqliteDatabase& db, const ChunkSql& sql, const std::vector<Row>& rows, BindRow bindRow,
                 int64_t* lastRowId = nullptr) {
    size_t done = 0;
    for (size_t c = 0; c < kChunks.size(); ++c) {
        while (rows.size() - done >= kChunks[c]) {
            Statement& statement = db.Prepare(sql.text[c].c_str());
            int index = 1;
            for (size_t r = done; r < done + kChunks[c]; ++r) index = bindRow(statement, rows[r], index);
            if (!statement.Run()) return false;
            if (lastRowId) *lastRowId = db.LastRowId();
            done += kChunks[c];
        }
    }
    return true;
}

}  // namespace

void SqliteRows::AddRecipient(int64_t id, int64_t message, int64_t index, const std::string& account,
                              const std::string& dest, int64_t state, int64_t nowMs) {
    recipients_.push_back({id, message, index, account, dest, state, nowMs});
}

void SqliteRows::SetState(int64_t recipient, int64_t state, int64_t error, int64_t nowMs, int64_t dueMs) {
    states_.push_back({recipient, state, error, nowMs, dueMs});
}

void SqliteRows::AddPart(int64_t recipient, int64_t index, const std::string& msgId, int64_t error) {
    parts_.push_back({recipient, index, msgId, error});
}

void SqliteRows::AddEvent(const std::string& account, std::string body) {
    events_.push_back({account, std::move(body)});
}

bool SqliteRows::HoldsMsgId(const std::string& msgId) const {
    for (const Part& part : parts_)
        if (part.msgId == msgId) return true;
    return false;
}

bool SqliteRows::HoldsRecipient(int64_t recipient) const {
    for (const Part& part : parts_)
        if (part.recipient == recipient) return true;
    for (const StateChange& change : states_)
        if (change.recipient == recipient) return true;
    return false;
}

void SqliteRows::Clear() {
    recipients_.clear();
    states_.clear();
    parts_.clear();
    events_.clear();
}

bool SqliteRows::Flush(SqliteDatabase& db, int64_t& lastCursor) {
    // Recipients before their changes of state; the rest touch other tables.
    bool ok = FlushRecipients(db) && FlushStates(db) && FlushParts(db) && FlushEvents(db, lastCursor);
    Clear();
    return ok;
}

bool SqliteRows::FlushRecipients(SqliteDatabase& db) {
    static const ChunkSql sql(
        "INSERT INTO recipients(id, message, idx, account, dest, state, due_ms, updated_ms) VALUES", 8);
    return WriteChunks(db, sql, recipients_, [](Statement& s, const Recipient& row, int i) {
        s.Bind(i, row.id)
            .Bind(i + 1, row.message)
            .Bind(i + 2, row.index)
            .BindUncopied(i + 3, row.account)
            .BindUncopied(i + 4, row.dest);
        s.Bind(i + 5, row.state).Bind(i + 6, row.nowMs).Bind(i + 7, row.nowMs);
        return i + 8;
    });
}

bool SqliteRows::FlushStates(SqliteDatabase& db) {
    // The values are ?1 to ?4; the ids after them take the next numbers.
    static const ChunkSql sql(
        "UPDATE recipients SET state = ?1, error = ?2, updated_ms = ?3, due_ms = ?4"
        " WHERE id IN (",
        0, ")");
    // Runs of changes with the same values, in order, so a recipient changed twice ends as
    // the last change left it.
    size_t start = 0;
    while (start < states_.size()) {
        const StateChange& first = states_[start];
        size_t end = start + 1;
        while (end < states_.size() && states_[end].state == first.state &&
               states_[end].error == first.error && states_[end].nowMs == first.nowMs &&
               states_[end].dueMs == first.dueMs)
            ++end;
        std::vector<int64_t> ids;
        ids.reserve(end - start);
        for (size_t i = start; i < end; ++i) ids.push_back(states_[i].recipient);
        bool ok = WriteChunks(db, sql, ids, [&](Statement& s, int64_t id, int i) {
            if (i == 1) {
                s.Bind(1, first.state).Bind(2, first.error).Bind(3, first.nowMs).Bind(4, first.dueMs);
                i = 5;
            }
            s.Bind(i, id);
            return i + 1;
        });
        if (!ok) return false;
        start = end;
    }
    return true;
}

bool SqliteRows::FlushParts(SqliteDatabase& db) {
    static const ChunkSql sql("INSERT OR REPLACE INTO parts(recipient, idx, msg_id, error) VALUES", 4);
    return WriteChunks(db, sql, parts_, [](Statement& s, const Part& row, int i) {
        s.Bind(i, row.recipient).Bind(i + 1, row.index).BindUncopied(i + 2, row.msgId).Bind(i + 3, row.error);
        return i + 4;
    });
}

bool EventBodyWellFormed(const std::string& body) {
    return body.size() >= 2 && body.front() == '{' && body.back() == '}';
}

bool SqliteRows::FlushEvents(SqliteDatabase& db, int64_t& lastCursor) {
    for (const Event& event : events_)
        if (!EventBodyWellFormed(event.body)) {
            std::fprintf(stderr,
                         "brenvik-relay: store: an event of account %s without its body was refused\n",
                         event.account.c_str());
            return false;
        }
    static const ChunkSql sql("INSERT INTO events(account, body) VALUES", 2);
    // Rows of one statement take consecutive cursors, the last one the statement's row id.
    return WriteChunks(
        db, sql, events_,
        [](Statement& s, const Event& row, int i) {
            s.BindUncopied(i, row.account).BindUncopied(i + 1, row.body);
            return i + 2;
        },
        &lastCursor);
}

}  // namespace brenvik::relay
