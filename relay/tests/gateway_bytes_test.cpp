// Bytes from the gateway are data: a report's Stat or an MO's Src_terminal_Id that is not UTF-8
// is kept (replaced in the text, raw beside it in hex), answered, and the relay goes on.
#include <gtest/gtest.h>

#include "answering_gateway.h"
#include "relay_fixture.h"
#include "support/fake_gateway.h"

namespace brenvik::relay::test {
namespace {

using brenvik::test::DeliverFields;

TEST(RelayGatewayBytes, AReportAndAnMoThatAreNotUtf8AreKeptAndTheRelayGoesOn) {
    AnsweringGateway setUp;  // its SUBMITs answered with Msg_Id 1000, 1001 ...
    auto& [gateway, dir, account] = setUp;
    account.links = 1;
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started()) << relay.process().Output();
    auto client = relay.Client();
    ASSERT_EQ(Post(*client, {{"id", "r"}, {"to", {"139"}}, {"text", "x"}, {"report", true}}).status, 202);
    ASSERT_TRUE(WaitForState(*client, "r", "accepted", 10000));

    DeliverFields report;
    report.registeredDelivery = 1;
    report.content = brenvik::test::MakeReportContent(1000,
                                                      "\xFF\xFE"
                                                      "DELIV",
                                                      "139", 1);
    ASSERT_TRUE(gateway.Send(brenvik::test::MakeDeliver(900, report)));
    DeliverFields mo;
    mo.srcTerminalId =
        "\xFF"
        "13800138000";
    mo.serviceId = "S\xC3";  // a character cut short
    mo.content = {'h', 'i'};
    ASSERT_TRUE(gateway.Send(brenvik::test::MakeDeliver(901, mo)));
    EXPECT_TRUE(gateway.WaitForCount(brenvik::test::kDeliverResp, 2, 10000));

    json events;
    ASSERT_TRUE(WaitFor(
        [&] {
            events = Get(*client, "/v1/events").body;
            return events.is_object() && events["events"].size() >= 3;
        },
        10000))
        << relay.process().Output();
    const json& delivered = events["events"][1];
    EXPECT_EQ(delivered.value("type", ""), "report");
    EXPECT_EQ(delivered.value("state", ""), "undelivered");
    EXPECT_EQ(delivered.value("stat", ""),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "DELIV");
    EXPECT_EQ(delivered.value("stat_hex", ""), "fffe44454c4956");
    const json& incoming = events["events"][2];
    EXPECT_EQ(incoming.value("type", ""), "mo");
    EXPECT_EQ(incoming.value("from", ""),
              "\xEF\xBF\xBD"
              "13800138000");
    EXPECT_EQ(incoming.value("from_hex", ""), "ff3133383030313338303030");
    EXPECT_EQ(incoming.value("service_id_hex", ""), "53c3");
    EXPECT_EQ(incoming.value("text", ""), "hi");
    // The message's own record shows the report too, and the relay still takes messages.
    Answer message = Get(*client, "/v1/messages/r");
    ASSERT_EQ(message.status, 200);
    EXPECT_EQ(message.body["recipients"][0]["parts"][0]["report"].value("stat", ""),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "DELIV");
    ASSERT_EQ(Post(*client, {{"id", "after"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
    EXPECT_TRUE(WaitForState(*client, "after", "accepted", 10000));
}

}  // namespace
}  // namespace brenvik::relay::test
