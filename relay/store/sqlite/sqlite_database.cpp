// The thin layer over SQLite's C interface.
#include "store/sqlite/sqlite_database.h"

namespace brenvik::relay {

// Wraps a SQLite connection and its prepared statements. A failed bind or step sets a flag in
// Statement, so binds can be chained and checked once at the end; while it is set, Step does
// nothing. SqliteDatabase::Prepare lends out cached statements, so preparing the same text again
// resets the one an earlier caller still holds.
Statement& Statement::Bind(int index, int64_t value) {
    if (statement_ == nullptr || sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) failed_ = true;
    return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
    if (statement_ == nullptr ||
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        failed_ = true;
    return *this;
}

Statement& Statement::BindUncopied(int index, std::string_view value) {
    if (statement_ == nullptr ||
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) !=
            SQLITE_OK)
        failed_ = true;
    return *this;
}

bool Statement::Step() {
    if (failed_) return false;
    int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) failed_ = true;
    return false;
}

bool Statement::Run() {
    while (Step()) {
    }
    return !failed_;
}

std::string Statement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    if (text == nullptr) return {};
    // The length is asked for after the text, which may convert the value, and it keeps any NUL
    // inside.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

void Statement::Reset() {
    sqlite3_reset(statement_);
    // A reset alone keeps the old values: Enqueue binds ?9 and ?10 only for a message with a key,
    // and would otherwise store the previous message's key.
    sqlite3_clear_bindings(statement_);
    failed_ = statement_ == nullptr;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
        // SQLite can hand back a handle even when opening fails; its message is read before this
        // close.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db));
}

SqliteDatabase::~SqliteDatabase() {
    // Finalized first, since sqlite3_close refuses a connection that still has statements.
    statements_.clear();
    sqlite3_close(db_);
}

void SqliteDatabase::WatchLog() {
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
            static_cast<SqliteDatabase*>(self)->logFrames_ = frames;
            return SQLITE_OK;
        },
        this);
}

bool SqliteDatabase::Exec(const char* sql) {
    // Stops at the first failing statement, which can leave a transaction open; Migrate then sends
    // ROLLBACK.
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement& SqliteDatabase::Prepare(const char* sql) {
    // Compares addresses, not characters: a buffer refilled with other SQL would find the old
    // statement.
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        found->second->Reset();
        return *found->second;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    // A statement that failed to prepare is kept too, and every step of it fails.
    auto& slot = statements_[sql];
    slot = std::make_unique<Statement>(statement);
    return *slot;
}

}  // namespace brenvik::relay
