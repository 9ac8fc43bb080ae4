// The relay's HTTP server, on libmicrohttpd: one epoll thread owns every connection, so an idle
// connection or an answer still being worked out holds no thread. Handlers run on a small pool of
// workers while their connection is suspended, and may answer later from any thread (the long
// polls do). Limits are enforced as requests arrive: connections overall and per client address,
// a deadline for the headers and one for the body, the body's size as it streams (chunked too),
// and a screen that may refuse a request on its headers before any of its body is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::relay {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> query;    // decoded; the first of repeated names
    std::string body;
    std::chrono::steady_clock::time_point started;  // when its headers were in

    const std::string& Header(const std::string& lowerName) const;
    bool HasParam(const std::string& name) const { return query.count(name) != 0; }
    const std::string& Param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// {"error": "..."} with this status.
HttpResponse JsonError(int status, const std::string& error);

struct HttpLimits {
    int workers = 8;
    int maxConnections = 10000;
    int maxPerAddress = 1000;
    std::chrono::milliseconds headerTimeout{10000};  // from connecting, until the headers are in
    std::chrono::milliseconds bodyTimeout{30000};    // from the headers, until the body is in
    std::chrono::milliseconds idleTimeout{60000};    // between an answer and the next request's headers
    size_t maxBodyBytes = 1 << 20;
};

class HttpServer {
public:
    // Answers one request, once; any later call is ignored. Safe from any thread.
    class Answer {
    public:
        void operator()(HttpResponse response) const;
        struct Exchange;
        explicit Answer(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

    private:
        std::shared_ptr<Exchange> exchange_;
    };
    // On the event thread with the headers only: a response refuses the request unread.
    using Screen = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    // On a worker with the whole request; it answers now or hands the Answer on.
    using Handler = std::function<void(HttpRequest&& request, Answer answer)>;

    HttpServer(HttpLimits limits, Screen screen, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves; the port it got (for port 0), or -1 with the reason.
    int Start(const std::string& host, uint16_t port, std::string& error);
    // No new connections from here on; those open are still served.
    void StopAccepting();
    // Runs what the workers hold to its end, then closes every connection.
    void Stop();
    // The most bytes of request bodies held at once while they were read (the body limit bounds
    // it, whatever the clients send).
    size_t BodyBytesPeak() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace brenvik::relay
