// Every answer the API gives, collected from a real relay over loopback: each route with each
// status its handlers produce, checked against the rules every JSON answer keeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "relay_fixture.h"

namespace brenvik::relay::test {
namespace {

// One answer, with the route it was asked of (as the API document names its paths).
struct Exchange {
    std::string what;
    std::string method;
    std::string route;
    int status = 0;
    std::string contentType;
    std::string body;
};

std::string MediaType(const std::string& contentType) { return contentType.substr(0, contentType.find(';')); }

class Exchanges {
public:
    void Add(const std::string& what, const std::string& method, const std::string& route,
             const httplib::Result& result) {
        Exchange exchange{what, method, route, 0, "", ""};
        if (result) {
            exchange.status = result->status;
            exchange.contentType = result->get_header_value("Content-Type");
            exchange.body = result->body;
        }
        all.push_back(std::move(exchange));
    }
    std::vector<Exchange> all;
};

// The answer a raw connection got before it could send anything (a connection cap's 503).
Exchange RawAnswer(uint16_t port) {
    Exchange exchange{"past the per-address cap", "GET", "/v1/status", 0, "", ""};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd one{fd, POLLIN, 0};
            if (::poll(&one, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    size_t split = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return exchange;
    exchange.status = std::atoi(got.c_str() + 9);
    size_t type = got.find("Content-Type: ");
    if (type != std::string::npos && type < split)
        exchange.contentType = got.substr(type + 14, got.find("\r\n", type) - type - 14);
    exchange.body = got.substr(split + 4);
    return exchange;
}

// Drives two relays through every route and status: one healthy with a message delivered, an
// MO and events; one whose login is refused (its health check fails) and that takes one
// connection per address.
std::vector<Exchange> EveryAnswer() {
    Exchanges seen;
    Sim sim({"--report-delay", "50"});
    TempDir dir;
    AccountSpec main;
    main.port = sim.port();
    main.links = 1;
    Relay relay(dir, {main});
    if (!relay.started()) return {};
    auto client = relay.Client();
    auto bare = relay.Client("");
    auto wrong = relay.Client("not-the-token-0123456789abcdef");
    const std::string one = R"({"id":"doc-1","to":["13900000001"],"text":"hello","report":true})";
    seen.Add("one message", "POST", "/v1/messages", client->Post("/v1/messages", one, "application/json"));
    seen.Add("a batch", "POST", "/v1/messages",
             client->Post("/v1/messages",
                          R"([{"id":"doc-2","to":["13900000002"],"text":"a"},)"
                          R"({"to":["13900000003","13900000004"],"hex":"0041","fmt":8}])",
                          "application/json"));
    seen.Add("the same id again", "POST", "/v1/messages",
             client->Post("/v1/messages", one, "application/json"));
    seen.Add("the same id with another text", "POST", "/v1/messages",
             client->Post("/v1/messages", R"({"id":"doc-1","to":["13900000001"],"text":"other"})",
                          "application/json"));
    seen.Add("a bad message", "POST", "/v1/messages",
             client->Post("/v1/messages", R"({"to":["139x"],"text":"x"})", "application/json"));
    seen.Add("no token", "POST", "/v1/messages", bare->Post("/v1/messages", one, "application/json"));
    seen.Add("a body over 1 MB", "POST", "/v1/messages",
             client->Post("/v1/messages", R"({"to":["139"],"text":")" + std::string(1100000, 'a') + "\"}",
                          "application/json"));

    WaitForState(*client, "doc-1", "delivered", 10000);
    WaitForState(*client, "doc-2", "accepted", 10000);
    sim.process().Type("mo 13800138000 hello relay");
    WaitFor(
        [&] { return Get(*client, "/v1/events").body["events"].dump().find("\"mo\"") != std::string::npos; },
        10000);
    WaitFor(
        [&] {
            auto health = client->Get("/healthz");
            return health && health->status == 200;
        },
        10000);

    seen.Add("a delivered message", "GET", "/v1/messages/{id}", client->Get("/v1/messages/doc-1"));
    seen.Add("an accepted batch of two", "GET", "/v1/messages/{id}", client->Get("/v1/messages/doc-2"));
    seen.Add("no such message", "GET", "/v1/messages/{id}", client->Get("/v1/messages/doc-none"));
    seen.Add("not an id", "GET", "/v1/messages/{id}", client->Get("/v1/messages/a!b"));
    seen.Add("wrong token", "GET", "/v1/messages/{id}", wrong->Get("/v1/messages/doc-1"));
    auto events = client->Get("/v1/events");
    seen.Add("every event", "GET", "/v1/events", events);
    std::string cursor = Body(events).value("cursor", "");
    seen.Add("a long poll that ends empty", "GET", "/v1/events",
             client->Get("/v1/events?wait=1&account=main&after=" + cursor));
    seen.Add("a bad cursor", "GET", "/v1/events", client->Get("/v1/events?after=abc"));
    seen.Add("a bad limit", "GET", "/v1/events", client->Get("/v1/events?limit=0"));
    seen.Add("no token", "GET", "/v1/events", bare->Get("/v1/events"));
    seen.Add("the status", "GET", "/v1/status", client->Get("/v1/status"));
    seen.Add("no token", "GET", "/v1/status", bare->Get("/v1/status"));
    seen.Add("the metrics", "GET", "/metrics", client->Get("/metrics"));
    seen.Add("no token", "GET", "/metrics", bare->Get("/metrics"));
    seen.Add("all links up", "GET", "/healthz", bare->Get("/healthz"));
    seen.Add("the page", "GET", "/", bare->Get("/"));

    Sim refusing({"--refuse", "3"});
    TempDir downDir;
    AccountSpec down;
    down.port = refusing.port();
    down.links = 1;
    Relay downRelay(downDir, {down}, "http_connections_per_address = 1");
    if (!downRelay.started()) return {};
    auto downClient = downRelay.Client();
    WaitFor([&] { return Get(*downClient, "/v1/status").body.dump().find("refused") != std::string::npos; },
            10000);
    seen.Add("a refused login", "GET", "/healthz", downClient->Get("/healthz"));
    // The kept-alive connection above is the address's one.
    seen.all.push_back(RawAnswer(downRelay.port()));
    return seen.all;
}

class RelayApiAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { answers_ = new std::vector<Exchange>(EveryAnswer()); }
    static void TearDownTestSuite() {
        delete answers_;
        answers_ = nullptr;
    }
    static std::vector<Exchange>* answers_;
};
std::vector<Exchange>* RelayApiAnswers::answers_ = nullptr;

TEST_F(RelayApiAnswers, EveryJsonAnswerIsOneObjectEndingWithANewline) {
    ASSERT_FALSE(answers_->empty()) << "a relay did not start";
    std::set<int> statuses;
    for (const Exchange& exchange : *answers_) {
        SCOPED_TRACE(exchange.method + " " + exchange.route + ", " + exchange.what);
        ASSERT_NE(exchange.status, 0) << "no answer";
        statuses.insert(exchange.status);
        if (MediaType(exchange.contentType) != "application/json") continue;
        ASSERT_FALSE(exchange.body.empty());
        EXPECT_EQ(exchange.body.back(), '\n') << exchange.body;
        EXPECT_EQ(exchange.body.find('\n'), exchange.body.size() - 1) << exchange.body;
        EXPECT_TRUE(json::parse(exchange.body, nullptr, false).is_object()) << exchange.body;
    }
    // The answers above cover each status the handlers give.
    for (int status : {200, 202, 400, 401, 404, 413, 503}) EXPECT_EQ(statuses.count(status), 1u) << status;
}

}  // namespace
}  // namespace brenvik::relay::test
