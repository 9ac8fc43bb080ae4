// The proxy's one thread: poll over the listener, a wake pipe and both ends of each connection.
#include "stalling_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::relay::test {

namespace {

// Passes bytes between accepted clients and the target port on loopback, and can keep back what
// clients send on connections that carried the marker. The constructor opens the listener and
// starts Run, whose thread does the accepting, reading and sending. Hold and the destructor only
// set a flag under mutex_ and write to the wake pipe, so that Run leaves poll and acts on it. The
// same mutex lets Held count the kept bytes while Run is working.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the test's process.
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent, size -= static_cast<size_t>(sent);
    }
    return true;
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The port in the zeroed address is 0, so the system picks one and getsockname tells which. If a
// step fails, port_ stays 0 and no thread starts.
StallingProxy::StallingProxy(uint16_t target, std::string marker)
    : target_(target), marker_(std::move(marker)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(wake_) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
}

StallingProxy::~StallingProxy() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    Wake();
    // The descriptors are closed only after the join, as Run may use them until then; after it
    // pipes_ needs no lock.
    if (thread_.joinable()) thread_.join();
    for (Pipe& pipe : pipes_) ::close(pipe.client), ::close(pipe.server);
    for (int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

// Turning the hold off only asks for the release: Run sends the kept bytes on its next pass, so
// Held() may still count them right after this returns.
void StallingProxy::Hold(bool on) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        holding_ = on;
    }
    Wake();
}

size_t StallingProxy::Held() {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t bytes = 0;
    for (const Pipe& pipe : pipes_) bytes += pipe.held.size();
    return bytes;
}

void StallingProxy::Wake() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "w", 1);
}

void StallingProxy::Run() {
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> polled = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
            for (const Pipe& pipe : pipes_) {
                polled.push_back({pipe.client, POLLIN, 0});
                polled.push_back({pipe.server, POLLIN, 0});
            }
        }
        // The mutex is free during the wait, so Hold and Held are not delayed by it. After a
        // failed poll the results mean nothing and the pass starts over.
        if (::poll(polled.data(), polled.size(), 1000) < 0) continue;
        // One read takes many wake bytes at once; they carry no meaning beyond ending the poll.
        if (polled[1].revents & POLLIN) (void)!::read(wake_[0], buffer, sizeof buffer);
        std::lock_guard<std::mutex> hold(mutex_);
        if (polled[0].revents & POLLIN) {
            int client = ::accept(listener_, nullptr, nullptr);
            int server = client >= 0 ? Connect(target_) : -1;
            if (server >= 0)
                pipes_.push_back(Pipe{client, server, false, {}, {}});
            else if (client >= 0)
                ::close(client);
        }
        // Sized after the accept, so a new connection has its entry too; it comes last and is
        // first polled on the next pass.
        std::vector<bool> closed(pipes_.size(), false);
        // Entries 0 and 1 are the listener and the wake pipe, then two for each connection:
        // polled[5] is i = 3, the server end of pipes_[1].
        for (size_t i = 0; i + 2 < polled.size() && i / 2 < pipes_.size(); ++i) {
            Pipe& pipe = pipes_[i / 2];
            const bool fromClient = i % 2 == 0;
            if (!(polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::recv(fromClient ? pipe.client : pipe.server, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // The end of either side closes both, and bytes still held go with them.
                closed[i / 2] = true;
                continue;
            }
            std::string_view data(buffer, static_cast<size_t>(got));
            if (!fromClient) {
                closed[i / 2] = closed[i / 2] || !SendAll(pipe.client, data.data(), data.size());
                continue;
            }
            if (!pipe.marked) {
                // With marker "abcd" and reads "xxab" and "cdyy", the tail becomes "xxabcdyy" and
                // matches. It is cut to the marker's length only after the search.
                pipe.tail.append(data);
                pipe.marked = pipe.tail.find(marker_) != std::string::npos;
                if (pipe.tail.size() > marker_.size()) pipe.tail.erase(0, pipe.tail.size() - marker_.size());
            }
            // Bytes already held keep later ones queuing even when the hold is off, or the new
            // would overtake the old.
            if (pipe.marked && (holding_ || !pipe.held.empty()))
                pipe.held.append(data);
            else
                closed[i / 2] = closed[i / 2] || !SendAll(pipe.server, data.data(), data.size());
        }
        for (Pipe& pipe : pipes_)
            if (!holding_ && !pipe.held.empty()) {
                SendAll(pipe.server, pipe.held.data(), pipe.held.size());
                pipe.held.clear();
            }
        // From the back, so that an erase does not shift the indexes still to be visited.
        for (size_t i = closed.size(); i-- > 0;)
            if (closed[i]) {
                ::close(pipes_[i].client), ::close(pipes_[i].server);
                pipes_.erase(pipes_.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
}

}  // namespace brenvik::relay::test
