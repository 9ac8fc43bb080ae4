// The settle script on a real redis-server: a batch of outcomes in which some were stored before
// (a batch written again after its reply was lost, with newer outcomes joined to it) stores each
// outcome once, counts it once and tells it once.
#include <gtest/gtest.h>

#include "redis_fixture.h"
#include "store/redis/redis_scripts.h"

namespace brenvik::relay::test {
namespace {

// The shared tag {a} puts all these keys in one slot, as Redis Cluster demands of a script's keys.
// kToken is both the consumer that reads the entries and the value of the lease.
constexpr const char* kQueue = "brenvik:{a}:queue";
constexpr const char* kCounts = "brenvik:{a}:counts";
constexpr const char* kEvents = "brenvik:{a}:events";
constexpr const char* kLease = "brenvik:{a}:lease:0";
constexpr const char* kToken = "0|instance|1";

std::string MessageKey(const std::string& id) { return "brenvik:{a}:i:" + id; }

// Outcomes (accepted, no parts, an event each) for these entries and ids, under the lease.
RedisReply Settle(RedisServer& redis, const std::vector<std::pair<std::string, std::string>>& outcomes) {
    // The empty third word holds the place of EVAL's key count, known only once the loop has added
    // the message keys. Two outcomes make 6 + 2 = 8 keys and 6 + 2 * 12 = 30 arguments. The script
    // sees both by position, so their order must match what it reads.
    Command command = {"EVAL", redis_scripts::Sources()[redis_scripts::kSettle], ""};
    std::vector<std::string> keys = {kQueue, kCounts, kEvents, "brenvik:{a}:awaiting", "brenvik:{a}:delayed",
                                     kLease};
    std::vector<std::string> arguments = {"relay", "1000", "1", "100", std::to_string(outcomes.size()),
                                          kToken};
    for (const auto& [entry, id] : outcomes) {
        keys.push_back(MessageKey(id));
        arguments.insert(arguments.end(), {"1", entry, id, "0", "1", "2", "0", "60000", "0", "0",
                                           "{\"message_id\":\"" + id + "\"}", "0"});
    }
    command[2] = std::to_string(keys.size());
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return redis.Run(command);
}

std::vector<long long> Results(const RedisReply& reply) {
    std::vector<long long> results;
    // A missing reply or a script error gives an empty list, which equals no expected result
    // below, so the case fails.
    for (size_t i = 0; reply && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i)
        results.push_back(reply->element[i]->integer);
    return results;
}

// HGET answers with text, XLEN and PTTL with an integer. No reply gives -1, which fails each check
// made with it.
long long Integer(RedisServer& redis, const Command& command) {
    RedisReply reply = redis.Run(command);
    if (!reply) return -1;
    return reply->type == REDIS_REPLY_INTEGER ? reply->integer : std::atoll(ReplyText(reply.get()).c_str());
}

TEST(RedisSettle, OutcomesStoredBeforeAreRefusedInABatchWithNewOnes) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    // "$" starts the group at the stream's end, so this comes before the XADDs: entries added
    // earlier would not be delivered to it.
    ASSERT_TRUE(redis.Run({"XGROUP", "CREATE", kQueue, "relay", "$", "MKSTREAM"}));
    std::vector<std::string> entries;
    for (const char* id : {"m1", "m2", "m3"}) {
        RedisReply added = redis.Run({"XADD", kQueue, "*", "i", id, "x", "0", "t", "1390", "b", "text"});
        ASSERT_TRUE(added && added->type == REDIS_REPLY_STRING);
        entries.push_back(ReplyText(added.get()));
        ASSERT_TRUE(redis.Run({"HSET", MessageKey(id), "n", "1", "0", "0 0 1 " + entries.back()}));
    }
    // Puts the three entries on kToken's pending list, which XPENDING must show empty at the end.
    ASSERT_TRUE(redis.Run({"XREADGROUP", "GROUP", "relay", kToken, "COUNT", "10", "STREAMS", kQueue, ">"}));
    ASSERT_TRUE(redis.Run({"SET", kLease, kToken}));
    ASSERT_TRUE(redis.Run({"HSET", kCounts, "1", "3"}));

    struct Case {
        std::vector<std::pair<std::string, std::string>> outcomes;
        std::vector<long long> results;
    };
    // The cases run in order on one server, each on the state the last one left. 1 is an outcome
    // stored now, 0 one refused; of seven outcomes sent, three are stored.
    const std::vector<Case> cases = {
        {{{entries[0], "m1"}}, {1}},
        // The first again (its reply lost), joined by the next.
        {{{entries[0], "m1"}, {entries[1], "m2"}}, {0, 1}},
        // One entry twice in one batch.
        {{{entries[2], "m3"}, {entries[2], "m3"}}, {1, 0}},
        {{{entries[1], "m2"}, {entries[2], "m3"}}, {0, 0}},
    };
    for (size_t c = 0; c < cases.size(); ++c)
        EXPECT_EQ(Results(Settle(redis, cases[c].outcomes)), cases[c].results) << "case " << c;

    // Had all seven outcomes been counted, these would be -4 and 7.
    EXPECT_EQ(Integer(redis, {"HGET", kCounts, "1"}), 0);
    EXPECT_EQ(Integer(redis, {"HGET", kCounts, "2"}), 3);
    EXPECT_EQ(Integer(redis, {"XLEN", kEvents}), 3);
    EXPECT_EQ(Integer(redis, {"XLEN", kQueue}), 0);
    RedisReply pending = redis.Run({"XPENDING", kQueue, "relay"});
    ASSERT_TRUE(pending && pending->type == REDIS_REPLY_ARRAY);
    EXPECT_EQ(pending->element[0]->integer, 0);
    for (const char* id : {"m1", "m2", "m3"}) {
        RedisReply state = redis.Run({"HGET", MessageKey(id), "0"});
        ASSERT_TRUE(state && state->type == REDIS_REPLY_STRING) << id;
        // A prefix test: the field began as "0 0 1" and the entry's id, and a dash now stands
        // where the id was.
        EXPECT_EQ(ReplyText(state.get()).rfind("2 0 1000 -", 0), 0u) << id << ": " << ReplyText(state.get());
        EXPECT_GT(Integer(redis, {"PTTL", MessageKey(id)}), 0) << id;
    }
}

}  // namespace
}  // namespace brenvik::relay::test
