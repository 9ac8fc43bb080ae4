// Redis Cluster's routing without a server: slots of keys and hash tags, the key each command is
// routed by, MOVED and ASK, the slot map read from a CLUSTER SLOTS reply, and the event cursors
// that name each account's position.
#include "store/redis/redis_slots.h"

#include <gtest/gtest.h>

#include <cstring>

#include "store/redis/redis_event_cursor.h"

namespace brenvik::relay::test {
namespace {

TEST(RedisSlots, KeysHashByTheirTagIntoSixteenThousandSlots) {
    // 0x31C3 is 12739, below the 16384 slots, so the modulo leaves the checksum whole.
    EXPECT_EQ(KeySlot("123456789"), 0x31C3 % kSlotCount);  // CRC16/XMODEM's check value
    // Two keys that must share a slot. The tag is hashed without its braces, so
    // "brenvik:{one}:queue" goes with plain "one"; in "foo{{bar}}zap" the tag runs from the first
    // brace to the first closing one and is "{bar".
    struct Same {
        const char* a;
        const char* b;
    };
    // The tag is between the first '{' and the next '}', when that is not empty.
    for (const Same& same :
         {Same{"{user1000}.following", "{user1000}.followers"}, Same{"brenvik:{one}:queue", "one"},
          Same{"foo{bar}{zap}", "bar"}, Same{"foo{{bar}}zap", "{bar"}, Same{"foo{}{bar}", "foo{}{bar}"},
          Same{"{}", "{}"}, Same{"a{b", "a{b"}})
        EXPECT_EQ(KeySlot(same.a), KeySlot(same.b)) << same.a << " and " << same.b;
    // These two tags differ in slot, so the two accounts' keys can live on different nodes.
    EXPECT_NE(KeySlot("brenvik:{one}:queue"), KeySlot("brenvik:{two}:queue"));
    for (const char* key : {"", "x", "brenvik:{brenvik}:instances"}) {
        int slot = KeySlot(key);
        EXPECT_TRUE(slot >= 0 && slot < kSlotCount) << key;
    }
}

TEST(RedisSlots, CommandsAreRoutedByTheirFirstKey) {
    struct Case {
        std::vector<std::string> command;
        std::optional<std::string> key;
    };
    // The key's place depends on the command: after the key count for scripts, after STREAMS for
    // stream reads, third word for XINFO and XGROUP, otherwise the second. Names match in either
    // case. A script with a count of 0, or with the count missing, has no key.
    const Case cases[] = {
        {{"EVALSHA", "abc", "2", "k1", "k2", "arg"}, "k1"},
        {{"evalsha", "abc", "0", "arg"}, std::nullopt},
        {{"EVAL", "return 1", "1", "k"}, "k"},
        {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "s1", ">"}, "s1"},
        {{"XREAD", "COUNT", "1", "BLOCK", "5", "streams", "s1", "s2", "0-0", "0-0"}, "s1"},
        {{"XINFO", "GROUPS", "s"}, "s"},
        {{"XGROUP", "CREATE", "s", "g", "0", "MKSTREAM"}, "s"},
        {{"HGETALL", "h"}, "h"},
        {{"SET", "k", "v", "NX"}, "k"},
        {{"SCRIPT", "LOAD", "return 1"}, std::nullopt},
        {{"CONFIG", "GET", "append*"}, std::nullopt},
        {{"CLUSTER", "SLOTS"}, std::nullopt},
        {{"PING"}, std::nullopt},
        {{"EVALSHA", "abc"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandKey(c.command), c.key) << c.command[0];
}

TEST(RedisSlots, RedirectsAreReadAndNonsenseIsNot) {
    std::optional<Redirect> moved = ParseRedirect("MOVED 3999 127.0.0.1:6381");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->ask);
    EXPECT_EQ(moved->slot, 3999);
    EXPECT_EQ(moved->host, "127.0.0.1");
    EXPECT_EQ(moved->port, 6381);
    std::optional<Redirect> ask = ParseRedirect("ASK 16383 127.0.0.1:7000");
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->ask);
    EXPECT_EQ(ask->slot, 16383);
    // One step past each limit: slot 16384, ports 0 and 65536, an empty host. "ASKING" shows that
    // starting with ASK is not enough.
    for (const char* bad : {"MOVED", "MOVED 3999", "MOVED x 127.0.0.1:1", "MOVED 16384 127.0.0.1:1",
                            "MOVED 1 127.0.0.1", "MOVED 1 127.0.0.1:0", "MOVED 1 127.0.0.1:65536",
                            "MOVED 1 :6379", "ERR wrong", "NOSCRIPT No matching script", "ASKING"})
        EXPECT_FALSE(ParseRedirect(bad)) << bad;
}

// A reply as hiredis reads it from the wire.
redisReply* Read(const std::string& resp) {
    // The caller owns the reply and frees it with freeReplyObject; freeing the reader leaves it
    // alone. Malformed or incomplete input gives nullptr.
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, resp.data(), resp.size());
    void* reply = nullptr;
    if (redisReaderGetReply(reader, &reply) != REDIS_OK) reply = nullptr;
    redisReaderFree(reader);
    return static_cast<redisReply*>(reply);
}

// A node as CLUSTER SLOTS lists it: an array of host, port and id. The host's length prefix is
// computed, as RESP counts bytes.
std::string Node(const std::string& host, int port) {
    return "*3\r\n$" + std::to_string(host.size()) + "\r\n" + host + "\r\n:" + std::to_string(port) +
           "\r\n$2\r\nid\r\n";
}

TEST(RedisSlots, TheMapFollowsClusterSlotsAndMoved) {
    // Three masters, the second with a replica; ranges out of order.
    std::string resp = "*3\r\n";
    // Each range is its first slot, its last slot (inclusive) and then its nodes, master first. So
    // one node makes an array of 3, and the range with a replica one of 4.
    resp += "*3\r\n:5461\r\n:10922\r\n" + Node("127.0.0.1", 7001);
    resp += "*4\r\n:0\r\n:5460\r\n" + Node("127.0.0.1", 7000) + Node("127.0.0.1", 7004);
    resp += "*3\r\n:10923\r\n:16383\r\n" + Node("127.0.0.1", 7002);
    redisReply* reply = Read(resp);
    ASSERT_NE(reply, nullptr);
    SlotMap map;
    map.Single({"127.0.0.1", 7000});
    ASSERT_TRUE(map.Load(reply));
    // Freed before the map is used, so the map may keep no pointer into the reply.
    freeReplyObject(reply);
    // Only for slots that have a node: NodeOf gives -1 for the others, which is no index into
    // nodes().
    auto portOf = [&](int slot) { return map.nodes()[static_cast<size_t>(map.NodeOf(slot))].port; };
    EXPECT_EQ(portOf(0), 7000);
    EXPECT_EQ(portOf(5460), 7000);
    EXPECT_EQ(portOf(5461), 7001);
    EXPECT_EQ(portOf(10922), 7001);
    EXPECT_EQ(portOf(16383), 7002);
    EXPECT_EQ(map.nodes().size(), 3u);  // the replica serves nothing

    // Moves one slot to a node the map has not seen; its neighbour 5462 stays where the range put
    // it.
    map.Move(5461, {"127.0.0.1", 7005});
    EXPECT_EQ(portOf(5461), 7005);
    EXPECT_EQ(portOf(5462), 7001);

    // Not a map: unchanged.
    for (const char* bad :
         {"*0\r\n", ":1\r\n", "*1\r\n*3\r\n:10\r\n:5\r\n*2\r\n$1\r\nh\r\n:1\r\n",
          "*1\r\n*3\r\n:0\r\n:16384\r\n*2\r\n$1\r\nh\r\n:1\r\n",
          "*1\r\n*3\r\n:0\r\n:1\r\n*2\r\n$1\r\nh\r\n:0\r\n", "-ERR cluster support disabled\r\n"}) {
        // In turn: no ranges, a bare integer, a range that ends before it starts, an end of 16384,
        // port 0, an error reply. Slot 0 must still lead to 7000 after each, so a refused reply
        // may leave nothing half written.
        redisReply* wrong = Read(bad);
        ASSERT_NE(wrong, nullptr) << bad;
        EXPECT_FALSE(map.Load(wrong)) << bad;
        freeReplyObject(wrong);
        EXPECT_EQ(portOf(0), 7000);
    }
    // A slot no range covers has no node.
    reply = Read("*1\r\n*3\r\n:0\r\n:100\r\n" + Node("127.0.0.1", 7000));
    // Load replaces the map and does not merge: slot 101 belonged to 7000 until now.
    ASSERT_TRUE(map.Load(reply));
    freeReplyObject(reply);
    EXPECT_EQ(map.NodeOf(101), -1);
}

TEST(RedisEventCursor, NamesEachAccountsPositionAndRefusesOtherText) {
    // Empty text is a valid cursor with no positions, not a parse failure.
    EXPECT_EQ(ParseEventCursor(""), EventPositions{});
    EventPositions positions = {{"one", "1700000000000-3"}, {"two", "0-0"}, {"z.y_x-w", "5-0"}};
    std::string text = FormatEventCursor(positions);
    EXPECT_EQ(text, "one:1700000000000-3,z.y_x-w:5-0");  // an account at the start is left out
    // "two" at 0-0 was not written, so reading the text back cannot return it.
    positions.erase("two");
    EXPECT_EQ(ParseEventCursor(text), positions);
    for (const char* bad : {"1700000000000-3", "one:", ":1-0", "one:1-0,", ",one:1-0", "one:1-0,one:2-0",
                            "one:1", "one:-1", "one:1-", "one:a-0", "one:1-0-0", "one:1-0,two"})
        EXPECT_FALSE(ParseEventCursor(bad)) << bad;
    // Both halves of an id compare as numbers; as text, "9-0" would sort after "10-0". Equal ids
    // are not before each other.
    EXPECT_TRUE(StreamIdBefore("9-0", "10-0"));
    EXPECT_TRUE(StreamIdBefore("10-2", "10-10"));
    EXPECT_FALSE(StreamIdBefore("10-10", "10-10"));
}

}  // namespace
}  // namespace brenvik::relay::test
