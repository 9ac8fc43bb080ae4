// Relays sharing a real redis-server, against brenvik-sim: the keys' hash tags, one message
// for an id posted to two instances at once, a report that comes on another instance's link,
// and what the relay does while Redis is away.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "redis_fixture.h"

namespace brenvik::relay::test {
namespace {

// The part of a key Redis Cluster hashes: between the first '{' and the next '}', if not empty.
std::string HashTag(const std::string& key) {
    size_t open = key.find('{');
    if (open == std::string::npos) return "";
    size_t close = key.find('}', open + 1);
    if (close == std::string::npos || close == open + 1) return "";
    return key.substr(open + 1, close - open - 1);
}

json Messages(const std::string& prefix, int count, const std::string& account, bool report) {
    json messages = json::array();
    for (int i = 0; i < count; ++i)
        messages.push_back({{"id", prefix + std::to_string(i)},
                            {"account", account},
                            {"to", {"13900000000"}},
                            {"text", "text " + std::to_string(i)},
                            {"report", report}});
    return messages;
}

int LinksUp(Relay& relay) {
    auto client = relay.Client();
    json status = Body(client->Get("/v1/status"));
    int up = 0;
    if (status.is_object())
        for (const json& account : status["accounts"])
            for (const json& link : account["links"]) up += link["up"].get<bool>() ? 1 : 0;
    return up;
}

// Every command Redis runs, scripts' own included, as MONITOR reports them: a line each.
class RedisMonitor {
public:
    explicit RedisMonitor(uint16_t port) {
        context_ = redisConnect("127.0.0.1", port);
        if (context_ == nullptr || context_->err) return;
        freeReplyObject(redisCommand(context_, "MONITOR"));
        reader_ = std::thread([this] {
            void* reply = nullptr;
            while (redisGetReply(context_, &reply) == REDIS_OK && reply != nullptr) {
                std::lock_guard<std::mutex> hold(mutex_);
                lines_.push_back(ReplyText(static_cast<redisReply*>(reply)));
                freeReplyObject(reply);
            }
        });
    }
    ~RedisMonitor() { Stop(); }
    // The commands so far; the monitor stops.
    std::vector<std::string> Stop() {
        if (reader_.joinable()) {
            ::shutdown(context_->fd, SHUT_RDWR);
            reader_.join();
        }
        if (context_) redisFree(context_), context_ = nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    redisContext* context_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The quoted words of a MONITOR line: the command and its arguments.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
        std::string word;
        for (++at; at < line.size() && line[at] != '"'; ++at)
            word += line[at] == '\\' ? line[++at] : line[at];
        words.push_back(word);
    }
    return words;
}

// The keys a command names (as far as the relay uses them).
std::vector<std::string> KeysOf(const std::vector<std::string>& words) {
    if (words.empty()) return {};
    std::string command = words[0];
    for (char& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> kNoKey = {"SCRIPT",  "CONFIG", "PING", "AUTH",    "SELECT", "INFO",
                                                 "MONITOR", "CLIENT", "SCAN", "COMMAND", "HELLO",  "CLUSTER"};
    if (kNoKey.count(command) || words.size() < 2) return {};
    if (command == "EVALSHA" || command == "EVAL") {
        size_t count = std::stoul(words[2]);
        return {words.begin() + 3, words.begin() + 3 + static_cast<std::ptrdiff_t>(count)};
    }
    if (command == "XREAD" || command == "XREADGROUP") {
        auto streams = std::find(words.begin(), words.end(), "STREAMS");
        return streams + 1 < words.end() ? std::vector<std::string>{*(streams + 1)}
                                         : std::vector<std::string>{};
    }
    if (command == "XGROUP" || command == "XINFO") return {words[2]};
    if (command == "MGET" || command == "EXISTS" || command == "DEL") return {words.begin() + 1, words.end()};
    return {words[1]};
}

TEST(RedisRelay, EveryKeyOfAnAccountCarriesItsHashTag) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    RedisMonitor monitor(redis.port());
    Sim sim({"--report-delay", "50", "--max-links", "2"}, {"901234:secret1", "901235:secret2"});
    TempDir dir;
    AccountSpec one, two;
    one.name = "one", one.port = sim.port();
    two.name = "two", two.account = "901235", two.secret = "secret2", two.port = sim.port();
    std::string config = RedisRelayConfig(dir, redis, {one, two}, "relay", "");
    {
        Relay a(config), b(config);
        ASSERT_TRUE(a.started() && b.started());
        auto clientA = a.Client(), clientB = b.Client();
        // Texts, a long one, several recipients, reports and none, and a repeated id.
        ASSERT_EQ(Post(*clientA, Messages("one-", 20, "one", true)).status, 202);
        ASSERT_EQ(Post(*clientB, Messages("two-", 20, "two", false)).status, 202);
        ASSERT_EQ(Post(*clientB, {{"id", "long"},
                                  {"account", "two"},
                                  {"to", {"13900000001", "13900000002"}},
                                  {"text", std::string(400, 'x')},
                                  {"report", true}})
                      .status,
                  202);
        ASSERT_EQ(Post(*clientA, Messages("one-", 5, "one", true)).status, 202);
        ASSERT_TRUE(WaitFor(
            [&] {
                auto counts = StateCounts(*clientA);
                return counts["delivered"] == 22 && counts["accepted"] == 20;
            },
            20000))
            << Body(clientA->Get("/v1/status")).dump();
        ASSERT_EQ(Get(*clientB, "/v1/messages/long").status, 200);
        ASSERT_EQ(Get(*clientA, "/v1/events?limit=10").status, 200);
        EXPECT_EQ(a.Stop(), 0);  // a stop gives the leases back and removes the heartbeat
    }

    // Every key of every command run, the scripts' own commands included.
    std::vector<std::string> lines = monitor.Stop();
    std::set<std::string> kinds[2];
    size_t checked = 0, inScripts = 0;
    // A script's own commands (MONITOR marks them "lua") follow its EVALSHA: each key they touch
    // must be one the script was given, so that Redis Cluster knows it.
    std::set<std::string> given;
    for (const std::string& line : lines) {
        std::vector<std::string> words = Words(line);
        if (line.find(" lua] ") != std::string::npos) {
            for (const std::string& key : KeysOf(words)) {
                ++inScripts;
                EXPECT_TRUE(given.count(key)) << key << " not among the script's keys, in " << line;
            }
        } else if (!words.empty() && (words[0] == "EVALSHA" || words[0] == "evalsha")) {
            std::vector<std::string> keys = KeysOf(words);
            given = {keys.begin(), keys.end()};
        }
    }
    EXPECT_GT(inScripts, 500u);
    for (const std::string& line : lines)
        for (const std::string& key : KeysOf(Words(line))) {
            ++checked;
            std::string tag = HashTag(key);
            ASSERT_EQ(key.rfind("brenvik:{" + tag + "}:", 0), 0u) << key << " in " << line;
            if (tag == "brenvik") {
                EXPECT_TRUE(key == "brenvik:{brenvik}:instances" ||
                            key.rfind("brenvik:{brenvik}:instance:", 0) == 0)
                    << key;
                continue;
            }
            ASSERT_TRUE(tag == "one" || tag == "two") << "a key outside every account's slot: " << key;
            std::string rest = key.substr(tag.size() + 11);
            kinds[tag == "two"].insert(rest.substr(0, rest.find(':')));
        }
    EXPECT_GT(checked, 500u);
    // Every kind of key was there to check, for both accounts.
    for (const auto& seen : kinds)
        for (const char* kind : {"queue", "counts", "schema", "i", "msgid", "lease", "awaiting", "events"})
            EXPECT_TRUE(seen.count(kind)) << kind;
}

TEST(RedisRelay, AnIdPostedToTwoInstancesAtOnceIsOneMessageSentOnce) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--max-links", "2"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    std::string config = RedisRelayConfig(dir, redis, {account});
    Relay a(config), b(config);
    ASSERT_TRUE(a.started() && b.started());
    constexpr int kIds = 200, kPosters = 8;
    std::vector<std::future<std::vector<bool>>> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.push_back(std::async(std::launch::async, [&, p] {
            auto client = (p % 2 ? b : a).Client();
            Answer answer = Post(*client, Messages("same-", kIds, "main", false));
            std::vector<bool> created;
            for (const json& one : answer.body["messages"]) created.push_back(one["created"].get<bool>());
            return created;
        }));
    std::vector<int> created(kIds, 0);
    for (auto& poster : posters) {
        std::vector<bool> answers = poster.get();
        ASSERT_EQ(answers.size(), static_cast<size_t>(kIds));
        for (int i = 0; i < kIds; ++i) created[i] += answers[i];
    }
    for (int i = 0; i < kIds; ++i) EXPECT_EQ(created[i], 1) << "same-" << i;
    auto client = a.Client();
    ASSERT_TRUE(WaitFor([&] { return StateCounts(*client)["accepted"] == kIds; }, 20000));
    EXPECT_EQ(sim.Total("submits"), kIds);
}

TEST(RedisRelay, AReportForOneInstancesMessageIsMatchedOnAnothersLink) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--report-delay", "5000", "--max-links", "2"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    std::string config = RedisRelayConfig(dir, redis, {account});
    // A alone sends it; B starts and takes one lease; A dies before the report is due, so the
    // simulator routes it to the link that is left, B's.
    auto a = std::make_unique<Relay>(config);
    ASSERT_TRUE(a->started());
    auto clientA = a->Client();
    ASSERT_TRUE(WaitFor([&] { return LinksUp(*a) == 2; }, 10000));
    ASSERT_EQ(
        Post(*clientA, {{"id", "far"}, {"to", {"13900000000"}}, {"text", "hi"}, {"report", true}}).status,
        202);
    ASSERT_TRUE(WaitForState(*clientA, "far", "accepted", 5000));
    Relay b(config);
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(WaitFor([&] { return LinksUp(b) == 1 && LinksUp(*a) == 1; }, 4000));
    auto clientB = b.Client();
    // Healthy with its share of the links up, though not every configured link is its own.
    EXPECT_EQ(Get(*clientB, "/healthz").status, 200) << Get(*clientB, "/healthz").body.dump();
    a->Kill();
    json last;
    EXPECT_TRUE(WaitForState(*clientB, "far", "delivered", 10000, &last)) << last.dump();
    EXPECT_EQ(last["recipients"][0]["parts"][0]["report"]["stat"], "DELIVRD");
    EXPECT_EQ(sim.Total("refused"), 0);
}

// A CMPP 3.0 account on a shared store: its leased links log in as 3.0 (a 2.0 login gets Status
// 4 from this gateway), send, and match the report.
TEST(RedisRelay, ACmpp30AccountLogsInAsItAndSends) {
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    Sim sim({"--report-delay", "100", "--version", "3.0"});
    AccountSpec account;
    account.port = sim.port();
    account.links = 1;
    account.extra = "version = \"3.0\"";
    TempDir dir;
    Relay relay(RedisRelayConfig(dir, redis, {account}));
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_EQ(Post(*client, {{"id", "v3"}, {"to", {"139"}}, {"text", "三点零"}, {"report", true}}).status,
              202);
    json message;
    EXPECT_TRUE(WaitForState(*client, "v3", "delivered", 15000, &message))
        << message << Body(client->Get("/v1/status")).dump();
}

TEST(RedisRelay, WarnsOfWeakDurabilityAndAnswers503WhileRedisIsAway) {
    Sim sim;
    AccountSpec account;
    account.port = sim.port();
    {
        RedisServer weak("everysec");
        TempDir dir;
        Relay relay(RedisRelayConfig(dir, weak, {account}));
        ASSERT_TRUE(relay.started());
        EXPECT_NE(relay.process().Output().find("appendfsync everysec"), std::string::npos);
    }
    RedisServer redis;
    ASSERT_TRUE(redis.started());
    TempDir dir;
    Relay relay(RedisRelayConfig(dir, redis, {account}));
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.process().Output().find("warning"), std::string::npos) << relay.process().Output();
    auto client = relay.Client();
    ASSERT_EQ(Post(*client, {{"id", "before"}, {"to", {"13900000000"}}, {"text", "one"}}).status, 202);
    ASSERT_TRUE(WaitForState(*client, "before", "accepted", 10000));

    redis.Kill();
    Answer refused = Post(*client, {{"id", "during"}, {"to", {"13900000000"}}, {"text", "two"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.contains("error"));
    EXPECT_EQ(Get(*client, "/healthz").status, 503);

    ASSERT_TRUE(redis.Restart());
    ASSERT_TRUE(WaitFor(
        [&] {
            return Post(*client, {{"id", "after"}, {"to", {"13900000000"}}, {"text", "three"}}).status == 202;
        },
        10000));
    EXPECT_TRUE(WaitForState(*client, "after", "accepted", 15000))
        << Body(client->Get("/v1/status")).dump() << relay.process().Output();
    EXPECT_EQ(Get(*client, "/v1/messages/during").status, 404);      // never acknowledged, never stored
    EXPECT_TRUE(WaitForState(*client, "before", "accepted", 1000));  // acknowledged before the crash: kept
    EXPECT_EQ(sim.Total("submits"), 2);
}

}  // namespace
}  // namespace brenvik::relay::test
