// Reports that come while the store cannot write (a full disk, made real with SQLite's page
// limit) stay with the gateway, unanswered, and are all stored once the store can write again;
// reports and messages the gateway sends again are stored once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "relay_fixture.h"
#include "sending/sender.h"
#include "store/sqlite/sqlite_store.h"

namespace brenvik::relay::test {
namespace {

int64_t PageCount(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &statement, nullptr);
    int64_t pages = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return pages;
}

std::map<std::string, int> EventTypes(Store& store) {
    std::map<std::string, int> types;
    for (const EventRecord& event : store.EventsAfter("", 100000, "main"))
        ++types[json::parse(event.json, nullptr, false).value("type", "?")];
    return types;
}

TEST(RelayDeliveries, ReportsThatComeWhileTheStoreCannotWriteAreAllStoredOnceItCan) {
    // The simulator sends an unanswered DELIVER again each second, three times.
    Sim sim({"--report-delay", "1500", "--deliver-retry", "1"});
    TempDir dir;
    const std::string path = dir.path() + "/relay.db";
    std::string error;
    auto store = SqliteStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    LinkStatus status;
    AccountConfig account;
    account.name = "main";
    account.port = sim.port();
    account.account = "901234";
    account.secret = "secret1";
    account.links = 2;
    account.window = 16;
    constexpr int kMessages = 100;
    std::vector<NewMessage> messages(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        messages[i].id = "m" + std::to_string(i);
        messages[i].account = "main";
        messages[i].to = {"1390000" + std::to_string(1000 + i)};
        messages[i].body = "code " + std::to_string(i);
        messages[i].report = true;
    }
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue(messages, outcomes), StoreStatus::Ok);

    Sender sender(account, *store, status);
    sender.Start();
    sender.Nudge();
    auto count = [&](State state) { return store->CountByState()["main"][state]; };
    ASSERT_TRUE(WaitFor([&] { return count(State::Accepted) == kMessages; }, 20000))
        << count(State::Accepted) << " accepted";

    // The disk fills before the reports come (1.5 s after each submission): with no page to
    // spare, the writes of reports fail once the file's free space is gone.
    ASSERT_TRUE(store->SetPageLimit(PageCount(path)));
    testing::internal::CaptureStderr();
    AccountCounts& counts = status.Counts("main");
    ASSERT_TRUE(WaitFor([&] { return counts.reports.load() >= static_cast<uint64_t>(kMessages); }, 20000));
    const int64_t storedWhileFull = count(State::Delivered);
    ASSERT_TRUE(store->SetPageLimit(0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(storedWhileFull, kMessages) << "no write failed: the test shows nothing";
    EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;

    // What could not be stored was left unanswered; the gateway sends it again and it is kept.
    EXPECT_TRUE(WaitFor([&] { return count(State::Delivered) == kMessages; }, 15000))
        << count(State::Delivered) << " of " << kMessages << " delivered, " << count(State::Accepted)
        << " still accepted (" << storedWhileFull << " stored while the disk was full)";
    std::printf("%lld of %d reports stored while the disk was full, the rest once it had room\n",
                static_cast<long long>(storedWhileFull), kMessages);
    sender.Stop();
    const std::map<std::string, int> types = EventTypes(*store);
    EXPECT_EQ(types.count("report") ? types.at("report") : 0, kMessages);
    EXPECT_EQ(types.count("report_unmatched"), 0u);
}

TEST(RelayDeliveries, ARepeatedDeliveryIsStoredOnceAndAnsweredEachTime) {
    TempDir dir;
    std::string error;
    auto store = SqliteStore::Open(dir.path() + "/relay.db", error);
    ASSERT_TRUE(store) << error;
    NewMessage message;
    message.id = "two-parts";
    message.account = "main";
    message.to = {"13900000001"};
    message.body = "x";
    message.report = true;
    std::vector<EnqueueOutcome> outcomes;
    ASSERT_EQ(store->Enqueue({&message, 1}, outcomes), StoreStatus::Ok);
    std::vector<Submission> claimed;
    ASSERT_EQ(store->Claim("main", 1, claimed), StoreStatus::Ok);
    ASSERT_EQ(claimed.size(), 1u);
    store->MarkAccepted(claimed[0], {{"5001", 0}, {"5002", 0}});

    std::atomic<int> answered{0};
    auto note = [&] { return std::function<void()>([&] { answered.fetch_add(1); }); };
    const StatusReport first{"5001", "DELIVRD", "2612220101", "2612220102"};
    const StatusReport second{"5002", "DELIVRD", "2612220101", "2612220103"};
    IncomingMessage mo;
    mo.account = "main";
    mo.from = "13800138000";
    mo.text = "hello";
    mo.deliveries = "7001,7002";
    IncomingMessage other = mo;
    other.deliveries = "7003";
    // Each sent twice by the gateway; the first part's report twice before the second comes.
    store->RecordReport("main", first, note());
    store->RecordReport("main", first, note());
    store->RecordMo(mo, note());
    store->RecordMo(mo, note());
    store->RecordMo(other, note());
    store->RecordReport("main", second, note());
    store->RecordReport("main", second, note());
    ASSERT_TRUE(WaitFor([&] { return answered.load() == 7; }, 5000)) << answered.load();

    std::map<std::string, int> types = EventTypes(*store);
    EXPECT_EQ(types["mo"], 2);
    EXPECT_EQ(types["report"], 1);
    std::optional<MessageRecord> record = store->Find("two-parts");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->recipients.at(0).state, State::Delivered);
    EXPECT_EQ(record->recipients[0].parts.at(1).doneTime, "2612220103");
}

}  // namespace
}  // namespace brenvik::relay::test
