// Every state a message goes through, against brenvik-sim: the gateway's answers, its reports
// (also on another link than the submission's), the report wait, a refused login, and what a
// crash leaves sending.
#include <gtest/gtest.h>

#include <future>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

// Drives messages through their states by giving the simulated gateway a chosen behaviour (late or
// failing reports, dropped links, refused logins, no answers) and reading the result over the
// relay's HTTP API. Account builds the configuration for one gateway, with further settings passed
// as raw TOML lines, and Events reads what the relay recorded after a cursor. Each test starts its
// simulators before the relay, which needs their ports, and polls with a time limit because states
// change after the post has been answered. The crash test also reuses one directory for several
// relays, so that each finds the store the last one left.
AccountSpec Account(uint16_t port, int links = 2, const std::string& extra = "") {
    AccountSpec account;
    account.port = port;
    account.links = links;
    account.extra = extra;
    return account;
}

// Without a cursor the list starts at the oldest event; with one it starts just after it. An
// answer that has no events array gives an empty list.
std::vector<json> Events(httplib::Client& client, const std::string& after = "") {
    json answer = Get(client, "/v1/events?after=" + after).body;
    std::vector<json> events;
    for (const json& event : answer["events"]) events.push_back(event);
    return events;
}

TEST(RelayStates, QueuedSendingAcceptedDeliveredWithPartsReportAndEvents) {
    Sim sim({"--report-delay", "100"});
    TempDir dir;
    Relay relay(dir, {Account(sim.port())});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    // A long text: two UCS-2 parts, each with its own Msg_Id and report.
    std::string text = "长" + std::string(100, 'x');
    Answer posted =
        Post(*client, {{"id", "long-1"}, {"to", {"13900000001"}}, {"text", text}, {"report", true}});
    ASSERT_EQ(posted.status, 202) << posted.body;
    // Queued, or already sending when a link had room for it as it was posted.
    EXPECT_TRUE(posted.body["state"] == "queued" || posted.body["state"] == "sending") << posted.body;
    json message;
    ASSERT_TRUE(WaitForState(*client, "long-1", "delivered", 10000, &message)) << message;
    const json& parts = message["recipients"][0]["parts"];
    // The Chinese character forces UCS-2 on the whole text: 101 characters are 202 bytes, more
    // than the 140 a single short message holds. With the concatenation header 67 characters fit
    // in a part, so the split is 67 and 34.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0]["msg_id"], parts[1]["msg_id"]);
    for (const json& part : parts) {
        EXPECT_EQ(part["result"], 0);
        EXPECT_EQ(part["report"]["stat"], "DELIVRD");
        // CMPP writes this time as ten digits, YYMMDDHHMM.
        EXPECT_EQ(part["report"]["done_time"].get<std::string>().size(), 10u);
    }
    // The outcome, then the report, in store order, each with its cursor.
    std::vector<json> events = Events(*client);
    // Two parts brought two answers and two reports, yet there is one event of each kind: events
    // follow the message, not its parts.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "outcome");
    EXPECT_EQ(events[0]["state"], "accepted");
    EXPECT_EQ(events[1]["type"], "report");
    EXPECT_EQ(events[1]["state"], "delivered");
    EXPECT_EQ(events[1]["message_id"], "long-1");
    EXPECT_TRUE(Events(*client, events[1]["cursor"]).empty());

    // A long poll returns as soon as the next event is durable.
    std::string cursor = events[1]["cursor"];
    // The poll blocks, so it runs on its own thread with its own client while the main thread
    // posts. Which of the two reaches the relay first doesn't matter: an event stored before the
    // poll arrives still lies after the cursor and is returned.
    auto waiting = std::async(std::launch::async, [&] {
        auto poller = relay.Client();
        return Get(*poller, "/v1/events?wait=30&after=" + cursor).body;
    });
    ASSERT_EQ(Post(*client, {{"to", {"13900000002"}}, {"text", "no report"}}).status, 202);
    json polled = waiting.get();
    ASSERT_EQ(polled["events"].size(), 1u) << polled;
    EXPECT_EQ(polled["events"][0]["state"], "accepted");
    // The answer's own cursor is that of its last event, ready to be passed as the next poll's
    // "after".
    EXPECT_EQ(polled["cursor"], polled["events"][0]["cursor"]);

    std::string metrics = client->Get("/metrics")->body;
    // The total is 2 for long-1 and the message without a report, so parts aren't counted
    // separately. It is also unaffected by long-1 having moved on from accepted to delivered,
    // which the next metric shows.
    EXPECT_NE(metrics.find("brenvik_relay_accepted_total{account=\"main\"} 2"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("brenvik_relay_messages{account=\"main\",state=\"delivered\"} 1"),
              std::string::npos);
    EXPECT_NE(metrics.find("brenvik_relay_link_up{account=\"main\",link=\"1\"} 1"), std::string::npos);
    EXPECT_NE(metrics.find("brenvik_relay_http_request_duration_seconds_count"), std::string::npos);
    EXPECT_EQ(Get(*client, "/healthz").status, 200);
}

TEST(RelayStates, UndeliveredAndNoReportFromTheReportOrItsAbsence) {
    Sim failing({"--report-delay", "50", "--fail-ratio", "1"});
    // This gateway accepts messages but holds its reports back beyond the end of the test, so only
    // the one-second report_wait can move n1 on. It knows a different account number, which
    // second.account has to match for the login to succeed.
    Sim silent({"--report-delay", "600000"}, {"901235:secret1"});
    TempDir dir;
    AccountSpec second = Account(silent.port(), 1, "report_wait = \"1s\"");
    second.name = "slow";
    second.account = "901235";
    Relay relay(dir, {Account(failing.port()), second});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_EQ(
        Post(*client, {{"id", "u1"}, {"account", "main"}, {"to", {"139"}}, {"text", "x"}, {"report", true}})
            .status,
        202);
    ASSERT_EQ(
        Post(*client, {{"id", "n1"}, {"account", "slow"}, {"to", {"139"}}, {"text", "x"}, {"report", true}})
            .status,
        202);
    json message;
    EXPECT_TRUE(WaitForState(*client, "u1", "undelivered", 10000, &message)) << message;
    EXPECT_EQ(message["recipients"][0]["parts"][0]["report"]["stat"], "UNDELIV");
    EXPECT_TRUE(WaitForState(*client, "n1", "no_report", 10000, &message)) << message;
}

TEST(RelayStates, AReportArrivingOnAnotherLinkFindsItsMessage) {
    // Every link is closed after its second packet: the submission's answer ends its link, so the
    // report, due later, goes out on the other link of the account.
    Sim sim({"--report-delay", "300", "--drop-after", "2"});
    TempDir dir;
    Relay relay(dir, {Account(sim.port(), 2)});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_TRUE(WaitFor([&] { return Get(*client, "/healthz").status == 200; }, 10000));
    ASSERT_EQ(Post(*client, {{"id", "r1"}, {"to", {"139"}}, {"text", "x"}, {"report", true}}).status, 202);
    json message;
    EXPECT_TRUE(WaitForState(*client, "r1", "delivered", 10000, &message)) << message;
    // Proves that a link really was dropped; otherwise "delivered" could have come over the
    // submission's own link and the test would show nothing.
    EXPECT_NE(sim.process().Output().find("dropped after 2 packets"), std::string::npos);
    EXPECT_EQ(sim.Total("reports"), 1);
}

TEST(RelayStates, ACmpp30AccountSendsAndMatchesItsReport) {
    Sim sim({"--report-delay", "100", "--version", "3.0"});
    TempDir dir;
    // Both sides must be set to 3.0, since the two protocol versions lay out the same packets with
    // different field sizes.
    Relay relay(dir, {Account(sim.port(), 1, "version = \"3.0\"")});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_TRUE(WaitFor([&] { return Get(*client, "/healthz").status == 200; }, 10000));
    ASSERT_EQ(Post(*client, {{"id", "v3"}, {"to", {"139"}}, {"text", "三点零"}, {"report", true}}).status,
              202);
    json message;
    EXPECT_TRUE(WaitForState(*client, "v3", "delivered", 10000, &message)) << message;
    // The library's own counters of the account's link, beside the relay's.
    const auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    // The library numbers links from 0 and the relay from 1, so link="0" here is the link that
    // brenvik_relay_link_up calls "1".
    EXPECT_NE(metrics->body.find("brenvik_accepted_total{link=\"0\",account=\"main\"} 1"), std::string::npos)
        << metrics->body;
}

TEST(RelayStates, FlowControlBeyondItsRetriesIsRefusedWithItsMeaning) {
    // Twelve messages at once against one per second: some are answered with flow control again
    // and again until their retries run out. Which ones is not fixed, so the test looks for any
    // refused message.
    Sim sim({"--tps", "1"});
    TempDir dir;
    Relay relay(dir, {Account(sim.port(), 1)});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    json batch = json::array();
    for (int i = 0; i < 12; ++i)
        batch.push_back({{"id", "f" + std::to_string(i)}, {"to", {"139"}}, {"text", "x"}});
    ASSERT_EQ(Post(*client, batch).status, 202);
    json refused;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < 12; ++i) {
                json message = Get(*client, "/v1/messages/f" + std::to_string(i)).body;
                // The comma expression keeps the message found for the checks below and still
                // returns a bool, as the other return does.
                if (message["state"] == "refused") return refused = message, true;
            }
            return false;
        },
        30000));
    EXPECT_EQ(refused["recipients"][0]["result"], 8);
    EXPECT_EQ(refused["recipients"][0]["meaning"], "flow control");
}

TEST(RelayStates, ARefusedLoginKeepsMessagesQueuedAndShowsOnHealth) {
    Sim sim({"--refuse", "3"});
    TempDir dir;
    Relay relay(dir, {Account(sim.port(), 1)});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_EQ(Post(*client, {{"id", "q1"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
    // Two refusals seen by the simulator: the relay tried, and tried again.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string output = sim.process().Output();
            // The output only grows, so the second search starts one character past the first
            // match to find a separate refusal and not the same one again.
            size_t first = output.find("refused with Status 3");
            return first != std::string::npos &&
                   output.find("refused with Status 3", first + 1) != std::string::npos;
        },
        15000));
    // A refused login is the link's problem, not the message's: q1 stays queued and is not marked
    // refused.
    EXPECT_EQ(Get(*client, "/v1/messages/q1").body["state"], "queued");
    Answer health = Get(*client, "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body["links_up"]["main"][0], false);
    json status = Get(*client, "/v1/status").body;
    EXPECT_EQ(status["accounts"][0]["links"][0]["problem"], "login refused with Status 3") << status;
}

TEST(RelayStates, SendingLeftByACrashBecomesUnknownOrIsResentWhenAsked) {
    // Declared outside the block so that the store outlives both killed relays and the last one
    // can open it.
    TempDir dir;
    {
        // A gateway that never answers: the messages stay sending until the relay is killed.
        Sim mute({"--no-answer-ratio", "1"});
        Relay relay(dir, {Account(mute.port(), 1)});
        ASSERT_TRUE(relay.started());
        auto client = relay.Client();
        json batch = json::array();
        for (int i = 0; i < 3; ++i)
            batch.push_back({{"id", "s" + std::to_string(i)}, {"to", {"139"}}, {"text", "x"}});
        ASSERT_EQ(Post(*client, batch).status, 202);
        ASSERT_TRUE(WaitFor([&] { return StateCounts(*client)["sending"] == 3; }, 10000));
        // Both waits are needed before the kill: the first makes sure the store says "sending",
        // the second that all three submits have reached the gateway. A submit still on its way
        // could otherwise raise the total later and look like a resend.
        ASSERT_TRUE(WaitFor([&] { return mute.Total("submits") == 3; }, 10000));
        relay.Kill();
        Relay again(dir, {Account(mute.port(), 1)});
        ASSERT_TRUE(again.started());
        client = again.Client();
        // Read once, without waiting, so the relay must have settled what it found as sending by
        // the time it counts as started.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Get(*client, "/v1/messages/s" + std::to_string(i)).body["state"], "unknown");
        // One event for each message that became unknown, so a client that only follows events
        // learns of it too.
        EXPECT_EQ(Events(*client).size(), 3u);
        // Not sent again.
        EXPECT_EQ(mute.Total("submits"), 3);
        ASSERT_EQ(Post(*client, {{"id", "s9"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
        // Only s9 is counted, as s0 to s2 are unknown by now.
        ASSERT_TRUE(WaitFor([&] { return StateCounts(*client)["sending"] == 1; }, 10000));
        again.Kill();
    }
    // With resend_unknown, what was left sending goes out again.
    Sim sim;
    Relay relay(dir, {Account(sim.port(), 1, "resend_unknown = true")});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    EXPECT_TRUE(WaitForState(*client, "s9", "accepted", 10000));
    // resend_unknown acts on messages found still sending at the start. s0 was already settled as
    // unknown by the relay before, so it stays that way.
    EXPECT_EQ(Get(*client, "/v1/messages/s0").body["state"], "unknown");
}

}  // namespace
}  // namespace brenvik::relay::test
