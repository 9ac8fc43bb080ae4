// The SQLite store underneath: its file settings and schema version, and a store that cannot
// write acknowledging nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "relay_fixture.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay::test {
namespace {

std::string Pragma(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

TEST(RelayStore, CreatesAWalFileWithItsSchemaVersionAndRefusesANewerOne) {
    TempDir dir;
    std::string path = dir.path() + "/relay.db";
    std::string error;
    {
        auto store = SqliteStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        NewMessage message;
        message.id = "m";
        message.account = "a";
        message.to = {"139", "138"};
        message.body = "x";
        std::vector<EnqueueOutcome> outcomes;
        ASSERT_EQ(store->Enqueue(std::span(&message, 1), outcomes), StoreStatus::Ok);
        std::vector<Submission> claimed;
        ASSERT_EQ(store->Claim("a", 10, claimed), StoreStatus::Ok);
        ASSERT_EQ(claimed.size(), 2u);
        store->MarkAccepted(claimed[0], {{"123", 0}});
        store->MarkRefused(claimed[1], 5, {{"", 5}});
        store->Close();
    }
    EXPECT_EQ(Pragma(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), std::to_string(SqliteStore::kSchemaVersion));
    {
        // Reopened: what was written before the close is there, in one combined state.
        auto store = SqliteStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        auto record = store->Find("m");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->recipients[0].state, State::Accepted);
        EXPECT_EQ(record->recipients[1].state, State::Refused);
        EXPECT_EQ(record->Combined(), State::Refused);
        EXPECT_EQ(store->EventsAfter("", 10, "a").size(), 2u);
    }
    Pragma(path, "PRAGMA user_version = 99");
    EXPECT_FALSE(SqliteStore::Open(path, error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

// Rows of one batch are written together: more than one statement's worth, a repeated id in the
// same post, and outcomes of alternating kinds must all land as they were given, in order.
TEST(RelayStore, ManyWritesInOneBatchKeepEveryRowAndTheirOrder) {
    TempDir dir;
    std::string path = dir.path() + "/relay.db";
    std::string error;
    constexpr int kMessages = 75;  // not a multiple of any number of rows per statement
    {
        auto store = SqliteStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        std::vector<NewMessage> messages(kMessages + 1);
        for (int i = 0; i <= kMessages; ++i) {
            int n = i == kMessages ? 3 : i;  // the last repeats the fourth
            messages[i].id = "m" + std::to_string(n);
            messages[i].account = "a";
            messages[i].to = {"139" + std::to_string(n)};
            messages[i].body = "x";
        }
        std::vector<EnqueueOutcome> outcomes;
        ASSERT_EQ(store->Enqueue(messages, outcomes), StoreStatus::Ok);
        EXPECT_FALSE(outcomes[kMessages].created);
        EXPECT_EQ(outcomes[kMessages].state, State::Queued);
        std::vector<Submission> claimed;
        ASSERT_EQ(store->Claim("a", 1000, claimed), StoreStatus::Ok);
        ASSERT_EQ(claimed.size(), static_cast<size_t>(kMessages));
        for (int i = 0; i < kMessages; ++i) {
            if (i % 3 == 0)
                store->MarkRefused(claimed[i], 5, {{"", 5}});
            else
                store->MarkAccepted(claimed[i], {{std::to_string(i), 0}, {std::to_string(i + 1000), 0}});
        }
        store->Close();
    }
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    for (int i = 0; i < kMessages; ++i) {
        auto record = store->Find("m" + std::to_string(i));
        ASSERT_TRUE(record) << i;
        ASSERT_EQ(record->recipients.size(), 1u) << i;
        const RecipientRecord& recipient = record->recipients[0];
        EXPECT_EQ(recipient.to, "139" + std::to_string(i));
        EXPECT_EQ(recipient.state, i % 3 == 0 ? State::Refused : State::Accepted) << i;
        EXPECT_EQ(recipient.error, i % 3 == 0 ? 5 : 0) << i;
        ASSERT_EQ(recipient.parts.size(), i % 3 == 0 ? 1u : 2u) << i;
        if (i % 3 != 0) {
            EXPECT_EQ(recipient.parts[1].msgId, std::to_string(i + 1000));
        }
    }
    auto events = store->EventsAfter("", 1000, "a");
    ASSERT_EQ(events.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        json event = json::parse(events[i].json);
        EXPECT_EQ(event.value("message_id", ""), "m" + std::to_string(i));
        if (i > 0) {
            EXPECT_GT(std::stoll(events[i].cursor), std::stoll(events[i - 1].cursor));
        }
    }
    EXPECT_EQ(store->LatestCursor(), events.back().cursor);
    EXPECT_EQ(store->CountByState()["a"][State::Accepted], kMessages - (kMessages + 2) / 3);
}

// A message whose id the relay made is written without looking for that id first: one that a
// poster took before still gets a message of its own, and the one before is left as it was.
TEST(RelayStore, AMadeIdThatIsTakenGetsAnotherInsteadOfFailingThePost) {
    TempDir dir;
    std::string error;
    auto store = SqliteStore::Open(dir.path() + "/relay.db", error);
    ASSERT_TRUE(store) << error;
    std::vector<NewMessage> post(1);
    post[0].id = "0123456789abcdef0123456789abcdef";
    post[0].account = "a";
    post[0].to = {"1391"};
    post[0].body = "the poster's";
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue(post, outcomes), StoreStatus::Ok);
    post.push_back(post[0]);
    post[0].madeId = post[1].madeId = true;
    post[0].body = "made";
    post[1].id = "fedcba9876543210fedcba9876543210";
    ASSERT_EQ(store->Enqueue(post, outcomes), StoreStatus::Ok);
    ASSERT_TRUE(outcomes[0].created && outcomes[1].created);
    EXPECT_NE(outcomes[0].id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(outcomes[1].id, "fedcba9876543210fedcba9876543210");
    EXPECT_TRUE(store->Find(outcomes[0].id));
    EXPECT_EQ(store->CountByState()["a"][State::Queued], 3);
    std::vector<Submission> claimed;
    ASSERT_EQ(store->Claim("a", 10, claimed), StoreStatus::Ok);
    ASSERT_EQ(claimed.size(), 3u);
    EXPECT_EQ(claimed[0].body, "the poster's");
    EXPECT_EQ(claimed[1].body, "made");
}

// A file as the first schema left it, with one recipient queued, one sending and one accepted:
// after the migration each is found in its state again.
// Posts, claims and outcomes without a pause, a reader beside them: the checkpoints never find
// the writer between two commits, and a log nobody starts again grows for as long as the load
// lasts (300 MB in a bench run). It must be started again from its beginning as it goes.
TEST(RelayStore, UnderALoadWithoutPauseTheLogIsStartedAgainInsteadOfGrowing) {
    TempDir dir;
    std::string path = dir.path() + "/relay.db";
    std::string error;
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    // Texts of a page or so, so that the log takes many megabytes quickly.
    const std::string text(3000, 'x');
    constexpr int kPosts = 320, kPerPost = 100;  // about 100 MB of texts
    constexpr std::uintmax_t kBound = 48u << 20;
    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> largest{0};
    std::thread watcher([&] {
        while (!done) {
            std::error_code ignored;
            largest = std::max<std::uintmax_t>(largest, std::filesystem::file_size(path + "-wal", ignored));
            store->EventsAfter("", 10, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> posters;
    std::atomic<int> failures{0};
    for (int p = 0; p < 2; ++p)
        posters.emplace_back([&, p] {
            for (int n = p; n < kPosts; n += 2) {
                std::vector<NewMessage> messages(kPerPost);
                for (int i = 0; i < kPerPost; ++i) {
                    messages[i].id = "m" + std::to_string(n) + "-" + std::to_string(i);
                    messages[i].account = "a";
                    messages[i].to = {"13900000000"};
                    messages[i].body = text;
                }
                std::vector<EnqueueOutcome> outcomes;
                if (store->Enqueue(messages, outcomes) != StoreStatus::Ok) ++failures;
                std::vector<Submission> claimed;
                if (store->Claim("a", kPerPost, claimed) != StoreStatus::Ok) ++failures;
                for (const Submission& submission : claimed) store->MarkAccepted(submission, {{"1", 0}});
            }
        });
    for (std::thread& poster : posters) poster.join();
    done = true;
    watcher.join();
    EXPECT_EQ(failures, 0);
    // The outcomes are written behind the claims: all of them, with a deadline.
    auto accepted = [&] { return store->CountByState()["a"][State::Accepted]; };
    EXPECT_TRUE(WaitFor([&] { return accepted() == int64_t{kPosts} * kPerPost; }, 60000)) << accepted();
    EXPECT_LT(largest.load(), kBound) << "the log reached " << (largest.load() >> 20) << " MB";
}

// An outcome and its parts' reports handed in back to back, a second report of a part among
// them: the writer gathers them into one batch, with the outcome's rows held back when the reports are
// matched. Each text is settled once, delivered, with one report event.
TEST(RelayStore, ReportsInTheBatchOfTheirOutcomeSettleEachTextOnce) {
    TempDir dir;
    std::string error;
    auto store = SqliteStore::Open(dir.path() + "/relay.db", error);
    ASSERT_TRUE(store) << error;
    constexpr int kTexts = 200;
    std::vector<NewMessage> messages(kTexts);
    for (int i = 0; i < kTexts; ++i) {
        messages[i].id = "t" + std::to_string(i);
        messages[i].account = "a";
        messages[i].to = {"13900000000"};
        messages[i].body = "two parts";
    }
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue(messages, outcomes), StoreStatus::Ok);
    std::vector<Submission> claimed;
    ASSERT_EQ(store->Claim("a", kTexts, claimed), StoreStatus::Ok);
    ASSERT_EQ(claimed.size(), size_t{kTexts});
    for (int i = 0; i < kTexts; ++i) {
        const std::string first = std::to_string(1000 + 2 * i), second = std::to_string(1001 + 2 * i);
        store->MarkAccepted(claimed[i], {{first, 0}, {second, 0}});
        store->RecordReport("a", {first, "DELIVRD", "2612251200", "2612251201"}, {});
        store->RecordReport("a", {second, "DELIVRD", "2612251200", "2612251202"}, {});
        // Again with another time: not taken for a repeat, so only the recipient's state (settled
        // by the report before, in this batch) keeps it from settling the text a second time.
        store->RecordReport("a", {second, "DELIVRD", "2612251200", "2612251203"}, {});
    }
    auto delivered = [&] { return store->CountByState()["a"][State::Delivered]; };
    EXPECT_TRUE(WaitFor([&] { return delivered() == kTexts; }, 20000)) << delivered();
    std::map<std::string, int> reportEvents;
    std::string cursor;
    for (;;) {
        auto events = store->EventsAfter(cursor, 1000, "a");
        if (events.empty()) break;
        for (const EventRecord& event : events) {
            auto body = nlohmann::json::parse(event.json);
            EXPECT_NE(body.value("type", ""), "report_unmatched") << event.json;
            if (body.value("type", "") == "report") ++reportEvents[body.value("message_id", "")];
        }
        cursor = events.back().cursor;
    }
    EXPECT_EQ(reportEvents.size(), size_t{kTexts});
    for (const auto& [id, count] : reportEvents) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(store->CountByState()["a"][State::Accepted], 0);
}

TEST(RelayStore, MigratesAFirstSchemaFileWithItsRecipientsInTheirStates) {
    TempDir dir;
    std::string path = dir.path() + "/relay.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* firstSchema =
        "PRAGMA journal_mode = WAL;"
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
        "CREATE TABLE webhook_cursors(account TEXT PRIMARY KEY, cursor INTEGER NOT NULL) WITHOUT ROWID;"
        "PRAGMA user_version = 1;"
        "INSERT INTO messages VALUES(1, 'm', 'a', 'x', -1, 1, '', '', 1);"
        "INSERT INTO recipients VALUES(1, 1, 0, 'a', '139', 0, 0, 0, 1);"  // queued
        "INSERT INTO recipients VALUES(2, 1, 1, 'a', '138', 1, 0, 0, 1);"  // sending
        "INSERT INTO recipients VALUES(3, 1, 2, 'a', '137', 2, 0, 0, 1);"  // accepted, awaiting a report
        "INSERT INTO parts VALUES(3, 0, '77', 0, '', '', '', 0);";
    ASSERT_EQ(sqlite3_exec(db, firstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    std::string error;
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), std::to_string(SqliteStore::kSchemaVersion));
    EXPECT_EQ(store->CountByState()["a"][State::Queued], 1);
    std::vector<Submission> claimed;
    ASSERT_EQ(store->Claim("a", 10, claimed), StoreStatus::Ok);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].to, "139");
    // The claimed one and the one left sending are both found sending.
    EXPECT_EQ(store->RecoverSending("a", false), 2);
    EXPECT_EQ(store->ExpireReports("a", 2), 1);
    auto record = store->Find("m");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->recipients[0].state, State::Unknown);
    EXPECT_EQ(record->recipients[1].state, State::Unknown);
    EXPECT_EQ(record->recipients[2].state, State::NoReport);
    // Found by a number (on the index a later version added, or it would read every recipient)
    // and by its part's Msg_Id.
    EXPECT_EQ(Pragma(path, "SELECT count(*) FROM sqlite_master WHERE name = 'recipients_by_dest'"), "1");
    std::vector<MessageRecord> found;
    ASSERT_EQ(store->FindByNumber("138", 10, found), LookupStatus::Ok);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "m");
    EXPECT_EQ(found[0].recipients.size(), 3u);
    ASSERT_EQ(store->FindByMsgId("77", 10, found), LookupStatus::Ok);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].recipients[2].parts[0].msgId, "77");

    // Posted under the key "m" before keys were kept: a repost by that key finds it still.
    NewMessage again;
    again.id = again.key = "m";
    again.account = "a";
    again.to = {"139", "138", "137"};
    again.body = "x";
    again.report = true;
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue(std::span(&again, 1), outcomes), StoreStatus::Ok);
    EXPECT_FALSE(outcomes[0].created);
    EXPECT_EQ(outcomes[0].id, "m");
}

int Mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// The files hold message texts: a new store is its user's alone, and one an older relay left
// readable by others is narrowed when opened.
TEST(RelayStore, KeepsItsFolderAndFilesToItsUser) {
    TempDir dir;
    std::string folder = dir.path() + "/data";
    std::string path = folder + "/relay.db";
    std::string error;
    NewMessage message;
    message.id = "m";
    message.account = "a";
    message.to = {"139"};
    message.body = "code 123456";
    std::vector<EnqueueOutcome> outcomes;
    {
        auto store = SqliteStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(store->Enqueue(std::span(&message, 1), outcomes), StoreStatus::Ok);
        EXPECT_EQ(Mode(folder), 0700);
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(path + suffix), 0600) << suffix;
    }
    ::chmod(path.c_str(), 0644);
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    message.id = "n";
    ASSERT_EQ(store->Enqueue(std::span(&message, 1), outcomes), StoreStatus::Ok);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(path + suffix), 0600) << suffix;
}

TEST(RelayStore, AStoreThatCannotWriteAnswers503AndAcknowledgesNothing) {
    Sim sim;
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    // Another process holds the file's write lock longer than the relay waits for it.
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/relay.db").c_str(), &blocker), SQLITE_OK);
    // The relay's own writer may hold the lock for a moment: wait for it, as any writer would.
    sqlite3_busy_timeout(blocker, 10000);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Answer refused = Post(*client, {{"id", "blocked"}, {"to", {"139"}}, {"text", "x"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body.value("error", "").rfind("store:", 0), 0u);
    EXPECT_EQ(Get(*client, "/healthz").status, 503);
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    EXPECT_EQ(Get(*client, "/v1/messages/blocked").status, 404);
    ASSERT_EQ(Post(*client, {{"id", "after"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
    EXPECT_TRUE(WaitForState(*client, "after", "accepted", 10000));
}

}  // namespace
}  // namespace brenvik::relay::test
