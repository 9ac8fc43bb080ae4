// Posting the same message again, by its id or an Idempotency-Key, returns the first: never a
// second send, even when the posts race. On both stores.
#include <gtest/gtest.h>

#include <future>

#include "redis_fixture.h"

namespace brenvik::relay::test {
namespace {

// Runs each scenario against a relay process and a simulated gateway, once per store, and checks
// reposts from both ends: the relay's answers say whether a message was created, and the
// simulator's submit total says how many went out. SetUp starts the chosen store before the relay
// that connects to it, then opens a client on that relay. Members are destroyed in reverse order
// of declaration, so the client and the relay go before Redis, the directory and the simulator
// they use. Sending goes on after the 202, so the tests wait for acceptance before they read the
// submit total.
class RelayIdempotency : public ::testing::TestWithParam<bool> {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use relay_ and
    // client_ without checking them for null.
    void SetUp() override {
        AccountSpec account;
        account.port = sim_.port();
        if (GetParam()) {
            redis_ = std::make_unique<RedisServer>();
            ASSERT_TRUE(redis_->started());
            relay_ = std::make_unique<Relay>(RedisRelayConfig(dir_, *redis_, {account}));
        } else {
            relay_ = std::make_unique<Relay>(dir_, std::vector<AccountSpec>{account});
        }
        ASSERT_TRUE(relay_->started()) << relay_->process().Output();
        client_ = relay_->Client();
    }
    Sim sim_;
    TempDir dir_;
    std::unique_ptr<RedisServer> redis_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_P(RelayIdempotency, ARepostedIdOrKeyReturnsTheFirstMessage) {
    json message = {{"id", "order-17"}, {"to", {"13900000001"}}, {"text", "first"}};
    Answer first = Post(*client_, message);
    ASSERT_EQ(first.status, 202);
    EXPECT_TRUE(first.body["created"]);
    // Waiting here fixes what the repost must answer: the stored message's present state,
    // accepted, and not the state it had when first posted.
    ASSERT_TRUE(WaitForState(*client_, "order-17", "accepted", 10000));
    Answer again = Post(*client_, message);
    ASSERT_EQ(again.status, 202);
    EXPECT_FALSE(again.body["created"]);
    EXPECT_EQ(again.body["state"], "accepted");

    // The key names a message without an id; a batch's messages get KEY:N.
    json keyed = {{"to", {"13900000002"}}, {"text", "keyed"}};
    Answer byKey = Post(*client_, keyed, {{"Idempotency-Key", "k-1"}});
    EXPECT_EQ(byKey.body["id"], "k-1");
    EXPECT_FALSE(Post(*client_, keyed, {{"Idempotency-Key", "k-1"}}).body["created"]);
    Answer batch = Post(*client_, json::array({keyed, keyed}), {{"Idempotency-Key", "b"}});
    ASSERT_EQ(batch.body["messages"].size(), 2u);
    EXPECT_EQ(batch.body["messages"][1]["id"], "b:1");
    EXPECT_FALSE(Post(*client_, json::array({keyed, keyed}), {{"Idempotency-Key", "b"}})
                     .body["messages"][0]["created"]);

    // Four messages in all: order-17, k-1, b:0 and b:1. The reposts of each must add nothing to
    // either count.
    ASSERT_TRUE(WaitFor([&] { return StateCounts(*client_)["accepted"] == 4; }, 10000));
    EXPECT_EQ(sim_.Total("submits"), 4);
}

// Keys are compared whole, a batch's item by its place beside the key, and a repost with other
// content is refused: each row is a first post and a second one, and what the second gets.
TEST_P(RelayIdempotency, KeysNeverCollideAndARepostWithOtherContentIsRefused) {
    // With "-a" or "-b" added the keys are 60 characters long and differ only in the last, so a
    // key cut short or compared by its beginning would make the second post look like a repost.
    const std::string long58(58, 'k');
    json one = {{"to", {"13900000001"}}, {"text", "one"}};
    json other = {{"to", {"13900000001"}}, {"text", "other"}};
    struct Post2 {
        json body;
        std::string key;
    };
    struct Case {
        const char* name;
        Post2 first, second;
        int status;         // of the second
        bool created;       // the second made a message of its own
        std::string error;  // the start of the second's error
    };
    const Case cases[] = {
        {"keys sharing 58 characters",
         {json::array({one}), long58 + "-a"},
         {json::array({one}), long58 + "-b"},
         202,
         true,
         ""},
        {"batch key K and single key K:0", {json::array({one}), "c2"}, {one, "c2:0"}, 202, true, ""},
        {"single key K:0 and batch key K", {one, "c3:0"}, {json::array({one}), "c3"}, 202, true, ""},
        {"an id and a key of the same text",
         {{{"id", "c4"}, {"to", {"139"}}, {"text", "x"}}, ""},
         {one, "c4"},
         202,
         true,
         ""},
        {"the same key and content again", {one, "c5"}, {one, "c5"}, 202, false, ""},
        {"the same batch again",
         {json::array({one, other}), "c6"},
         {json::array({one, other}), "c6"},
         202,
         false,
         ""},
        {"a key with other content",
         {one, "c7"},
         {other, "c7"},
         409,
         false,
         "Idempotency-Key: posted before"},
        {"a batch item with other content",
         {json::array({one, one}), "c8"},
         {json::array({one, other}), "c8"},
         409,
         false,
         "messages[1].Idempotency-Key: posted before"},
        {"an id with other content",
         {{{"id", "c9"}, {"to", {"139"}}, {"text", "x"}}, ""},
         {{{"id", "c9"}, {"to", {"138"}}, {"text", "x"}}, ""},
         409,
         false,
         "id: posted before"},
        {"one id twice in a post with other content",
         {one, "c10-unused"},
         {json::array({{{"id", "c10"}, {"to", {"139"}}, {"text", "x"}},
                       {{"id", "c10"}, {"to", {"139"}}, {"text", "y"}}}),
          ""},
         409,
         false,
         "messages[1].id: posted before"},
    };
    // An empty key sends no header at all, which leaves the message's own id as its only name.
    auto headers = [](const std::string& key) {
        return key.empty() ? httplib::Headers{} : httplib::Headers{{"Idempotency-Key", key}};
    };
    // An array post is answered with a "messages" list, a single one with a flat object. Only the
    // first message of a batch is looked at, and a body without the field counts as not created.
    auto firstCreated = [](const json& body) {
        return body.contains("messages") ? body["messages"][0].value("created", false)
                                         : body.value("created", false);
    };
    // Adds up what the relay should hold at the end. The first four rows make two messages each
    // (8), the repeated key one (9), the repeated batch two (11), and the four refused rows leave
    // 1, 2, 1 and 1 from their first posts, 16 in all. A refused batch must store none of its
    // items, not even the good one before the conflict, or the total would not fit.
    int created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer first = Post(*client_, c.first.body, headers(c.first.key));
        ASSERT_EQ(first.status, 202) << first.body.dump();
        ASSERT_TRUE(firstCreated(first.body));
        created += first.body.contains("messages") ? static_cast<int>(first.body["messages"].size()) : 1;
        Answer second = Post(*client_, c.second.body, headers(c.second.key));
        EXPECT_EQ(second.status, c.status) << second.body.dump();
        if (c.status == 202) {
            EXPECT_EQ(firstCreated(second.body), c.created) << second.body.dump();
            if (c.created) {
                created +=
                    second.body.contains("messages") ? static_cast<int>(second.body["messages"].size()) : 1;
                std::string id = second.body.contains("messages") ? second.body["messages"][0].value("id", "")
                                                                  : second.body.value("id", "");
                // The id in the answer must also work as a path, including ids made from a key
                // with a colon such as c3:0.
                EXPECT_EQ(Get(*client_, "/v1/messages/" + id).status, 200) << id;
            }
        } else {
            // rfind from position 0 finds the text only at the very start, so this is a prefix
            // test and the rest of the error may be reworded freely.
            EXPECT_EQ(second.body.value("error", "").rfind(c.error, 0), 0u) << second.body.dump();
        }
    }
    ASSERT_TRUE(WaitFor([&] { return StateCounts(*client_)["accepted"] == created; }, 10000))
        << StateCounts(*client_)["accepted"] << " of " << created;
    EXPECT_EQ(sim_.Total("submits"), created);
}

TEST_P(RelayIdempotency, RacingPostsOfOneIdStoreAndSendItOnce) {
    constexpr int kPosters = 8;
    std::vector<std::future<Answer>> posts;
    // launch::async gives each post a thread of its own; the default policy may put a call off
    // until get(), and the posts would then run one after another without racing. Each thread also
    // opens its own client, so the requests don't queue on a shared connection.
    for (int i = 0; i < kPosters; ++i)
        posts.push_back(std::async(std::launch::async, [&] {
            auto client = relay_->Client();
            return Post(*client, {{"id", "race"}, {"to", {"139"}}, {"text", "copy"}});
        }));
    int created = 0;
    for (auto& post : posts) {
        Answer answer = post.get();
        ASSERT_EQ(answer.status, 202);
        // Each true adds 1, so a sum of 1 means one poster created the message and the other seven
        // were given the existing one.
        created += answer.body["created"].get<bool>();
    }
    EXPECT_EQ(created, 1);
    ASSERT_TRUE(WaitForState(*client_, "race", "accepted", 10000));
    EXPECT_EQ(sim_.Total("submits"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, RelayIdempotency, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Redis") : std::string("Sqlite");
                         });

}  // namespace
}  // namespace brenvik::relay::test
