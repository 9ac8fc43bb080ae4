// The raw webhook receiver: a thread that accepts, a thread per connection that reads requests.
#include "webhook_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace brenvik::relay::test {

namespace {

// The value of a header in a request's header block, names compared without case.
std::string HeaderValue(const std::string& head, const std::string& name) {
    // The name must be given in lower case, since only the block is lowered. Lowering keeps the
    // length, so an offset found in the copy holds in the original, whose value keeps its case.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string key = "\r\n" + name + ":";
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    // For the last header, end is npos and substr cuts the count at the end of the block.
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
}

bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // One call may take only part of the data. MSG_NOSIGNAL makes a closed peer an error
        // instead of a SIGPIPE, which would end the process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

WebhookReceiver::WebhookReceiver(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname reads it back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

// Joining the acceptor first means threads_ no longer grows and can be walked without the lock.
// The shutdown wakes threads blocked in recv; the lock is dropped before joining them because
// Serve needs it to finish.
WebhookReceiver::~WebhookReceiver() {
    stopping_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
}

void WebhookReceiver::Accept() {
    while (!stopping_.load()) {
        pollfd wait{listener_, POLLIN, 0};
        // The timeout lets the loop notice stopping_ when nobody connects.
        if (::poll(&wait, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        std::lock_guard<std::mutex> hold(mutex_);
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void WebhookReceiver::Serve(int fd) {
    ServeRequests(fd);
    // Erased and closed under one lock, so the destructor cannot shut down a descriptor number
    // already reused.
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase(open_, fd);
    ::close(fd);
}

void WebhookReceiver::ServeRequests(int fd) {
    std::string buffer;
    bool startedWhole = false;  // the read that began this request held all of it
    char chunk[65536];
    for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        bool started = buffer.empty();
        buffer.append(chunk, static_cast<size_t>(got));
        for (;;) {
            size_t headEnd = buffer.find("\r\n\r\n");
            if (headEnd == std::string::npos) break;
            std::string head = buffer.substr(0, headEnd);
            size_t length = static_cast<size_t>(std::atol(HeaderValue(head, "content-length").c_str()));
            // With headEnd at 120 and a length of 50, this waits for 174 bytes. A missing length
            // counts as 0.
            if (buffer.size() < headEnd + 4 + length) break;
            if (started) startedWhole = true;
            started = false;
            std::string body = buffer.substr(headEnd + 4, length);
            buffer.erase(0, headEnd + 4 + length);
            requests_.fetch_add(1);
            // A request arriving in two reads counts here: the first read leaves it incomplete,
            // and the second finds the buffer filled, so started is false.
            if (!startedWhole) split_.fetch_add(1);
            startedWhole = false;
            nlohmann::json event = nlohmann::json::parse(body, nullptr, false);
            // An unusable body, or an id differing from its header, reaches the handler as null;
            // its status is still sent.
            if (event.is_discarded() || !event.is_object() ||
                HeaderValue(head, "x-brenvik-event-id") != event.value("event_id", "?"))
                event = nullptr;
            int status = handler_(event);
            std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
            if (!SendAll(fd, answer)) return;
        }
    }
}

}  // namespace brenvik::relay::test
