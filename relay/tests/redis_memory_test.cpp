// What the relay leaves in Redis: a delivered message gives its memory back once its retention is
// over, a reader whose events were trimmed away is told, and a server that would evict keys (or
// holds keys of another layout) is refused at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "redis_fixture.h"

namespace brenvik::relay::test {
namespace {

// INFO memory's used_memory: the lowest of a few looks, as clients' buffers come and go.
int64_t UsedMemory(RedisServer& redis) {
    int64_t lowest = -1;
    for (int i = 0; i < 5; ++i) {
        RedisReply reply = redis.Run({"INFO", "memory"});
        std::string text = reply ? ReplyText(reply.get()) : "";
        size_t at = text.find("used_memory:");
        if (at == std::string::npos) continue;
        int64_t used = std::atoll(text.c_str() + at + 12);
        lowest = lowest < 0 ? used : std::min(lowest, used);
    }
    return lowest;
}

size_t KeysWith(RedisServer& redis, const std::string& part) {
    std::vector<std::string> keys = redis.Keys();
    return static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [&](const std::string& key) {
        return key.find(part) != std::string::npos;
    }));
}

json Messages(const std::string& prefix, int from, int count, bool report) {
    json messages = json::array();
    for (int i = from; i < from + count; ++i)
        messages.push_back({{"id", prefix + std::to_string(i)},
                            {"to", {"1390000" + std::to_string(1000 + i % 9000)}},
                            {"text", "a text of about the usual length " + std::to_string(i)},
                            {"report", report}});
    return messages;
}

// Once every message is settled and the retention is over, no key of a message is left, the queue
// holds no entry, and Redis uses at most 100 bytes a message more than before them.
TEST(RedisMemory, ADeliveredMessageGivesItsMemoryBackAfterItsRetention) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--report-delay", "20", "--max-links", "2"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.links = 2;
    account.extra = "report_wait = \"3s\"";
    Relay relay(RedisRelayConfig(dir, redis, {account}, "relay",
                                 "retention = \"1s\"\nidempotency_ttl = \"1s\"\nevents_kept = 100\n"));
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    auto settled = [&](int delivered, int accepted) {
        return WaitFor(
            [&] {
                auto counts = StateCounts(*client);
                return counts["delivered"] == delivered && counts["accepted"] == accepted;
            },
            60000);
    };
    auto gone = [&] {
        return WaitFor([&] { return KeysWith(redis, ":i:") + KeysWith(redis, ":msgid:") == 0; }, 30000);
    };
    // A first round makes what every message shares (the streams, the counts); then the store
    // counts as empty.
    ASSERT_EQ(Post(*client, Messages("warm-", 0, 200, true)).status, 202);
    ASSERT_TRUE(settled(200, 0));
    ASSERT_TRUE(gone());
    const std::string cursor = Body(client->Get("/v1/events?limit=1000"))["cursor"];
    const int64_t empty = UsedMemory(redis);

    constexpr int kMessages = 6000;
    // Without a report asked for, a message has no Msg_Id key.
    for (int from = 0; from < kMessages / 2; from += 1000)
        ASSERT_EQ(Post(*client, Messages("plain-", from, 1000, false)).status, 202);
    ASSERT_TRUE(settled(200, kMessages / 2));
    EXPECT_EQ(KeysWith(redis, ":msgid:"), 0u);
    for (int from = 0; from < kMessages / 2; from += 1000)
        ASSERT_EQ(Post(*client, Messages("reported-", from, 1000, true)).status, 202);
    ASSERT_TRUE(settled(200 + kMessages / 2, kMessages / 2)) << Body(client->Get("/v1/status")).dump();
    EXPECT_GT(KeysWith(redis, ":msgid:"), 0u);

    ASSERT_TRUE(gone()) << KeysWith(redis, ":i:") << " message keys, " << KeysWith(redis, ":msgid:")
                        << " Msg_Id keys left";
    RedisReply queued = redis.Run({"XLEN", "brenvik:{main}:queue"});
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->integer, 0);
    RedisReply events = redis.Run({"XLEN", "brenvik:{main}:events"});
    ASSERT_TRUE(events);
    EXPECT_LE(events->integer, 300);  // trimmed by whole nodes of 100
    const int64_t after = UsedMemory(redis);
    const double perMessage = static_cast<double>(after - empty) / kMessages;
    std::printf(
        "Redis used_memory: %lld bytes empty, %lld after %d messages and their retention: %.1f a message\n",
        static_cast<long long>(empty), static_cast<long long>(after), kMessages, perMessage);
    EXPECT_LE(perMessage, 100.0);

    // A reader still at the old cursor is told that events were trimmed away, and goes on.
    json page = Body(client->Get("/v1/events?limit=10&after=" + cursor));
    ASSERT_TRUE(page.is_object() && !page["events"].empty()) << page.dump();
    EXPECT_EQ(page["events"][0]["type"], "events_lost") << page["events"][0].dump();
    EXPECT_EQ(page["events"][0]["account"], "main");
    ASSERT_GT(page["events"].size(), 1u);
    EXPECT_NE(page["events"][1]["type"], "events_lost");
    json next = Body(client->Get("/v1/events?limit=10&after=" + page["cursor"].get<std::string>()));
    ASSERT_TRUE(next.is_object());
    for (const json& event : next["events"]) EXPECT_NE(event["type"], "events_lost");
}

// Each row sets up the server, then a relay starts on it: refused, saying why.
TEST(RedisMemory, ARelayRefusesAServerThatEvictsOrKeysOfAnotherLayout) {
    struct Case {
        const char* name;
        Command setup;
        std::string expected;
    };
    const Case cases[] = {
        {"allkeys-lru", {"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}, "maxmemory-policy allkeys-lru"},
        {"volatile-ttl: leases have a time-out",
         {"CONFIG", "SET", "maxmemory-policy", "volatile-ttl"},
         "maxmemory-policy volatile-ttl"},
        {"the layout before the marker", {"SET", "brenvik:{main}:seq", "41"}, "layout 1"},
        {"a later layout", {"SET", "brenvik:{main}:schema", "3"}, "of layout 3"},
    };
    Sim sim;
    AccountSpec account;
    account.port = sim.port();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer redis;
        ASSERT_TRUE(redis.started());
        RedisReply set = redis.Run(c.setup);
        ASSERT_TRUE(set && !IsError(set.get()));
        TempDir dir;
        Relay relay(RedisRelayConfig(dir, redis, {account}));
        EXPECT_FALSE(relay.started());
        EXPECT_NE(relay.process().Output().find(c.expected), std::string::npos) << relay.process().Output();
    }
    // noeviction is the one policy that keeps every key.
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    TempDir dir;
    Relay relay(RedisRelayConfig(dir, redis, {account}));
    EXPECT_TRUE(relay.started()) << relay.process().Output();
}

}  // namespace
}  // namespace brenvik::relay::test
