// Looking messages up by a recipient's number and by the gateway's Msg_Id, on both stores: the
// newest first, a number as it was posted, each message whole; on Redis a number is refused as
// not kept there, and a Msg_Id is kept only for a message that asked for its report.
#include <gtest/gtest.h>

#include "redis_fixture.h"

namespace brenvik::relay::test {
namespace {

// The ids of a look-up's messages, in the order given; the status when it was not 200.
std::vector<std::string> Ids(httplib::Client& client, const std::string& query) {
    Answer answer = Get(client, "/v1/messages?" + query);
    if (answer.status != 200) return {"status " + std::to_string(answer.status) + " " + answer.body.dump()};
    std::vector<std::string> ids;
    for (const json& message : answer.body["messages"]) ids.push_back(message["id"].get<std::string>());
    return ids;
}

class RelayLookup : public ::testing::TestWithParam<bool> {};

TEST_P(RelayLookup, FindsTheNewestMessagesToANumberAndTheOneWithAMsgId) {
    const bool redis = GetParam();
    std::unique_ptr<RedisServer> server;
    if (redis) {
        server = std::make_unique<RedisServer>();
        ASSERT_TRUE(server->started());
    }
    Sim sim({"--report-delay", "600000"});  // l-1 asks for its report, which comes after the test
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    auto relay = redis ? std::make_unique<Relay>(RedisRelayConfig(dir, *server, {account}))
                       : std::make_unique<Relay>(dir, std::vector<AccountSpec>{account});
    ASSERT_TRUE(relay->started()) << relay->process().Output();
    auto client = relay->Client();
    // The queries are written as a browser's address bar sends them.
    client->set_url_encode(false);
    // Posted one at a time, so that each is newer than the one before on either store.
    const std::vector<std::pair<std::string, std::vector<std::string>>> posts = {
        {"l-1", {"13900000001", "13900000002"}},
        {"l-2", {"13900000001"}},
        {"l-3", {"13900000002"}},
        {"l-4", {"+13900000001"}},
    };
    for (const auto& [id, to] : posts) {
        ASSERT_EQ(Post(*client, {{"id", id}, {"to", to}, {"text", "hello"}, {"report", id == "l-1"}}).status,
                  202);
        ASSERT_TRUE(WaitForState(*client, id, "accepted", 10000)) << id;
    }

    if (redis) {
        Answer refused = Get(*client, "/v1/messages?to=13900000001");
        EXPECT_EQ(refused.status, 501);
        EXPECT_EQ(refused.body.value("error", "").rfind("to: ", 0), 0u) << refused.body.dump();
    } else {
        using Ids_ = std::vector<std::string>;
        EXPECT_EQ(Ids(*client, "to=13900000001"), (Ids_{"l-2", "l-1"}));
        EXPECT_EQ(Ids(*client, "to=13900000001&limit=1"), (Ids_{"l-2"}));
        EXPECT_EQ(Ids(*client, "to=13900000002"), (Ids_{"l-3", "l-1"}));
        // As posted: with its + it is another number.
        EXPECT_EQ(Ids(*client, "to=%2B13900000001"), (Ids_{"l-4"}));
        EXPECT_EQ(Ids(*client, "to=13900000009"), Ids_{});
        // Each message whole, its other recipients with it.
        Answer both = Get(*client, "/v1/messages?to=13900000002");
        ASSERT_EQ(both.body["messages"].size(), 2u) << both.body.dump();
        EXPECT_EQ(both.body["messages"][1]["recipients"].size(), 2u);
        EXPECT_EQ(both.body["messages"][1]["recipients"][0]["to"], "13900000001");
    }

    // The second recipient of l-1's Msg_Id finds l-1, whole, and nothing else.
    json first = Get(*client, "/v1/messages/l-1").body;
    std::string msgId = first["recipients"][1]["parts"][0]["msg_id"].get<std::string>();
    ASSERT_FALSE(msgId.empty()) << first.dump();
    Answer byMsgId = Get(*client, "/v1/messages?msg_id=" + msgId);
    ASSERT_EQ(byMsgId.status, 200) << byMsgId.body.dump();
    ASSERT_EQ(byMsgId.body["messages"].size(), 1u) << byMsgId.body.dump();
    EXPECT_EQ(byMsgId.body["messages"][0], first);
    EXPECT_EQ(Ids(*client, "msg_id=99999999999999999999"), std::vector<std::string>{});
    // Without a report asked for, Redis keeps no Msg_Id of it.
    json second = Get(*client, "/v1/messages/l-2").body;
    std::string plain = second["recipients"][0]["parts"][0]["msg_id"].get<std::string>();
    EXPECT_EQ(Ids(*client, "msg_id=" + plain),
              redis ? std::vector<std::string>{} : std::vector<std::string>{"l-2"});
}

INSTANTIATE_TEST_SUITE_P(Stores, RelayLookup, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Redis") : std::string("Sqlite");
                         });

}  // namespace
}  // namespace brenvik::relay::test
