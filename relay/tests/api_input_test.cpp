// What bad input gets: a 4xx with {"error"} naming the field, and nothing stored.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

class RelayInput : public ::testing::Test {
protected:
    void SetUp() override {
        AccountSpec account;
        account.port = sim_.port();
        relay_ = std::make_unique<Relay>(dir_, std::vector<AccountSpec>{account});
        ASSERT_TRUE(relay_->started()) << relay_->process().Output();
        client_ = relay_->Client();
    }
    Sim sim_;
    TempDir dir_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<httplib::Client> client_;
};

struct BadPost {
    const char* name;
    std::string body;
    int status;
    std::string field;  // the start of the error
};

TEST_F(RelayInput, RefusesBadMessagesNamingTheFieldAndStoresNothing) {
    json tooMany = json::array();
    for (int i = 0; i < 1001; ++i) tooMany.push_back({{"to", {"13900000000"}}, {"text", "x"}});
    json mixed =
        json::array({{{"to", {"13900000000"}}, {"text", "fine"}}, {{"to", {"13900000000"}}, {"text", ""}}});
    const BadPost cases[] = {
        {"malformed JSON", "{\"to\": [", 400, "body: not valid JSON"},
        {"not an object", "42", 400, "body:"},
        {"unknown account", R"({"account":"other","to":["139"],"text":"x"})", 400,
         "account: no such account"},
        {"no recipient", R"({"text":"x"})", 400, "to: required"},
        {"bad number", R"({"to":["139x"],"text":"x"})", 400, "to: "},
        {"empty text", R"({"to":["139"],"text":""})", 400, "text: empty"},
        {"invalid UTF-8", "{\"to\":[\"139\"],\"text\":\"a\xC3\x28\"}", 400,
         "body: a string is not valid UTF-8"},
        {"lone surrogate", R"({"to":["139"],"text":"a\ud800b"})", 400, "body: a string is not valid UTF-8"},
        {"over 255 parts", R"({"to":["139"],"text":")" + std::string(134 * 256, 'a') + "\"}", 400,
         "text: 256 parts"},
        {"odd hex", R"({"to":["139"],"hex":"abc","fmt":8})", 400, "hex: "},
        {"hex without fmt", R"({"to":["139"],"hex":"abcd"})", 400, "fmt: "},
        {"bad id", R"({"id":"a b","to":["139"],"text":"x"})", 400, "id: "},
        {"unknown field", R"({"to":["139"],"text":"x","priority":1})", 400, "priority: unknown field"},
        {"report not bool", R"({"to":["139"],"text":"x","report":"yes"})", 400, "report: "},
        {"batch over 1000", tooMany.dump(), 400, "body: at most 1000"},
        {"one bad in a batch", mixed.dump(), 400, "messages[1].text: empty"},
        // The cut of a long number for the error fell inside a character: 500, not 400.
        {"non-ASCII number over 32 bytes", R"({"to":["一二三四五六七八九十一"],"text":"x"})", 400, "to: "},
        {"plus alone", R"({"to":["+"],"text":"x"})", 400, "to: \"+\" is not a number"},
        {"plus inside", R"({"to":["139+1"],"text":"x"})", 400, "to: "},
        {"22 digits", R"({"to":["1234567890123456789012"],"text":"x"})", 400, "to: "},
        {"repeated number", R"({"to":["139","138","139"],"text":"x"})", 400,
         "to: 139 is given more than once"},
        {"src_id letters", R"({"to":["139"],"text":"x","src_id":"1069abc"})", 400, "src_id: digits only"},
        {"src_id over 21", R"({"to":["139"],"text":"x","src_id":"1234567890123456789012"})", 400, "src_id: "},
        {"repeated key", R"({"to":["139"],"text":"x","text":"y"})", 400, "text: given more than once"},
        {"repeated key in a batch", R"([{"to":["139"],"text":"x"},{"to":["139"],"to":["138"],"text":"y"}])",
         400, "to: given more than once"},
        {"over 1 MB", R"({"to":["139"],"text":")" + std::string(1100000, 'a') + "\"}", 413,
         "body: larger than"},
    };
    for (const BadPost& bad : cases) {
        SCOPED_TRACE(bad.name);
        auto result = client_->Post("/v1/messages", bad.body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, bad.status);
        json body = Body(result);
        ASSERT_TRUE(body.is_object()) << result->body;
        EXPECT_EQ(body.value("error", "").rfind(bad.field, 0), 0u) << body.dump();
    }
    auto counts = StateCounts(*client_);
    for (const auto& [state, count] : counts) EXPECT_EQ(count, 0) << state;
    EXPECT_EQ(Get(*client_, "/v1/events").body["events"].size(), 0u);
}

// What the checks must still let through next to the cases above.
TEST_F(RelayInput, TakesTheNumbersAndKeysTheChecksAllow) {
    const char* good[] = {
        R"({"id":"g1","to":["+8613900000000"],"text":"x","src_id":"106900001234"})",
        R"({"id":"g2","to":["139","138"],"text":"x","src_id":""})",
        R"([{"id":"g3","to":["139"],"text":"x"},{"id":"g4","to":["139"],"text":"x"}])",
        R"({"id":"g5","to":["139"],"text":"{\"to\":1,\"to\":2}"})",
    };
    for (const char* body : good) {
        SCOPED_TRACE(body);
        auto result = client_->Post("/v1/messages", body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 202) << result->body;
    }
}

TEST_F(RelayInput, EveryCallButTheHealthCheckNeedsTheToken) {
    struct Call {
        std::string method, path;
    };
    const Call calls[] = {{"POST", "/v1/messages"},
                          {"GET", "/v1/messages/x"},
                          {"GET", "/v1/events"},
                          {"GET", "/v1/status"},
                          {"GET", "/metrics"}};
    for (const std::string& token : {std::string(), std::string("wrong-token")}) {
        auto client = relay_->Client(token);
        for (const Call& call : calls) {
            SCOPED_TRACE(call.path + " with token '" + token + "'");
            auto result = call.method == "POST"
                              ? client->Post(call.path, R"({"to":["139"],"text":"x"})", "application/json")
                              : client->Get(call.path);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 401);
            EXPECT_EQ(Body(result).value("error", "").rfind("Authorization:", 0), 0u) << result->body;
        }
        EXPECT_NE(client->Get("/healthz")->status, 401);
    }
    EXPECT_EQ(StateCounts(*client_)["queued"], 0);
    EXPECT_EQ(relay_->process().Output().find(Relay::kToken), std::string::npos);
}

TEST_F(RelayInput, RefusesBadQueryParameters) {
    EXPECT_EQ(Get(*client_, "/v1/events?after=abc").status, 400);
    EXPECT_EQ(Get(*client_, "/v1/events?wait=600").status, 400);
    EXPECT_EQ(Get(*client_, "/v1/events?account=nobody").status, 400);
    EXPECT_EQ(Get(*client_, "/v1/messages/nope").status, 404);
    Answer missing = Get(*client_, "/v1/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.contains("error"));
}

// The look-up by number or Msg_Id: each bad query refused with the parameter at fault. The
// queries go as written (a browser's address bar sends a + as it is, which reads as a space).
TEST_F(RelayInput, RefusesBadLookUpsNamingTheParameter) {
    struct BadQuery {
        const char* query;
        const char* field;  // the start of the error
    };
    const BadQuery cases[] = {
        {"", "to: required"},
        {"limit=5", "to: required"},
        {"to=", "to: not a number"},
        {"to=139x", "to: not a number"},
        {"to=%2B", "to: not a number"},
        {"to=1234567890123456789012", "to: not a number"},
        {"to=%E4%B8%80", "to: not a number"},
        {"to=+8613900000000", "to: a leading + is written %2B"},
        {"to=139&msg_id=1", "msg_id: give to or msg_id, not both"},
        {"msg_id=", "msg_id: "},
        {"msg_id=12a", "msg_id: "},
        {"msg_id=123456789012345678901", "msg_id: "},
        {"to=139&limit=0", "limit: 1 to 100"},
        {"to=139&limit=101", "limit: 1 to 100"},
        {"msg_id=1&limit=x", "limit: 1 to 100"},
    };
    client_->set_url_encode(false);
    for (const BadQuery& bad : cases) {
        SCOPED_TRACE(bad.query);
        Answer answer = Get(*client_, std::string("/v1/messages?") + bad.query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body.value("error", "").rfind(bad.field, 0), 0u) << answer.body.dump();
    }
    // The bounds themselves are taken.
    for (const char* good :
         {"to=%2B8613900000000&limit=100", "to=1&limit=1", "msg_id=18446744073709551615"}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(Get(*client_, std::string("/v1/messages?") + good).status, 200);
    }
}

}  // namespace
}  // namespace brenvik::relay::test
