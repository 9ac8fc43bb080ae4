// The routes of the HTTP interface.
#include "http_api.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "gateway_text.h"
#include "message_input.h"
#include "redis_service.h"
#include "secret_file.h"
#include "status_page.h"

namespace brenvik::relay {

namespace {

using nlohmann::json;

constexpr int kMaxWaitSeconds = 60;
constexpr int kDefaultEventLimit = 100;
constexpr int kMaxEventLimit = 1000;

void Reply(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(JsonText(body), "application/json");
}

void Fail(httplib::Response& response, int status, const std::string& error) {
    Reply(response, status, {{"error", error}});
}

json MessageJson(const MessageRecord& record) {
    json recipients = json::array();
    for (const RecipientRecord& recipient : record.recipients) {
        json parts = json::array();
        for (const PartRecord& part : recipient.parts) {
            json one = {{"msg_id", part.msgId}, {"result", part.error}};
            if (part.error != 0) one["meaning"] = ResultMeaning(part.error);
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
        if (recipient.error != 0)
            one["result"] = recipient.error, one["meaning"] = ResultMeaning(recipient.error);
        recipients.push_back(std::move(one));
    }
    return {
        {"id", record.id},         {"account", record.account},      {"state", StateName(record.Combined())},
        {"report", record.report}, {"created_ms", record.createdMs}, {"recipients", std::move(recipients)}};
}

bool ParseInt(const std::string& text, int low, int high, int& out) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::stoi(text);
    return out >= low && out <= high;
}

}  // namespace

HttpApi::HttpApi(const Config& config, Store& store, LinkStatus& status, Nudge nudge)
    : config_(config),
      store_(store),
      status_(status),
      nudge_(std::move(nudge)),
      server_(std::make_unique<httplib::Server>()) {
    int threads = config.httpThreads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server_->set_payload_max_length(kMaxBodyBytes);
    server_->set_keep_alive_max_count(100000);
    // Answers are small and written in pieces: without this, Nagle holds each for a delayed ACK.
    server_->set_tcp_nodelay(true);
    server_->set_read_timeout(10);
    Routes();
}

HttpApi::~HttpApi() { Stop(); }

int HttpApi::Bind() {
    if (config_.listenPort == 0) return server_->bind_to_any_port(config_.listenHost);
    return server_->bind_to_port(config_.listenHost, config_.listenPort) ? config_.listenPort : -1;
}

void HttpApi::Serve() { server_->listen_after_bind(); }

void HttpApi::Stop() {
    if (server_) server_->stop();
}

void HttpApi::Routes() {
    auto tokens = std::make_shared<TokenSet>(config_.tokens);
    // Every route goes through here: the token check and the answer-time histogram.
    auto guarded = [this, tokens](bool needsToken, auto handler) {
        return [this, tokens, needsToken, handler](const httplib::Request& request,
                                                   httplib::Response& response) {
            auto started = std::chrono::steady_clock::now();
            const std::string& authorization = request.get_header_value("Authorization");
            const std::string prefix = "Bearer ";
            if (needsToken && (authorization.rfind(prefix, 0) != 0 ||
                               !tokens->Accepts(authorization.substr(prefix.size())))) {
                response.set_header("WWW-Authenticate", "Bearer");
                Fail(response, 401,
                     authorization.empty() ? "Authorization: a Bearer token is required"
                                           : "Authorization: the token is not valid");
            } else {
                handler(request, response);
            }
            latency_.Record(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                    .count());
        };
    };

    server_->Post(
        "/v1/messages", guarded(true, [this](const httplib::Request& request, httplib::Response& response) {
            ParsedMessages parsed =
                ParseMessages(request.body, config_, request.get_header_value("Idempotency-Key"));
            if (!parsed.ok) return Fail(response, 400, parsed.error);
            std::vector<EnqueueOutcome> outcomes;
            // Acknowledged only once durable; a store error acknowledges nothing.
            StoreStatus stored = store_.Enqueue(parsed.messages, outcomes);
            if (stored == StoreStatus::Conflict) return Fail(response, 409, ConflictError(parsed, outcomes));
            if (stored != StoreStatus::Ok)
                return Fail(response, 503,
                            "store: the messages could not be made durable; nothing was accepted");
            json answers = json::array();
            for (const EnqueueOutcome& outcome : outcomes)
                answers.push_back(
                    {{"id", outcome.id}, {"state", StateName(outcome.state)}, {"created", outcome.created}});
            std::set<std::string> accounts;
            for (const NewMessage& message : parsed.messages) accounts.insert(message.account);
            for (const std::string& account : accounts) nudge_(account);
            Reply(response, 202, parsed.batch ? json{{"messages", std::move(answers)}} : answers[0]);
        }));

    server_->Get(R"(/v1/messages/([^/]+))",
                 guarded(true, [this](const httplib::Request& request, httplib::Response& response) {
                     std::string id = request.matches[1];
                     if (!ValidMessageId(id)) return Fail(response, 400, "id: not a valid message id");
                     std::optional<MessageRecord> record = store_.Find(id);
                     if (!record) return Fail(response, 404, "id: no such message");
                     Reply(response, 200, MessageJson(*record));
                 }));

    server_->Get(
        "/v1/events", guarded(true, [this](const httplib::Request& request, httplib::Response& response) {
            std::string after = request.get_param_value("after");
            if (!store_.ValidCursor(after))
                return Fail(response, 400, "after: not a cursor this relay gave out");
            int wait = 0, limit = kDefaultEventLimit;
            if (request.has_param("wait") &&
                !ParseInt(request.get_param_value("wait"), 0, kMaxWaitSeconds, wait))
                return Fail(response, 400, "wait: seconds, 0 to " + std::to_string(kMaxWaitSeconds));
            if (request.has_param("limit") &&
                !ParseInt(request.get_param_value("limit"), 1, kMaxEventLimit, limit))
                return Fail(response, 400, "limit: 1 to " + std::to_string(kMaxEventLimit));
            std::string account = request.get_param_value("account");
            if (!account.empty() && !FindAccount(config_, account))
                return Fail(response, 400, "account: no such account");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
            std::vector<EventRecord> events;
            for (;;) {
                std::string latest = store_.LatestCursor();
                events = store_.EventsAfter(after, limit, account);
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (!events.empty() || left.count() <= 0 || !server_->is_running()) break;
                store_.WaitForEvents(latest, std::min<int64_t>(left.count(), 1000));
            }
            std::string body = "{\"events\":[";
            for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i].json;
            body += "],\"cursor\":" + json(events.empty() ? after : events.back().cursor).dump() + "}";
            response.set_content(body, "application/json");
        }));

    server_->Get("/v1/status", guarded(true, [this](const httplib::Request&, httplib::Response& response) {
                     response.set_content(StatusJson(status_, store_), "application/json");
                 }));

    server_->Get("/metrics", guarded(true, [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(RenderMetrics(status_.Snapshot(), store_.CountByState(), latency_, store_.Healthy()) +
                                 RenderInstanceMetrics(store_) + status_.LibraryMetrics(),
                             "text/plain; version=0.0.4");
    }));

    server_->Get("/healthz", guarded(false, [this](const httplib::Request&, httplib::Response& response) {
        json links = json::object();
        for (const auto& account : status_.Snapshot()) {
            json list = json::array();
            for (const LinkState& link : account.links) list.push_back(link.up);
            links[account.account] = std::move(list);
        }
        bool ok = LinksHealthy(status_, store_) && store_.Healthy();
        Reply(response, ok ? 200 : 503, {{"ok", ok}, {"store", store_.Healthy()}, {"links_up", std::move(links)}});
    }));

    // The page holds no data: its script reads /v1/status with the token the operator gives it.
    server_->Get("/", guarded(false, [](const httplib::Request&, httplib::Response& response) {
                     response.set_header("Cache-Control", "no-store");
                     response.set_header(
                         "Content-Security-Policy",
                         "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'");
                     response.set_content(StatusPageHtml(), "text/html; charset=utf-8");
                 }));

    // Errors cpp-httplib answers itself (413 for a body over the limit, 404 for no route) get
    // the same JSON shape as the handlers' own.
    server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        if (response.status == 413)
            Fail(response, 413, "body: larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        else if (response.status == 404)
            Fail(response, 404, "path: no such call");
        else
            Fail(response, response.status, "request: refused");
    });
}

}  // namespace brenvik::relay
