// A webhook receiver on a free port of 127.0.0.1 over plain sockets, so that a test sees what the
// relay's client does on the wire: how many connections it opens and whether a request's header
// and body came in one piece. Each POST's event goes to a handler that returns the status to
// answer; the answer goes out in one write, and the connection stays open.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::relay::test {

class WebhookReceiver {
public:
    // The event (null when the body is no JSON or its event_id differs from the header's) and
    // the status to answer.
    using Handler = std::function<int(const nlohmann::json& event)>;
    explicit WebhookReceiver(Handler handler);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    uint16_t port() const { return port_; }
    std::string Url(const std::string& path = "/hook") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int Connections() const { return connections_.load(); }
    int Requests() const { return requests_.load(); }
    // Requests whose first read held the header but not all of the body.
    int SplitRequests() const { return split_.load(); }

private:
    void Accept();
    void Serve(int fd);
    void ServeRequests(int fd);

    Handler handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0}, requests_{0}, split_{0};
    std::mutex mutex_;
    std::vector<int> open_;  // connections, shut down on the way out
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace brenvik::relay::test
