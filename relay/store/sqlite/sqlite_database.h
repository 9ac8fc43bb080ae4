// A SQLite connection with its prepared statements kept for reuse. Every value goes in through
// a bound parameter; no SQL text is ever built from data.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brenvik::relay {

class Statement {
public:
    explicit Statement(sqlite3_stmt* statement) : statement_(statement), failed_(statement == nullptr) {}
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view value);
    // Binds the text without copying it: it must stay alive and unchanged until the statement's
    // last step.
    Statement& BindUncopied(int index, std::string_view value);
    // The next row: true while there is one; false at the end or on an error (see Failed).
    bool Step();
    // Runs a statement that returns no rows; true when it completed.
    bool Run();
    bool Failed() const { return failed_; }
    int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string Text(int column) const;
    void Reset();

private:
    sqlite3_stmt* statement_;
    bool failed_;
};

class SqliteDatabase {
public:
    static std::unique_ptr<SqliteDatabase> Open(const std::string& path, std::string& error);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Statements without parameters: pragmas, schema, transaction control.
    bool Exec(const char* sql);
    // The statement for this SQL text, reset and unbound; the text must outlive the connection
    // (a literal), since it keys the cache.
    Statement& Prepare(const char* sql);
    int64_t Changes() const { return sqlite3_changes64(db_); }
    int64_t LastRowId() const { return sqlite3_last_insert_rowid(db_); }
    std::string Error() const { return sqlite3_errmsg(db_); }
    // False once SQLite has rolled the transaction back on its own (as it may on a full disk).
    bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
    // From now on LogFrames() gives the frames in the write-ahead log after this connection's
    // last commit (SQLite's commit hook for WAL mode; it replaces the automatic checkpoints).
    void WatchLog();
    int LogFrames() const { return logFrames_; }

private:
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    int logFrames_ = 0;
    std::unordered_map<const char*, std::unique_ptr<Statement>> statements_;
};

}  // namespace brenvik::relay
