// The routes of the HTTP interface.
#include "http/http_api.h"

#include <strings.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "http/api_document.h"
#include "http/message_input.h"
#include "http/status_page.h"
#include "sending/gateway_text.h"
#include "store/instances_view.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;

// Routes each HTTP request to its handler and turns what the store, the link status and the
// parsers return into JSON, metrics text or HTML. The server calls Screen as soon as the headers
// are in, to refuse unknown paths and missing tokens before a body is read, and later Handle on a
// worker thread with the whole request. Both take the route from Find, so they cannot disagree
// about a path. Handlers return their answer; Events may instead return nothing and leave the
// answer to the long polls. Bind must come before any traffic, and Stop lets the long polls answer
// before the server goes down.
constexpr int kMaxWaitSeconds = 60;
constexpr int kDefaultEventLimit = 100;
constexpr int kMaxEventLimit = 1000;
constexpr int kDefaultLookupLimit = 20;
constexpr int kMaxLookupLimit = 100;

// Every JSON answer ends with a newline, so that a shell prompt after curl starts on its own line.
HttpResponse JsonAnswer(int status, std::string text) {
    return {status, std::move(text) + "\n", "application/json", {}};
}

HttpResponse Reply(int status, const json& body) { return JsonAnswer(status, JsonText(body)); }

// Nests parts in recipients and recipients in the message. GetMessage and FindMessages both use
// it, so a message looks the same from either call.
json MessageJson(const MessageRecord& record) {
    json recipients = json::array();
    for (const RecipientRecord& recipient : record.recipients) {
        json parts = json::array();
        for (const PartRecord& part : recipient.parts) {
            json one = {{"msg_id", part.msgId}, {"result", part.error}};
            if (part.error != 0) one["meaning"] = ResultMeaning(part.error);
            // The report member is left out until a part has a stat, so a client can tell "no
            // report yet" from a report with empty fields.
            if (!part.stat.empty())
                one["report"] = {{"stat", part.stat},
                                 {"submit_time", part.submitTime},
                                 {"done_time", part.doneTime},
                                 {"received_ms", part.reportMs}};
            parts.push_back(std::move(one));
        }
        json one = {{"to", recipient.to},
                    {"state", StateName(recipient.state)},
                    {"updated_ms", recipient.updatedMs},
                    {"parts", std::move(parts)}};
        // The comma operator keeps both assignments under the one if; splitting them into two
        // statements needs braces.
        if (recipient.error != 0)
            one["result"] = recipient.error, one["meaning"] = ResultMeaning(recipient.error);
        recipients.push_back(std::move(one));
    }
    return {
        {"id", record.id},         {"account", record.account},      {"state", StateName(record.Combined())},
        {"report", record.report}, {"created_ms", record.createdMs}, {"recipients", std::move(recipients)}};
}

// Accepts plain digits only: no sign, space or hex. A caller must check the result before using
// out, which is also overwritten when the number is out of range: "61" against 1 to 60 sets out to
// 61 and returns false.
bool ParseInt(const std::string& text, int low, int high, int& out) {
    // Six characters at most keep std::stoi from overflowing and throwing. Leading zeros count:
    // "000060" is 60, "0000060" is refused. A range reaching past 999999 would need a longer cap.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::stoi(text);
    return out >= low && out <= high;
}

// Splices the events' stored JSON in as text, without parsing it again, so each must already be a
// valid JSON value. Events A and B, the last with cursor c2, give {"events":[A,B],"cursor":"c2"}.
HttpResponse EventsResponse(const std::vector<EventRecord>& events, const std::string& after) {
    std::string body = "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i].json;
    // With no events the client gets its own cursor back and can ask again from the same place.
    // The dump adds the quotes and escapes.
    body += "],\"cursor\":" + json(events.empty() ? after : events.back().cursor).dump() + "}";
    return JsonAnswer(200, std::move(body));
}

// A new route needs a line in Find and a case in Handle; NeedsToken demands a token for it unless
// it is listed there as open.
enum class Route {
    PostMessages,
    FindMessages,
    GetMessage,
    Events,
    Status,
    Metrics,
    Healthz,
    Page,
    ApiDocument,
    None
};

const std::string kMessagesPrefix = "/v1/messages/";

// Matches method and path exactly. A known path with another method, HEAD included, is None and so
// becomes a 404, not a 405.
Route Find(const HttpRequest& request) {
    const std::string& path = request.path;
    if (request.method == "POST") return path == "/v1/messages" ? Route::PostMessages : Route::None;
    if (request.method != "GET") return Route::None;
    if (path == "/v1/messages") return Route::FindMessages;
    // The id must be non-empty and hold no slash: "/v1/messages/" and "/v1/messages/a/b" both fall
    // through to None. GetMessage relies on this when it cuts the prefix off.
    if (path.size() > kMessagesPrefix.size() &&
        path.compare(0, kMessagesPrefix.size(), kMessagesPrefix) == 0 &&
        path.find('/', kMessagesPrefix.size()) == std::string::npos)
        return Route::GetMessage;
    if (path == "/v1/events") return Route::Events;
    if (path == "/v1/status") return Route::Status;
    if (path == "/metrics") return Route::Metrics;
    if (path == "/healthz") return Route::Healthz;
    if (path == "/") return Route::Page;
    if (path == "/v1/openapi.json") return Route::ApiDocument;
    return Route::None;
}

bool NeedsToken(Route route) {
    // The page and the API document hold no data.
    return route != Route::Healthz && route != Route::Page && route != Route::ApiDocument &&
           route != Route::None;
}

// The token after "Bearer" (the scheme in any case, RFC 9110), or nothing.
std::optional<std::string_view> BearerToken(const std::string& authorization) {
    constexpr std::string_view kScheme = "bearer";
    // The length test comes first, so that reading the character after the scheme stays inside the
    // string. A bare "Bearer" gives nothing, while "Bearer " gives an empty token.
    if (authorization.size() <= kScheme.size() ||
        ::strncasecmp(authorization.c_str(), kScheme.data(), kScheme.size()) != 0 ||
        authorization[kScheme.size()] != ' ')
        return std::nullopt;
    // The result is a view into the caller's string, which must outlive it.
    std::string_view token(authorization);
    token.remove_prefix(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    return token;
}

}  // namespace

// Only builds the server; nothing listens until Bind. The config, store and status are held by
// reference and must outlive this object, and the callbacks capture this, so it must stay where it
// was built.
HttpApi::HttpApi(const Config& config, Store& store, LinkStatus& status, Nudge nudge)
    : config_(config), store_(store), status_(status), nudge_(std::move(nudge)), tokens_(config.tokens) {
    HttpLimits limits;
    limits.workers = config.httpThreads;
    limits.maxConnections = config.httpConnections;
    limits.maxPerAddress = config.httpConnectionsPerAddress;
    limits.headerTimeout = config.httpHeaderTimeout;
    limits.bodyTimeout = config.httpBodyTimeout;
    limits.idleTimeout = config.httpIdleTimeout;
    limits.maxBodyBytes = kMaxBodyBytes;
    // Screen runs on the server's event thread, so slow work there would hold up every connection.
    // Handle runs on the workers, several at once when more than one is configured.
    server_ = std::make_unique<HttpServer>(
        limits, [this](const HttpRequest& request) { return Screen(request); },
        [this](HttpRequest&& request, HttpServer::Answer answer) { Handle(std::move(request), answer); });
}

// Stops the threads before the members they use are destroyed.
HttpApi::~HttpApi() { Stop(); }

int HttpApi::Bind() {
    // Made before the server starts, because a request may reach Events as soon as the port is
    // open.
    longPolls_ = std::make_unique<LongPolls>(store_);
    std::string error;
    int port = server_->Start(config_.listenHost, config_.listenPort, error);
    if (port < 0)
        std::fprintf(stderr, "brenvik-relay: %s:%d: %s\n", config_.listenHost.c_str(), config_.listenPort,
                     error.c_str());
    return port;
}

// The order matters: first no new connections, then the waiting polls are answered while the
// server can still send, then the server stops. Were the server stopped first, it would answer
// those polls itself with a 503.
void HttpApi::Stop() {
    if (!server_) return;
    server_->StopAccepting();
    // There are no long polls if Bind was never called.
    if (longPolls_) longPolls_->Stop();
    server_->Stop();
}

// An empty result lets the request through; a response refuses it. The path is judged before the
// token, so an unknown path gets a 404 even without one.
std::optional<HttpResponse> HttpApi::Screen(const HttpRequest& request) const {
    Route route = Find(request);
    if (route == Route::None) return Reply(404, {{"error", "path: no such call"}});
    if (!NeedsToken(route)) return std::nullopt;
    // Kept as a reference because the token below is a view into it.
    const std::string& authorization = request.Header("authorization");
    std::optional<std::string_view> token = BearerToken(authorization);
    if (token && tokens_.Accepts(*token)) return std::nullopt;
    // A missing or empty header is told that a token is required; any other scheme or an unknown
    // token is told that it is not valid.
    HttpResponse refusal =
        Reply(401, {{"error", authorization.empty() ? "Authorization: a Bearer token is required"
                                                    : "Authorization: the token is not valid"}});
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    return refusal;
}

// Checks no token itself: Screen has already turned such requests away. An exception from a
// handler is caught by the server, which answers 500.
void HttpApi::Handle(HttpRequest&& request, HttpServer::Answer answer) {
    Route route = Find(request);
    // Read here only to tell long polls apart; Events parses and checks wait again. With wait=0 or
    // an invalid wait the request is timed like any other, while a valid wait from 1 to 60 leaves
    // it out even if events were ready at once.
    int wait = 0;
    // A long poll's time is the client's choice: it is left out of the answer times.
    bool longPoll = route == Route::Events && ParseInt(request.Param("wait"), 1, kMaxWaitSeconds, wait);
    std::optional<HttpResponse> response;
    switch (route) {
        case Route::PostMessages:
            response = PostMessages(request);
            break;
        case Route::FindMessages:
            response = FindMessages(request);
            break;
        case Route::GetMessage:
            response = GetMessage(request);
            break;
        case Route::Events:
            response = Events(request, answer);
            break;
        case Route::Status:
            response = JsonAnswer(200, StatusJson(status_, store_, latency_));
            break;
        case Route::Metrics:
            response = Metrics();
            break;
        case Route::Healthz:
            response = Healthz();
            break;
        case Route::Page:
            response = Page();
            break;
        case Route::ApiDocument:
            // no-cache lets a client keep a copy but makes it ask again before using it.
            response = HttpResponse{200, ApiDocument(), "application/json", {{"Cache-Control", "no-cache"}}};
            break;
        // Screen refuses this route first; the case keeps the switch complete and gives the same
        // answer.
        case Route::None:
            response = Reply(404, {{"error", "path: no such call"}});
            break;
    }
    if (!response) return;  // waiting in the long polls
    // Counted from the arrival of the headers, so the time includes reading the body and waiting
    // for a free worker.
    if (!longPoll)
        latency_.Record(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request.started)
                .count());
    answer(std::move(*response));
}

// Parses, stores, nudges, then answers, in that order: an account is nudged only about messages
// that are already stored.
HttpResponse HttpApi::PostMessages(const HttpRequest& request) {
    ParsedMessages parsed = ParseMessages(request.body, config_, request.Header("idempotency-key"));
    if (!parsed.ok) return Reply(400, {{"error", parsed.error}});
    std::vector<EnqueueOutcome> outcomes;
    // Acknowledged only once durable; a store error acknowledges nothing.
    StoreStatus stored = store_.Enqueue(parsed.messages, outcomes);
    if (stored == StoreStatus::Conflict) return Reply(409, {{"error", ConflictError(parsed, outcomes)}});
    if (stored != StoreStatus::Ok)
        return Reply(503, {{"error", "store: the messages could not be made durable; nothing was accepted"}});
    // A set, so that each account is nudged once per request: messages for a, b and a give two
    // nudges.
    std::set<std::string> accounts;
    for (const NewMessage& message : parsed.messages) accounts.insert(message.account);
    for (const std::string& account : accounts) nudge_(account);
    return JsonAnswer(202, AcceptedAnswer(outcomes, parsed.batch));
}

// A malformed id is a 400 and never reaches the store; a well-formed id that the store does not
// have is a 404.
HttpResponse HttpApi::GetMessage(const HttpRequest& request) {
    std::string id = request.path.substr(kMessagesPrefix.size());
    if (!ValidMessageId(id)) return Reply(400, {{"error", "id: not a valid message id"}});
    std::optional<MessageRecord> record = store_.Find(id);
    if (!record) return Reply(404, {{"error", "id: no such message"}});
    return Reply(200, MessageJson(*record));
}

namespace {
// The gateway's Msg_Id as the relay writes it: the 64-bit number in decimal.
bool ValidMsgId(const std::string& text) {
    // Twenty digits is the length of the largest unsigned 64-bit number, 18446744073709551615. The
    // text is passed on as it is, never converted.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

HttpResponse HttpApi::FindMessages(const HttpRequest& request) {
    // Presence is asked apart from the value, because Param returns an empty string both for an
    // absent parameter and for an empty one.
    bool byNumber = request.HasParam("to"), byMsgId = request.HasParam("msg_id");
    if (byNumber && byMsgId) return Reply(400, {{"error", "msg_id: give to or msg_id, not both"}});
    if (!byNumber && !byMsgId)
        return Reply(400,
                     {{"error", "to: required (a recipient's number), or msg_id (the gateway's Msg_Id)"}});
    int limit = kDefaultLookupLimit;
    // An absent limit leaves the default of 20; a bad one, such as 0 or 101, is refused rather
    // than clamped.
    if (request.HasParam("limit") && !ParseInt(request.Param("limit"), 1, kMaxLookupLimit, limit))
        return Reply(400, {{"error", "limit: 1 to " + std::to_string(kMaxLookupLimit)}});
    std::vector<MessageRecord> found;
    LookupStatus status;
    if (byNumber) {
        const std::string& to = request.Param("to");
        if (!ValidNumber(to))
            // A query's + reads as a space: say so to whoever wrote +86... into the address.
            return Reply(400,
                         {{"error", !to.empty() && to[0] == ' '
                                        ? "to: a leading + is written %2B in a query (+ there is a space)"
                                        : "to: not a number of 1 to 21 digits (a leading + allowed)"}});
        status = store_.FindByNumber(to, limit, found);
    } else {
        if (!ValidMsgId(request.Param("msg_id")))
            return Reply(400, {{"error", "msg_id: the gateway's Msg_Id in decimal, 1 to 20 digits"}});
        status = store_.FindByMsgId(request.Param("msg_id"), limit, found);
    }
    // Kept apart from a failed read: a store without the index will not answer on a retry, so this
    // is a 501, while the 503 below may pass.
    if (status == LookupStatus::Unsupported)
        return Reply(501,
                     {{"error", byNumber ? "to: this relay's store keeps no index of numbers; look messages "
                                           "up by id or msg_id"
                                         : "msg_id: this relay's store keeps no index of Msg_Ids; look "
                                           "messages up by id"}});
    if (status != LookupStatus::Ok) return Reply(503, {{"error", "store: the messages could not be read"}});
    // Starts as an array, so that no match gives an empty list with a 200 instead of null.
    json messages = json::array();
    for (const MessageRecord& record : found) messages.push_back(MessageJson(record));
    return Reply(200, {{"messages", std::move(messages)}});
}

// Checks every parameter, then looks once for events. It returns a response when there are some or
// the client does not wait; otherwise it hands the answer over to the long polls.
std::optional<HttpResponse> HttpApi::Events(const HttpRequest& request, const HttpServer::Answer& answer) {
    std::string after = request.Param("after");
    if (!store_.ValidCursor(after)) return Reply(400, {{"error", "after: not a cursor this relay gave out"}});
    // Unlike the test in Handle, 0 is valid here and means the same as no wait: answer at once,
    // even with nothing.
    int wait = 0, limit = kDefaultEventLimit;
    if (request.HasParam("wait") && !ParseInt(request.Param("wait"), 0, kMaxWaitSeconds, wait))
        return Reply(400, {{"error", "wait: seconds, 0 to " + std::to_string(kMaxWaitSeconds)}});
    if (request.HasParam("limit") && !ParseInt(request.Param("limit"), 1, kMaxEventLimit, limit))
        return Reply(400, {{"error", "limit: 1 to " + std::to_string(kMaxEventLimit)}});
    std::string account = request.Param("account");
    // An empty account skips the check and goes to the store as it is.
    if (!account.empty() && !FindAccount(config_, account))
        return Reply(400, {{"error", "account: no such account"}});
    std::vector<EventRecord> events = store_.EventsAfter(after, limit, account);
    if (!events.empty() || wait == 0) return EventsResponse(events, after);
    // The deadline counts from the arrival of the headers, not from now: with wait=30, a request
    // that spent 2 seconds in the queue waits 28 more. The callback holds its own copies of answer
    // and after, since it runs once this call has returned.
    longPolls_->Add(
        {after, account, limit, request.started + std::chrono::seconds(wait),
         [answer, after](std::vector<EventRecord> found) { answer(EventsResponse(found, after)); }});
    return std::nullopt;
}

HttpResponse HttpApi::Metrics() {
    // The pieces are joined with nothing between them, so each must end its last line itself, or
    // the next metric would run into it.
    return {200,
            RenderMetrics(status_.Snapshot(), store_.CountByState(), latency_, store_.Healthy()) +
                RenderInstanceMetrics(store_) + status_.LibraryMetrics() +
                "# HELP brenvik_relay_http_body_bytes_max The most bytes of request bodies held at once "
                "while being read.\n# TYPE brenvik_relay_http_body_bytes_max gauge\n"
                "brenvik_relay_http_body_bytes_max " +
                std::to_string(server_ ? server_->BodyBytesPeak() : 0) + "\n",
            "text/plain; version=0.0.4",
            {}};
}

HttpResponse HttpApi::Healthz() {
    // Maps each account to its links' up flags in order, such as {"a":[true,false]}. Starting from
    // an object gives {} when there are no accounts.
    json links = json::object();
    for (const auto& account : status_.Snapshot()) {
        json list = json::array();
        for (const LinkState& link : account.links) list.push_back(link.up);
        links[account.account] = std::move(list);
    }
    // The verdict is also the HTTP status, so a probe need not read the body; a 503 still carries
    // the details of the store and links.
    bool ok = LinksHealthy(status_, store_) && store_.Healthy();
    return Reply(ok ? 200 : 503, {{"ok", ok}, {"store", store_.Healthy()}, {"links_up", std::move(links)}});
}

// The page holds no data: its script reads /v1/status with the token the operator gives it.
HttpResponse HttpApi::Page() {
    // The inline allowances let the page's own script and styles run, and default-src 'self' keeps
    // its requests to this server, where /v1/status is. frame-ancestors forbids framing the page;
    // X-Frame-Options says the same to browsers that do not know it.
    return {200,
            StatusPageHtml(),
            "text/html; charset=utf-8",
            {{"Cache-Control", "no-store"},
             {"Content-Security-Policy",
              "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "frame-ancestors 'none'"},
             {"X-Frame-Options", "DENY"}}};
}

}  // namespace brenvik::relay
