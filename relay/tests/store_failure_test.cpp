// A store that cannot write for a moment (a full disk, made real with SQLite's own page limit):
// the writes of a failed batch are written again alone with everything they carry, the log names
// the cause, and a damaged event row stops neither readers nor webhooks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "relay_fixture.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay::test {
namespace {

int64_t FilePageCount(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &statement, nullptr);
    int64_t pages = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return pages;
}

TEST(RelayStoreFailure, AFailedBatchIsWrittenAgainAloneWithEveryEventBodyAndLogsTheFirstError) {
    TempDir dir;
    std::string path = dir.path() + "/relay.db";
    std::string error;
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    constexpr int kMessages = 300;
    std::vector<NewMessage> messages(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        messages[i].id = "m" + std::to_string(i);
        messages[i].account = "a";
        messages[i].to = {"139"};
        messages[i].body = "x";
    }
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue(messages, outcomes), StoreStatus::Ok);
    std::vector<Submission> claimed;
    ASSERT_EQ(store->Claim("a", kMessages, claimed), StoreStatus::Ok);
    ASSERT_EQ(claimed.size(), static_cast<size_t>(kMessages));

    // Room for a few outcomes but not for all of them at once: the grouped commit fails with
    // SQLITE_FULL and the first writes alone succeed, as on a disk that is nearly full.
    ASSERT_TRUE(store->SetPageLimit(FilePageCount(path) + 3));
    // Another writer holds the lock while the outcomes queue up, so they meet in one batch.
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &blocker), SQLITE_OK);
    sqlite3_busy_timeout(blocker, 10000);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStderr();
    for (int i = 0; i < kMessages; ++i)
        store->MarkAccepted(claimed[i], {{std::to_string(14715856204450562048ull + i), 0}});
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    // Behind every outcome in the queue: once it returns, they have all been tried.
    ASSERT_TRUE(store->SetPageLimit(0));
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("writing each alone"), std::string::npos) << log;
    EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot rollback"), std::string::npos) << log;
    std::vector<EventRecord> events = store->EventsAfter("", 1000, "a");
    int64_t accepted = store->CountByState()["a"][State::Accepted];
    EXPECT_GT(accepted, 1) << "no write succeeded alone: the limit left no room";
    EXPECT_LT(accepted, kMessages) << "the grouped commit did not fail";
    ASSERT_EQ(static_cast<int64_t>(events.size()), accepted);
    for (const EventRecord& event : events) {
        json body = json::parse(event.json, nullptr, false);
        ASSERT_TRUE(body.is_object()) << event.json;
        EXPECT_EQ(body.value("type", ""), "outcome") << event.json;
        EXPECT_EQ(body.value("state", ""), "accepted") << event.json;
        EXPECT_EQ(body.value("message_id", "").rfind("m", 0), 0u) << event.json;
        EXPECT_EQ(body["parts"].size(), 1u) << event.json;
    }
    // With room again, the store writes on.
    std::vector<Submission> none;
    EXPECT_EQ(store->Claim("a", 10, none), StoreStatus::Ok);
    EXPECT_TRUE(store->Healthy());
}

TEST(RelayStoreFailure, ADamagedEventRowStopsNeitherTheEventsCallNorTheWebhook) {
    std::mutex mutex;
    std::vector<json> received;
    httplib::Server receiver;
    receiver.Post("/hook", [&](const httplib::Request& request, httplib::Response&) {
        std::lock_guard<std::mutex> hold(mutex);
        received.push_back(json::parse(request.body, nullptr, false));
    });
    int hookPort = receiver.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { receiver.listen_after_bind(); });

    Sim sim;
    TempDir dir;
    std::string path = dir.path() + "/relay.db";
    {
        // A file an older relay left with an event row that lost its body.
        std::string error;
        ASSERT_TRUE(SqliteStore::Open(path, error)) << error;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "INSERT INTO events(account, body) VALUES('main', '')", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    AccountSpec account;
    account.port = sim.port();
    account.extra = "webhook = \"http://127.0.0.1:" + std::to_string(hookPort) + "/hook\"";
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    Answer events = Get(*client, "/v1/events");
    ASSERT_EQ(events.status, 200) << events.body.dump();
    ASSERT_EQ(events.body["events"].size(), 1u);
    EXPECT_EQ(events.body["events"][0].value("type", ""), "damaged");
    EXPECT_EQ(events.body["events"][0].value("event_id", ""), "1");

    // The webhook passes the damaged row and goes on with what comes after it.
    ASSERT_EQ(Post(*client, {{"id", "after"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
    EXPECT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return received.size() >= 2;
        },
        10000));
    {
        std::lock_guard<std::mutex> hold(mutex);
        ASSERT_GE(received.size(), 2u);
        EXPECT_EQ(received[0].value("type", ""), "damaged");
        EXPECT_EQ(received[1].value("message_id", ""), "after");
    }
    EXPECT_EQ(Get(*client, "/v1/events").status, 200);
    receiver.stop();
    serving.join();
}

}  // namespace
}  // namespace brenvik::relay::test
