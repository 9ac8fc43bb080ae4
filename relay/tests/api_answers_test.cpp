// Every answer the API gives, collected from real relays over loopback: each route with each
// status its handlers produce, held to the API document the relay serves (each answer's status
// and every field of its body must be described there for its route) and to the rules every
// JSON answer keeps.
// GCC 12 with -fsanitize=address takes std::regex's std::function members for uninitialised
// (a false positive); -Werror would stop the sanitizer build on it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "redis_fixture.h"

namespace brenvik::relay::test {
namespace {

// One answer, with the route it was asked of (as the API document names its paths).
struct Exchange {
    std::string what;
    std::string method;
    std::string route;
    // Stays 0 when no usable answer came, which no HTTP status can be, so the first test fails on
    // it by name instead of the exchange being lost.
    int status = 0;
    std::string contentType;
    std::string body;
    // Empty for requests without a body. The schema check of requests skips those, so a post
    // recorded without its body would have only its answer checked.
    std::string request;  // the body posted
};

// Drops parameters: "application/json; charset=utf-8" gives "application/json". With no semicolon
// find returns npos and substr keeps the whole string, so a bare type or an empty one comes back
// as it is.
std::string MediaType(const std::string& contentType) { return contentType.substr(0, contentType.find(';')); }

class Exchanges {
public:
    void Add(const std::string& what, const std::string& method, const std::string& route,
             const httplib::Result& result, const std::string& request = "") {
        // Recorded before the result is looked at, so a request that failed in transport still
        // leaves an entry, with status 0. The strings are copied out of the result, which lets the
        // collected answers outlive the clients and relays they came from.
        Exchange exchange{what, method, route, 0, "", "", request};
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
    // No request is ever sent, so the method and route here are only the place in the API document
    // where this answer's status and body are looked up. Status 0 stands until a whole header has
    // been read.
    Exchange exchange{"past the per-address cap", "GET", "/v1/status", 0, "", "", ""};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Reads until the relay closes the connection or five seconds pass. Polling in slices of
        // 100 ms keeps recv from blocking past the deadline; if the relay leaves the connection
        // open, what arrived by then is still parsed below.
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
    // Without the HTTP/1.1 status line at the very start and the blank line that ends the headers,
    // the exchange goes back with status 0. This also covers a failed connect, which leaves got
    // empty.
    if (got.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return exchange;
    // The prefix "HTTP/1.1 " is nine characters, so the number starts at offset 9 and atoi stops
    // at the space after it: "HTTP/1.1 503 Service Unavailable" gives 503.
    exchange.status = std::atoi(got.c_str() + 9);
    size_t type = got.find("Content-Type: ");
    // A match past split would lie in the body and is not taken for a header. The value starts 14
    // characters on, the length of "Content-Type: ", and runs to the line's end, which is there
    // because the header block ends in CRLF.
    if (type != std::string::npos && type < split)
        exchange.contentType = got.substr(type + 14, got.find("\r\n", type) - type - 14);
    exchange.body = got.substr(split + 4);
    return exchange;
}

// Drives three relays through every route and status: one healthy with a message delivered, an
// MO and events; one whose login is refused (its health check fails) and that takes one
// connection per address; one on a Redis store, for the look-ups it answers otherwise.
std::vector<Exchange> EveryAnswer() {
    Exchanges seen;
    Sim sim({"--report-delay", "50"});
    TempDir dir;
    AccountSpec main;
    main.port = sim.port();
    main.links = 1;
    Relay relay(dir, {main});
    // An empty list is the sign that the set-up failed; both tests assert against it first. The
    // same return further down discards what was already collected, so the tests do not run on
    // part of the answers.
    if (!relay.started()) return {};
    auto client = relay.Client();
    auto bare = relay.Client("");
    auto wrong = relay.Client("not-the-token-0123456789abcdef");
    // Passes the body twice, to the relay and to the record, because the second test also holds
    // what was posted to the document's request schema.
    auto post = [&](const std::string& what, httplib::Client& by, const std::string& body) {
        seen.Add(what, "POST", "/v1/messages", by.Post("/v1/messages", body, "application/json"), body);
    };
    // Posted three times in effect: this text creates doc-1, the same text again finds it, and the
    // same id with another text is the conflict. The order matters, as a conflict needs the first
    // post to be stored already.
    const std::string one = R"({"id":"doc-1","to":["13900000001"],"text":"hello","report":true})";
    post("one message", *client, one);
    post("a batch", *client,
         R"([{"id":"doc-2","to":["13900000002"],"text":"a"},)"
         R"({"to":["13900000003","13900000004"],"hex":"0041","fmt":8,"src_id":"106901","service_id":"S"}])");
    post("the same id again", *client, one);
    post("the same id with another text", *client, R"({"id":"doc-1","to":"13900000001","text":"other"})");
    post("a bad number", *client, R"({"to":["139x"],"text":"x"})");
    // The number and text are plain, so the field "priority" is the one thing this post is about.
    // SchemaCheck must find a fault in it too, since the second test expects a refused body not to
    // fit the request schema.
    post("an unknown field", *client, R"({"to":["139"],"text":"x","priority":1})");
    post("no token", *bare, one);
    // 1,100,000 letters exceed a megabyte whether it is counted as 1,000,000 or 1,048,576 bytes.
    post("a body over 1 MB", *client, R"({"to":["139"],"text":")" + std::string(1100000, 'a') + "\"}");

    // The look-ups below need settled messages. doc-1 asked for a report and goes on to delivered;
    // doc-2 did not, so accepted is the state to wait for. Read earlier, their parts might still
    // lack a Msg_Id or report fields, and those fields would escape the schema check.
    WaitForState(*client, "doc-1", "delivered", 10000);
    WaitForState(*client, "doc-2", "accepted", 10000);
    sim.process().Type("mo 13800138000 hello relay");
    // The handset message reaches the relay on its own time. Waiting until its event shows up puts
    // an event of that kind into the list recorded below, so its fields are held to the document
    // as well.
    WaitFor(
        [&] { return Get(*client, "/v1/events").body["events"].dump().find("\"mo\"") != std::string::npos; },
        10000);
    WaitFor(
        [&] {
            // A request that fails outright gives an empty result, so it is tested before its
            // status is read. Without this wait the entry "all links up" could record a 503.
            auto health = client->Get("/healthz");
            return health && health->status == 200;
        },
        10000);

    seen.Add("a delivered message", "GET", "/v1/messages/{id}", client->Get("/v1/messages/doc-1"));
    seen.Add("an accepted batch of two", "GET", "/v1/messages/{id}", client->Get("/v1/messages/doc-2"));
    seen.Add("no such message", "GET", "/v1/messages/{id}", client->Get("/v1/messages/doc-none"));
    seen.Add("not an id", "GET", "/v1/messages/{id}", client->Get("/v1/messages/a!b"));
    seen.Add("wrong token", "GET", "/v1/messages/{id}", wrong->Get("/v1/messages/doc-1"));
    // Taken from the relay's own answer, since the gateway side picks the Msg_Id and it differs
    // from run to run. It must be read after doc-1 is delivered, when its part has one.
    const std::string msgId = Get(*client, "/v1/messages/doc-1").body["recipients"][0]["parts"][0].value("msg_id", "");
    seen.Add("messages to a number", "GET", "/v1/messages", client->Get("/v1/messages?to=13900000001"));
    seen.Add("no messages to a number", "GET", "/v1/messages", client->Get("/v1/messages?to=13999999999&limit=5"));
    seen.Add("the message with a Msg_Id", "GET", "/v1/messages", client->Get("/v1/messages?msg_id=" + msgId));
    seen.Add("a bad number", "GET", "/v1/messages", client->Get("/v1/messages?to=139x"));
    seen.Add("no token", "GET", "/v1/messages", bare->Get("/v1/messages?to=13900000001"));
    // Kept in a variable because its cursor is where the long poll starts: asking for events after
    // the last one already seen leaves the relay nothing to return at once, so it has to wait.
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
    // The second test finds the document by this route and status 200, and checks the other
    // answers against it, so this entry must stay in the list.
    seen.Add("the API document", "GET", "/v1/openapi.json", bare->Get("/v1/openapi.json"));

    Sim refusing({"--refuse", "3"});
    TempDir downDir;
    AccountSpec down;
    down.port = refusing.port();
    down.links = 1;
    // One connection per address makes the next one from loopback exceed the cap. That is why
    // downClient has to stay alive until RawAnswer has run: its open connection holds the single
    // place.
    Relay downRelay(downDir, {down}, "http_connections_per_address = 1");
    if (!downRelay.started()) return {};
    auto downClient = downRelay.Client();
    // The health check is asked only after the status tells of the refused login, so the recorded
    // answer shows a link that was turned away and not one still being opened.
    WaitFor([&] { return Get(*downClient, "/v1/status").body.dump().find("refused") != std::string::npos; },
            10000);
    seen.Add("a refused login", "GET", "/healthz", downClient->Get("/healthz"));
    // The kept-alive connection above is the address's one.
    seen.all.push_back(RawAnswer(downRelay.port()));

    // The look-ups on a Redis store: by Msg_Id while its report may come, by number not at all.
    RedisServer redis;
    if (!redis.started()) return {};
    Sim redisSim;
    TempDir redisDir;
    AccountSpec shared;
    shared.port = redisSim.port();
    shared.links = 1;
    Relay redisRelay(RedisRelayConfig(redisDir, redis, {shared}));
    if (!redisRelay.started()) return {};
    auto redisClient = redisRelay.Client();
    Post(*redisClient, json::parse(R"({"id":"doc-r","to":["13900000001"],"text":"hello"})"));
    json accepted;
    // Besides waiting, this hands back the message's JSON once accepted, and the look-up below
    // takes its Msg_Id from there without another request.
    WaitForState(*redisClient, "doc-r", "accepted", 10000, &accepted);
    seen.Add("the message with a Msg_Id, on Redis", "GET", "/v1/messages",
             redisClient->Get("/v1/messages?msg_id=" + accepted["recipients"][0]["parts"][0].value("msg_id", "")));
    // Store lets a backend answer Unsupported instead of an empty Ok, so "cannot look that up"
    // stays apart from "found nothing". This entry records the first; the number without messages
    // on the first relay records the second.
    seen.Add("messages to a number, on Redis", "GET", "/v1/messages",
             redisClient->Get("/v1/messages?to=13900000001"));
    return seen.all;
}

// Holds a JSON value to a schema of the document, the parts of JSON Schema it uses: $ref, type,
// const, enum, oneOf, properties, required, additionalProperties, items, lengths, pattern,
// bounds. A field the schema does not name is a fault: the document must describe every field.
class SchemaCheck {
public:
    explicit SchemaCheck(const json& document) : document_(document) {}

    // Each mismatch, at its place in the value; empty when it fits.
    std::vector<std::string> Check(const json& value, const json& schema, const std::string& at = "") const {
        std::vector<std::string> faults;
        // Places grow from this root as Walk descends, so a fault reads like
        // "body.recipients[0].to: ...". Callers give another root, such as "request", to tell the
        // two kinds of body apart.
        Walk(value, schema, at.empty() ? "body" : at, faults);
        return faults;
    }

private:
    // Follows a chain of references to the schema at its end. Only references within the document
    // work: "#/components/schemas/X" loses its "#" and the rest is a JSON pointer. A pointer that
    // leads nowhere makes at() throw, which fails the test. Keywords beside a $ref are not looked
    // at.
    const json& Resolve(const json& schema) const {
        const json* at = &schema;
        while (at->is_object() && at->contains("$ref")) {
            std::string ref = (*at)["$ref"].get<std::string>();
            at = &document_.at(json::json_pointer(ref.substr(1)));
        }
        return *at;
    }

    static bool IsType(const json& value, const std::string& type) {
        if (type == "object") return value.is_object();
        if (type == "array") return value.is_array();
        if (type == "string") return value.is_string();
        // True for signed and unsigned integers; "number" below takes these and floating values. A
        // type name not in this list fits nothing, so a misspelt type in the document shows up as
        // a fault.
        if (type == "integer") return value.is_number_integer();
        if (type == "number") return value.is_number();
        if (type == "boolean") return value.is_boolean();
        if (type == "null") return value.is_null();
        return false;
    }

    void Walk(const json& value, const json& given, const std::string& at,
              std::vector<std::string>& faults) const {
        // Resolved on entry, so each recursive call may be handed a reference: properties, items
        // and oneOf choices need no care of their own.
        const json& schema = Resolve(given);
        if (!schema.is_object()) return faults.push_back(at + ": the schema is not an object");
        if (schema.contains("oneOf")) {
            int fits = 0;
            std::string why;
            for (const json& choice : schema["oneOf"]) {
                // Each choice gets a list of its own, so the mismatches of those that do not fit
                // stay out of faults. Exactly one must fit: the value "a" against a string and a
                // null choice counts 1 and passes; against two string choices it counts 2 and is a
                // fault. The first mismatch of each failing choice goes into the message.
                std::vector<std::string> inner;
                Walk(value, choice, at, inner);
                fits += inner.empty();
                if (!inner.empty()) why += " [" + inner.front() + "]";
            }
            if (fits != 1) faults.push_back(at + ": fits " + std::to_string(fits) + " of oneOf" + why);
            return;
        }
        if (schema.contains("type")) {
            const json& type = schema["type"];
            bool fits = false;
            // A list of types is met by one of them: null fits ["string", "null"].
            if (type.is_array()) {
                for (const json& one : type) fits = fits || IsType(value, one.get<std::string>());
            } else {
                fits = IsType(value, type.get<std::string>());
            }
            // A wrong type ends the walk here, so one cause gives one fault and not further ones
            // from const or enum.
            if (!fits) return faults.push_back(at + ": " + value.dump() + " is not of type " + type.dump());
        }
        if (schema.contains("const") && value != schema["const"])
            faults.push_back(at + ": " + value.dump() + " is not " + schema["const"].dump());
        if (schema.contains("enum") &&
            std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
            faults.push_back(at + ": " + value.dump() + " is not one of " + schema["enum"].dump());
        if (value.is_object()) {
            for (const json& name : schema.value("required", json::array()))
                if (!value.contains(name.get<std::string>()))
                    faults.push_back(at + "." + name.get<std::string>() + ": required, missing");
            const json properties = schema.value("properties", json::object());
            // When the schema is silent, extra fields are allowed only if it names no properties.
            // With properties {id}, the value {"id":"a","x":1} gives "body.x: not in the
            // document", while a bare {"type":"object"} takes anything. JSON Schema itself would
            // allow x; the stricter default is what catches fields nobody described.
            const json extra = schema.value("additionalProperties", json(properties.empty()));
            for (auto it = value.begin(); it != value.end(); ++it) {
                std::string place = at + "." + it.key();
                if (properties.contains(it.key()))
                    Walk(it.value(), properties[it.key()], place, faults);
                else if (extra.is_object())
                    Walk(it.value(), extra, place, faults);
                else if (extra == false)
                    faults.push_back(place + ": not in the document");
            }
        }
        if (value.is_array()) {
            if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>())
                faults.push_back(at + ": fewer than minItems");
            if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<size_t>())
                faults.push_back(at + ": more than maxItems");
            if (schema.contains("items"))
                for (size_t i = 0; i < value.size(); ++i)
                    Walk(value[i], schema["items"], at + "[" + std::to_string(i) + "]", faults);
        }
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (schema.contains("minLength") && text.size() < schema["minLength"].get<size_t>())
                faults.push_back(at + ": shorter than minLength");
            if (schema.contains("maxLength") && text.size() > schema["maxLength"].get<size_t>())
                faults.push_back(at + ": longer than maxLength");
            // Searches, as JSON Schema does, so a pattern holds the whole string only when
            // anchored: "[0-9]+" fits "139x", "^[0-9]+$" does not.
            if (schema.contains("pattern") &&
                !std::regex_search(text, std::regex(schema["pattern"].get<std::string>())))
                faults.push_back(at + ": " + value.dump() + " does not match " + schema["pattern"].dump());
        }
        if (value.is_number()) {
            if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>())
                faults.push_back(at + ": below minimum");
            if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>())
                faults.push_back(at + ": above maximum");
        }
    }

    // A reference, not a copy: the document must outlive the checker.
    const json& document_;
};

class RelayApiAnswers : public ::testing::Test {
protected:
    // Runs once for the suite, so both tests read the same answers and the relays are started and
    // waited for a single time. The tests must not change the list.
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
        // Fatal, since without an answer the checks after it would only repeat the failure.
        ASSERT_NE(exchange.status, 0) << "no answer";
        statuses.insert(exchange.status);
        // The status is counted before this, so an answer of another type still helps cover the
        // statuses; only the JSON rules are skipped.
        if (MediaType(exchange.contentType) != "application/json") continue;
        ASSERT_FALSE(exchange.body.empty());
        EXPECT_EQ(exchange.body.back(), '\n') << exchange.body;
        // One line, but for the document, which is kept as written.
        if (exchange.route != "/v1/openapi.json") {
            // The first newline must be the last character: "{}\n" has size 3 and its newline at
            // 2. A newline inside the body is found earlier and fails.
            EXPECT_EQ(exchange.body.find('\n'), exchange.body.size() - 1) << exchange.body;
        }
        // With exceptions off, text that does not parse gives a discarded value, which is no
        // object, so it fails here as an expectation and the loop goes on.
        EXPECT_TRUE(json::parse(exchange.body, nullptr, false).is_object()) << exchange.body;
    }
    // The answers above cover each status the handlers give.
    for (int status : {200, 202, 400, 401, 404, 409, 413, 501, 503}) EXPECT_EQ(statuses.count(status), 1u) << status;
}

TEST_F(RelayApiAnswers, EveryRouteStatusAndFieldIsInTheDocument) {
    ASSERT_FALSE(answers_->empty()) << "a relay did not start";
    json document;
    for (const Exchange& exchange : *answers_)
        if (exchange.route == "/v1/openapi.json" && exchange.status == 200)
            document = json::parse(exchange.body, nullptr, false);
    ASSERT_TRUE(document.is_object() && document.contains("paths")) << "no document at /v1/openapi.json";
    EXPECT_EQ(document.value("openapi", ""), "3.1.0");
    SchemaCheck check(document);

    std::set<std::pair<std::string, std::string>> asked;
    for (const Exchange& exchange : *answers_) {
        SCOPED_TRACE(exchange.method + " " + exchange.route + ", " + exchange.what);
        std::string method = exchange.method;
        // OpenAPI keys its operations in lower case, "get" for GET. The pair is stored in that
        // form too, so the closing loop can compare the document's keys directly.
        std::transform(method.begin(), method.end(), method.begin(), ::tolower);
        asked.insert({exchange.route, method});
        const json& paths = document["paths"];
        // Must come before the lookups below: operator[] on a const json requires the key to exist
        // and does not add it.
        ASSERT_TRUE(paths.contains(exchange.route) && paths[exchange.route].contains(method))
            << "the route is not in the document";
        const json& operation = paths[exchange.route][method];
        const json& responses = operation["responses"];
        std::string status = std::to_string(exchange.status);
        ASSERT_TRUE(responses.contains(status)) << status << " is not in the document: " << exchange.body;
        // A copy, because a response given as a $ref is replaced by what it points to before its
        // content is read.
        json response = responses[status];
        if (response.contains("$ref"))
            response = document.at(json::json_pointer(response["$ref"].get<std::string>().substr(1)));
        std::string media = MediaType(exchange.contentType);
        ASSERT_TRUE(response.contains("content") && response["content"].contains(media))
            << media << " is not documented for " << status;
        if (media == "application/json")
            for (const std::string& fault :
                 check.Check(json::parse(exchange.body), response["content"][media]["schema"]))
                ADD_FAILURE() << fault << "\n" << exchange.body;
        // What was posted fits the request's schema when it was taken, and not when its content
        // was refused.
        if (!exchange.request.empty() && (exchange.status == 202 || exchange.status == 400)) {
            json request = json::parse(exchange.request);
            auto faults = check.Check(
                request, operation["requestBody"]["content"]["application/json"]["schema"], "request");
            // Holds both ways: a post that was taken must fit the schema, and one answered 400
            // must not. Other statuses are left out, as a repeated id or a missing token says
            // nothing about the body's form.
            EXPECT_EQ(faults.empty(), exchange.status == 202)
                << (faults.empty() ? "the document takes it" : faults.front());
        }
    }
    // And nothing in the document that no handler answers.
    for (auto path = document["paths"].begin(); path != document["paths"].end(); ++path)
        for (auto operation = path.value().begin(); operation != path.value().end(); ++operation)
            EXPECT_EQ(asked.count({path.key(), operation.key()}), 1u)
                << operation.key() << " " << path.key() << " was never asked";
}

}  // namespace
}  // namespace brenvik::relay::test
