// The Redis store's settings: what a valid file gives, and a table of what is refused.
#include <gtest/gtest.h>

#include "config.h"
#include "store/redis/redis_connection.h"
#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

// Takes the fixture's SQLite configuration and swaps its store line for a Redis address, a
// password file and two durations. The refusal table below finds its places in this text by exact
// spelling, so a value changed here must be changed there too.
std::string RedisBase(const TempDir& dir) {
    AccountSpec account;
    account.port = 7890;
    account.extra = "max_links = 6";
    std::string text = Relay::ConfigText(dir, {account}, "");
    std::string sqlite = "store = \"" + dir.path() + "/relay.db\"";
    // The file ends in a newline, which the loaded password must not have.
    std::string password = dir.Write("redis.pw", "redis-secret\n");
    // Were the fixture's store line spelled otherwise, find would give npos and replace would
    // throw std::out_of_range.
    text.replace(text.find(sqlite), sqlite.size(),
                 "store = \"redis://10.1.2.3:6390/2\"\nstore_password_file = \"" + password +
                     "\"\nclaim_after = \"5s\"\nlease_ttl = \"3s\"");
    return text;
}

TEST(RedisConfig, ReadsTheStoreItsPasswordAndTheLimits) {
    TempDir dir;
    ConfigResult result = LoadConfig(dir.Write("relay.toml", RedisBase(dir)));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(IsRedisStore(result.config));
    EXPECT_EQ(result.config.storePassword, "redis-secret");
    EXPECT_EQ(result.config.claimAfter, std::chrono::seconds(5));
    EXPECT_EQ(result.config.leaseTtl, std::chrono::seconds(3));
    EXPECT_EQ(result.config.accounts[0].maxLinks, 6);
    RedisAddress address;
    std::string error;
    ASSERT_TRUE(ParseRedisUrl(result.config.storePath, address, error));
    EXPECT_EQ(address.host, "10.1.2.3");
    EXPECT_EQ(address.port, 6390);
    EXPECT_EQ(address.db, 2);
}

// Each case makes one edit to the text the test above loads, so a refusal comes from that edit
// alone.
TEST(RedisConfig, RefusesBadSettingsNamingTheKey) {
    struct Bad {
        const char* name;
        // The text to find in the base, what takes its place, and a part of the error that must
        // come back.
        std::string replace, with, expected;
    };
    // The base has no replicas_to_ack, so that row puts lease_ttl back unchanged and adds the new
    // key on a line after it.
    const Bad cases[] = {
        {"scheme", "redis://10.1.2.3:6390/2", "rediss://10.1.2.3", "store: a SQLite file, or redis://"},
        {"password in the address", "redis://10.1.2.3:6390/2", "redis://:pw@10.1.2.3", "store_password_file"},
        {"port", "redis://10.1.2.3:6390/2", "redis://10.1.2.3:70000/2", "store: the port"},
        {"database", "redis://10.1.2.3:6390/2", "redis://10.1.2.3:6390/x", "store: the database"},
        {"claim_after", "claim_after = \"5s\"", "claim_after = \"10ms\"", "claim_after: at least"},
        {"max_links", "max_links = 6", "max_links = 0", "max_links: must be from 1"},
        {"replicas_to_ack", "lease_ttl = \"3s\"", "lease_ttl = \"3s\"\nreplicas_to_ack = 17", "replicas_to_ack"},
        {"a name no hash tag can hold", "[accounts.main]", "[accounts.\"a{b}\"]", "a name of letters"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        TempDir dir;
        std::string text = RedisBase(dir);
        size_t at = text.find(bad.replace);
        // A row whose text is not in the base ends the whole test, rather than loading an unedited
        // file.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, bad.replace.size(), bad.with);
        ConfigResult result = LoadConfig(dir.Write("relay.toml", text));
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(bad.expected), std::string::npos) << result.error;
        // The error may name the key but must not quote the password read from the file.
        EXPECT_EQ(result.error.find("redis-secret"), std::string::npos);
    }
    // A password file others can read is refused like every secret file.
    TempDir dir;
    std::string text = RedisBase(dir);
    // Written after RedisBase, which writes the same file itself; only the mode differs from the
    // base that loads.
    dir.Write("redis.pw", "redis-secret\n", 0644);
    ConfigResult result = LoadConfig(dir.Write("relay.toml", text));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("store_password_file"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace brenvik::relay::test
