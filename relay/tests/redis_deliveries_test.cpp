// The Redis store with deliveries the gateway sent again: stored once, answered each time, and
// answered only once written.
#include <gtest/gtest.h>

#include <atomic>

#include "redis_fixture.h"
#include "store/redis/redis_store.h"

namespace brenvik::relay::test {
namespace {

TEST(RedisDeliveries, ARepeatedDeliveryIsStoredOnceAndAnsweredEachTime) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    RedisSettings settings;
    std::string error, warning;
    ASSERT_TRUE(ParseRedisUrl(redis.Url(), settings.address, error)) << error;
    settings.accounts = {{"main", false, 60000}};
    settings.instance = "test";
    auto store = RedisStore::Open(settings, error, warning);
    ASSERT_TRUE(store) << error;

    std::atomic<int> answered{0};
    auto note = [&] { return std::function<void()>([&] { answered.fetch_add(1); }); };
    IncomingMessage mo;
    mo.account = "main";
    mo.from = "13800138000";
    mo.text = "hello";
    mo.deliveries = "7001,7002";
    IncomingMessage other = mo;
    other.deliveries = "7003";
    const StatusReport unmatched{"424242", "DELIVRD", "2612220101", "2612220102"};
    StatusReport later = unmatched;
    later.doneTime = "2612220105";  // the same Msg_Id reported again later: a report of its own
    for (int copy = 0; copy < 2; ++copy) {
        store->RecordMo(mo, note());
        store->RecordReport("main", unmatched, note());
    }
    store->RecordMo(other, note());
    store->RecordReport("main", later, note());
    ASSERT_TRUE(WaitFor([&] { return answered.load() == 6; }, 5000)) << answered.load();

    std::map<std::string, int> types;
    for (const EventRecord& event : store->EventsAfter("", 1000, "main"))
        ++types[json::parse(event.json, nullptr, false).value("type", "?")];
    EXPECT_EQ(types["mo"], 2);
    EXPECT_EQ(types["report_unmatched"], 2);

    // While Redis is away nothing is answered; what was queued is written, and answered, once
    // it is back.
    redis.Kill();
    store->RecordMo(IncomingMessage{mo.account, mo.from, "", "", "away", "", 0, 1, 1, "7004"}, note());
    ASSERT_TRUE(WaitFor([&] { return !store->Healthy(); }, 5000));
    EXPECT_EQ(answered.load(), 6);
    ASSERT_TRUE(redis.Restart());
    EXPECT_TRUE(WaitFor([&] { return answered.load() == 7; }, 10000)) << answered.load();
}

}  // namespace
}  // namespace brenvik::relay::test
