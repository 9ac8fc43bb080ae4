// The HTTP interface: posting messages, reading one back, the event stream, the status call and
// page, /metrics, /healthz and the API document. Every call but /healthz, the page and the
// document (static files that hold no data) needs a Bearer token, checked on the headers before
// any body is read; bodies over 1 MB are refused as they arrive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "http/http_server.h"
#include "sending/link_status.h"
#include "http/long_polls.h"
#include "http/metrics.h"
#include "secret_file.h"
#include "store/store.h"

namespace brenvik::relay {

inline constexpr size_t kMaxBodyBytes = 1 << 20;

class HttpApi {
public:
    using Nudge = std::function<void(const std::string& account)>;
    HttpApi(const Config& config, Store& store, LinkStatus& status, Nudge nudge);
    ~HttpApi();

    // Listens and serves; the port it got (for port 0), or -1.
    int Bind();
    // Closes every connection; a waiting long poll is answered with what there is.
    void Stop();

    // Answer times from a request's headers to its answer, long polls left out.
    LatencyHistogram& Latency() { return latency_; }

private:
    std::optional<HttpResponse> Screen(const HttpRequest& request) const;
    void Handle(HttpRequest&& request, HttpServer::Answer answer);
    HttpResponse PostMessages(const HttpRequest& request);
    // The newest messages to a number, or those with a Msg_Id.
    HttpResponse FindMessages(const HttpRequest& request);
    HttpResponse GetMessage(const HttpRequest& request);
    // Nothing when the request waits in the long polls, which answer it.
    std::optional<HttpResponse> Events(const HttpRequest& request, const HttpServer::Answer& answer);
    HttpResponse Metrics();
    HttpResponse Healthz();
    HttpResponse Page();

    const Config& config_;
    Store& store_;
    LinkStatus& status_;
    Nudge nudge_;
    TokenSet tokens_;
    LatencyHistogram latency_;
    std::unique_ptr<LongPolls> longPolls_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace brenvik::relay
