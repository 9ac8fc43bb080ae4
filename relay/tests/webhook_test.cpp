// Webhooks: every event POSTed at least once, in order, retried after failures, with the event
// id by which the receiver drops repeats; and an MO message passed on as UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "relay_fixture.h"
#include "webhook_receiver.h"

namespace brenvik::relay::test {
namespace {

// A receiver on a free port that fails its first few POSTs.
class Receiver {
public:
    explicit Receiver(int failFirst) : failLeft_(failFirst) {
        server_.Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (failLeft_ > 0) {
                --failLeft_;
                response.status = 500;
                return;
            }
            json event = json::parse(request.body, nullptr, false);
            if (request.get_header_value("X-Brenvik-Event-Id") != event.value("event_id", "?"))
                event = nullptr;
            received_.push_back(event);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Receiver() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<json> Received() {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_;
    }

private:
    httplib::Server server_;
    std::mutex mutex_;
    int failLeft_;
    std::vector<json> received_;
    int port_ = 0;
    std::thread thread_;
};

TEST(RelayWebhook, DeliversEveryEventInOrderThroughFailuresAndPassesOnMo) {
    Receiver receiver(2);
    Sim sim({"--report-delay", "50"});
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.links = 1;  // the simulator sends its MO on every link
    account.extra = "webhook = \"http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook\"";
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    ASSERT_TRUE(WaitFor([&] { return Get(*client, "/healthz").status == 200; }, 10000));
    ASSERT_EQ(Post(*client, {{"id", "w1"}, {"to", {"139"}}, {"text", "x"}, {"report", true}}).status, 202);
    sim.process().Type("mo 13800138000 你好，世界");
    std::vector<json> received;
    ASSERT_TRUE(WaitFor([&] { return (received = receiver.Received()).size() >= 3; }, 20000))
        << received.size();
    std::set<std::string> types;
    int64_t last = 0;
    for (const json& event : received) {
        ASSERT_TRUE(event.is_object()) << "the header's event id differs from the body's";
        int64_t id = std::stoll(event["event_id"].get<std::string>());
        EXPECT_GT(id, last);
        last = id;
        types.insert(event["type"]);
        if (event["type"] == "mo") {
            EXPECT_EQ(event["text"], "你好，世界");
            EXPECT_EQ(event["from"], "13800138000");
        }
    }
    EXPECT_EQ(types, (std::set<std::string>{"outcome", "report", "mo"}));
    // Where the receiver got to is kept: a restart sends nothing again.
    relay.Stop();
    ASSERT_TRUE(relay.Restart());
    auto again = relay.Client();
    ASSERT_EQ(Post(*again, {{"id", "w2"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
    ASSERT_TRUE(WaitFor([&] { return receiver.Received().size() >= 4; }, 20000));
    EXPECT_EQ(receiver.Received().back()["message_id"], "w2");
    EXPECT_EQ(receiver.Received().size(), 4u);
}

// 200 events waiting in the store, then the receiver opens: they go out over one kept-alive
// connection, each POST's header and body in one write (two writes stall on the receiver's
// delayed ACK, which held webhooks to about 22 events a second). The rate is printed.
TEST(RelayWebhook, PostsOverOneConnectionWithHeaderAndBodyTogether) {
    constexpr int kEvents = 200;
    std::mutex mutex;
    bool open = false;
    std::set<std::string> taken;
    int bad = 0;
    std::chrono::steady_clock::time_point first, last;
    WebhookReceiver receiver([&](const json& event) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!open) return 503;
        if (!event.is_object()) {
            ++bad;
            return 400;
        }
        auto now = std::chrono::steady_clock::now();
        if (taken.empty()) first = now;
        last = now;
        taken.insert(event.value("message_id", ""));
        return 200;
    });
    ASSERT_NE(receiver.port(), 0);
    Sim sim;
    TempDir dir;
    AccountSpec account;
    account.port = sim.port();
    account.extra = "webhook = \"" + receiver.Url() + "\"";
    Relay relay(dir, {account});
    ASSERT_TRUE(relay.started());
    auto client = relay.Client();
    json batch = json::array();
    for (int i = 0; i < kEvents; ++i)
        batch.push_back({{"id", "t" + std::to_string(i)}, {"to", {"13900000000"}}, {"text", "x"}});
    ASSERT_EQ(Post(*client, batch).status, 202);
    ASSERT_TRUE(WaitFor([&] { return StateCounts(*client)["accepted"] == kEvents; }, 30000));
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> hold(mutex);
            return taken.size() >= static_cast<size_t>(kEvents);
        },
        60000));
    std::lock_guard<std::mutex> hold(mutex);
    double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("webhook: %d events in %.3f s after the first, %.0f events/s, %d connection(s)\n", kEvents,
                seconds, seconds > 0 ? (kEvents - 1) / seconds : 0.0, receiver.Connections());
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(receiver.Connections(), 1);
    EXPECT_EQ(receiver.SplitRequests(), 0) << "of " << receiver.Requests() << " requests";
}

// What becomes of an event by the receiver's answers to it, with webhook_tries = 2: refusals
// (4xx) set it aside after two, and the account's next event goes; 5xx, 429 or a refusal followed
// by a success never set it aside however long they last.
TEST(RelayWebhook, SetsAsideOnlyAnEventTheReceiverKeepsRefusing) {
    struct Case {
        const char* name;
        std::vector<int> answers;  // to the first event's POSTs in turn, the last one repeated
        bool setAside;
        int posts;  // the first event's POSTs in all
    };
    const Case cases[] = {
        {"refused every time", {400}, true, 2},
        {"5xx longer than the tries", {503, 500, 503, 200}, false, 4},
        {"429 is no refusal", {429, 429, 429, 200}, false, 4},
        {"refused once, then taken", {422, 200}, false, 2},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        std::mutex mutex;
        std::map<std::string, int> posts;
        std::set<std::string> taken;
        WebhookReceiver receiver([&](const json& event) {
            std::lock_guard<std::mutex> hold(mutex);
            std::string id = event.is_object() ? event.value("message_id", "") : "";
            int n = ++posts[id];
            int status =
                id == "w1" ? one.answers[std::min<size_t>(static_cast<size_t>(n - 1), one.answers.size() - 1)]
                           : 200;
            if (status == 200) taken.insert(id);
            return status;
        });
        Sim sim;
        TempDir dir;
        AccountSpec account;
        account.port = sim.port();
        account.links = 1;
        account.extra = "webhook = \"" + receiver.Url() + "\"\nwebhook_tries = 2";
        Relay relay(dir, {account});
        ASSERT_TRUE(relay.started());
        auto client = relay.Client();
        ASSERT_EQ(Post(*client, {{"id", "w1"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
        // The second event comes after the first in the store.
        ASSERT_TRUE(WaitFor(
            [&] {
                std::lock_guard<std::mutex> hold(mutex);
                return posts["w1"] > 0;
            },
            20000));
        ASSERT_EQ(Post(*client, {{"id", "w2"}, {"to", {"139"}}, {"text", "x"}}).status, 202);
        ASSERT_TRUE(WaitFor(
            [&] {
                std::lock_guard<std::mutex> hold(mutex);
                return taken.count("w2") == 1;
            },
            20000))
            << relay.process().Output();
        {
            std::lock_guard<std::mutex> hold(mutex);
            EXPECT_EQ(posts["w1"], one.posts);
            EXPECT_EQ(taken.count("w1"), one.setAside ? 0u : 1u);
        }
        auto metrics = client->Get("/metrics");
        ASSERT_TRUE(metrics);
        std::string expected = "brenvik_relay_webhook_set_aside_total{account=\"main\"} " +
                               std::to_string(one.setAside ? 1 : 0) + "\n";
        EXPECT_NE(metrics->body.find(expected), std::string::npos) << metrics->body;
        Answer status = Get(*client, "/v1/status");
        EXPECT_EQ(status.body["accounts"][0]["webhook_set_aside"], one.setAside ? 1 : 0);
        // The log line may follow the count it reports by a moment: waited for where it is due.
        const auto loggedNow = [&] {
            return relay.process().Output().find(" set aside after 2 refusals") != std::string::npos;
        };
        const bool logged = one.setAside ? WaitFor(loggedNow, 5000) : loggedNow();
        EXPECT_EQ(logged, one.setAside) << relay.process().Output();
    }
}

}  // namespace
}  // namespace brenvik::relay::test
