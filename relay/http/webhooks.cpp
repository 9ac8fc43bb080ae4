// Posting events to webhooks with libcurl's multi interface, one thread for every account.
#include "http/webhooks.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "clock_ms.h"
#include "log.h"

namespace brenvik::relay {

namespace {

constexpr int64_t kFirstPauseMs = 500;
constexpr int64_t kLongestPauseMs = 60000;
constexpr int kEventsPerFetch = 100;
// While some POSTs are in flight, idle accounts look at the store this often.
constexpr int64_t kStoreCheckMs = 20;
// With nothing in flight, the wait for a new event; bounds how long Stop waits for it too.
constexpr int64_t kEventWaitMs = 500;

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::once_flag curlStarted;

}  // namespace

bool ParseWebhookUrl(const std::string& url, WebhookUrl& out) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
            return false;
        out.port = std::stoi(port);
        if (out.port < 1 || out.port > 65535) return false;
    }
    return !out.host.empty();
}

bool IsWebhookRefusal(int status) {
    // 408 and 429 say "not now", not "never".
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

WebhookVerdict JudgeWebhookAnswer(int status, int refusals, int maxRefusals) {
    if (status >= 200 && status < 300) return WebhookVerdict::Taken;
    return IsWebhookRefusal(status) && refusals >= maxRefusals ? WebhookVerdict::SetAside
                                                               : WebhookVerdict::Retry;
}

struct WebhookDelivery::Hook {
    const AccountConfig* account = nullptr;
    AccountCounts* counts = nullptr;
    std::string where;  // host:port, for the log
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string cursor;  // the last event the receiver took, or that was set aside
    std::deque<EventRecord> queue;
    bool more = true;        // the store may hold events past the queue
    std::string caughtUpAt;  // the store's newest cursor when a fetch last came back short
    bool busy = false;       // a POST in flight
    int refusals = 0;        // 4xx answers to the event at the queue's front
    int64_t pauseMs = kFirstPauseMs;
    int64_t retryAtMs = 0;
    bool failing = false;  // said so in the log; the next success says it is over
};

WebhookDelivery::WebhookDelivery(std::vector<const AccountConfig*> accounts, Store& store, LinkStatus& status)
    : store_(store), status_(status) {
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    for (const AccountConfig* account : accounts) {
        auto hook = std::make_unique<Hook>();
        hook->account = account;
        hook->counts = &status_.Counts(account->name);
        WebhookUrl url;
        hook->where =
            ParseWebhookUrl(account->webhook, url) ? url.host + ":" + std::to_string(url.port) : "?";
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, account->webhook.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy from the environment
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "brenvik-relay");
        curl_easy_setopt(easy, CURLOPT_PRIVATE, hook.get());
        hook->easy = easy;
        hooks_.push_back(std::move(hook));
    }
}

WebhookDelivery::~WebhookDelivery() {
    Stop();
    for (auto& hook : hooks_) {
        if (hook->busy) curl_multi_remove_handle(static_cast<CURLM*>(multi_), hook->easy);
        curl_easy_cleanup(hook->easy);
        curl_slist_free_all(hook->headers);
    }
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void WebhookDelivery::Start() {
    for (auto& hook : hooks_) hook->cursor = store_.WebhookCursor(hook->account->name);
    thread_ = std::thread([this] { Run(); });
}

void WebhookDelivery::Stop() {
    stopping_.store(true);
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (thread_.joinable()) thread_.join();
}

void WebhookDelivery::Fetch(Hook& hook) {
    // Read first: anything durable before it is in the answer below.
    std::string latest = store_.LatestCursor();
    std::vector<EventRecord> events = store_.EventsAfter(hook.cursor, kEventsPerFetch, hook.account->name);
    hook.more = static_cast<int>(events.size()) >= kEventsPerFetch;
    if (!hook.more) hook.caughtUpAt = latest;
    for (EventRecord& event : events) hook.queue.push_back(std::move(event));
}

void WebhookDelivery::Post(Hook& hook) {
    const EventRecord& event = hook.queue.front();
    curl_slist_free_all(hook.headers);
    hook.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl would otherwise wait for a 100 Continue before a larger body.
    hook.headers = curl_slist_append(hook.headers, "Expect:");
    hook.headers = curl_slist_append(hook.headers, ("X-Brenvik-Event-Id: " + event.cursor).c_str());
    curl_easy_setopt(hook.easy, CURLOPT_HTTPHEADER, hook.headers);
    // The body stays in the queue until the answer: libcurl sends it from there, with the
    // headers in one write.
    curl_easy_setopt(hook.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(event.json.size()));
    curl_easy_setopt(hook.easy, CURLOPT_POSTFIELDS, event.json.data());
    curl_multi_add_handle(static_cast<CURLM*>(multi_), hook.easy);
    hook.busy = true;
}

void WebhookDelivery::Finish(Hook& hook, bool answered, long status, const char* failure) {
    const std::string& name = hook.account->name;
    if (answered && IsWebhookRefusal(static_cast<int>(status))) ++hook.refusals;
    WebhookVerdict verdict =
        answered ? JudgeWebhookAnswer(static_cast<int>(status), hook.refusals, hook.account->webhookTries)
                 : WebhookVerdict::Retry;
    const std::string eventId = hook.queue.front().cursor;
    if (verdict == WebhookVerdict::Retry) {
        std::string what =
            answered ? "answered " + std::to_string(status) : std::string("not reachable: ") + failure;
        status_.RecordProblem(
            name, -1, "webhook: " + what + "; retrying in " + std::to_string(hook.pauseMs) + " ms", false);
        if (!hook.failing)
            Logf(LogLevel::Warning, "account %s: webhook %s: event %s %s; retrying with growing pauses",
                 name.c_str(), hook.where.c_str(), eventId.c_str(), what.c_str());
        hook.failing = true;
        hook.retryAtMs = SteadyNowMs() + hook.pauseMs;
        hook.pauseMs = std::min(hook.pauseMs * 2, kLongestPauseMs);
        return;
    }
    if (verdict == WebhookVerdict::SetAside) {
        hook.counts->webhookSetAside.fetch_add(1, std::memory_order_relaxed);
        std::string text = "webhook: event " + eventId + " set aside after " + std::to_string(hook.refusals) +
                           " refusals (last answer " + std::to_string(status) + ")";
        status_.RecordProblem(name, -1, text, false);
        Logf(LogLevel::Warning, "account %s: %s; it stays in the event log, delivery goes on", name.c_str(),
             text.c_str());
    } else {
        hook.counts->webhookDelivered.fetch_add(1, std::memory_order_relaxed);
        if (hook.failing)
            Logf(LogLevel::Info, "account %s: webhook %s takes events again", name.c_str(),
                 hook.where.c_str());
    }
    hook.failing = false;
    hook.refusals = 0;
    hook.pauseMs = kFirstPauseMs;
    hook.retryAtMs = 0;
    hook.cursor = eventId;
    hook.queue.pop_front();
    store_.SetWebhookCursor(name, hook.cursor);
}

void WebhookDelivery::Run() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    int64_t nextStoreCheck = 0;
    // Every account without a queue has seen the store up to here.
    std::string latestChecked;
    while (!stopping_.load()) {
        int64_t now = SteadyNowMs();
        if (now >= nextStoreCheck) {
            latestChecked = store_.LatestCursor();
            for (auto& hook : hooks_)
                if (!hook->busy && hook->queue.empty() && latestChecked != hook->caughtUpAt)
                    hook->more = true;
            nextStoreCheck = now + kStoreCheckMs;
        }
        bool inFlight = false;
        int64_t nextRetry = INT64_MAX;
        for (auto& hook : hooks_) {
            if (!hook->busy && hook->queue.empty() && hook->more) Fetch(*hook);
            if (!hook->busy && !hook->queue.empty()) {
                if (hook->retryAtMs <= now)
                    Post(*hook);
                else
                    nextRetry = std::min(nextRetry, hook->retryAtMs);
            }
            inFlight |= hook->busy;
        }
        if (inFlight) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                CURLcode result = message->data.result;
                Hook* hook = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&hook));
                long status = 0;
                if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                curl_multi_remove_handle(multi, easy);
                hook->busy = false;
                Finish(*hook, result == CURLE_OK, status, curl_easy_strerror(result));
                // What came into the store while it posted is looked for before any wait.
                if (hook->queue.empty()) nextStoreCheck = 0;
            }
            bool stillBusy = false;
            for (auto& hook : hooks_) stillBusy |= hook->busy;
            if (!stillBusy) continue;
            int64_t wait = std::min(kStoreCheckMs, std::max<int64_t>(0, nextRetry - SteadyNowMs()));
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        } else {
            // Nothing in flight: sleep until an event is durable, or the next retry is due.
            int64_t wait = std::min(kEventWaitMs, std::max<int64_t>(0, nextRetry - now));
            if (wait > 0) store_.WaitForEvents(latestChecked, wait);
            nextStoreCheck = 0;
        }
    }
}

}  // namespace brenvik::relay
