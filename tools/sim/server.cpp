// Accepting links, the link registry, MO broadcast, report routing and the orderly stop.
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "mo_text.h"

namespace brenvik::sim {

bool Server::Listen(std::string& error) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c_.options.listenPort);
    ::inet_pton(AF_INET, c_.options.listenAddress.c_str(), &address.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0) {
        error = std::strerror(errno);
        return false;
    }
    socklen_t size = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    return true;
}

void Server::Start() {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    if (c_.options.moEverySeconds > 0) moThread_ = std::thread([this] { MoEveryLoop(); });
}

void Server::AcceptLoop() {
    while (!stopping_.load()) {
        pollfd readable{listenFd_, POLLIN, 0};
        int ready = ::poll(&readable, 1, 200);
        Reap();
        if (ready <= 0) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued and the listening socket readable: pause instead
                // of spinning until a descriptor is free again.
                c_.log.Line("cannot accept a connection: %s", std::strerror(errno));
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        int on = 1;
        // Answers are small and often one per request: send them at once.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::string name = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        std::lock_guard<std::mutex> hold(linksMutex_);
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        size_t open = 0;
        for (const auto& link : links_) open += link->Finished() ? 0 : 1;
        if (open >= static_cast<size_t>(c_.options.maxConnections)) {
            ::close(fd);
            c_.stats.connectionsRefused.fetch_add(1);
            c_.log.Line("connection from %s closed: %zu open, the most --max-connections allows",
                        name.c_str(), open);
            continue;
        }
        uint64_t id = nextLinkId_++;
        std::shared_ptr<Link> link;
        try {
            link = std::make_shared<Link>(c_, fd, id, name);
            link->Start();
        } catch (const std::exception& failure) {
            // No memory or no thread for it: this connection is refused, the others go on.
            link.reset();
            ::close(fd);
            c_.stats.connectionsRefused.fetch_add(1);
            c_.log.Line("link %llu %s: closed, no thread for it: %s", static_cast<unsigned long long>(id),
                        name.c_str(), failure.what());
            continue;
        }
        c_.log.Line("link %llu %s: connected", static_cast<unsigned long long>(id), name.c_str());
        links_.push_back(std::move(link));
    }
}

void Server::Reap() {
    std::vector<std::shared_ptr<Link>> ended;
    {
        std::lock_guard<std::mutex> hold(linksMutex_);
        for (auto it = links_.begin(); it != links_.end();) {
            if ((*it)->Finished()) {
                ended.push_back(std::move(*it));
                it = links_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& link : ended) link->Join();
}

void Server::MoEveryLoop() {
    std::unique_lock<std::mutex> hold(moMutex_);
    while (!stopping_.load()) {
        if (moWake_.wait_for(hold, std::chrono::seconds(c_.options.moEverySeconds),
                             [this] { return stopping_.load(); }))
            break;
        hold.unlock();
        SendMo(c_.options.moFrom, c_.options.moText);
        hold.lock();
    }
}

int Server::SendMo(const std::string& from, const std::string& utf8Text) {
    MoContent content = EncodeMoText(utf8Text);
    DeliverItem item;
    item.fillDestId = true;
    DeliverFields& fields = item.fields;
    fields.msgId = c_.msgIds.Next();
    fields.msgFmt = content.msgFmt;
    CopyField(fields.srcTerminalId, from.c_str(), sizeof fields.srcTerminalId);
    std::memcpy(fields.content, content.bytes, content.length);
    fields.contentLength = content.length;
    int reached = 0;
    std::lock_guard<std::mutex> hold(linksMutex_);
    for (auto& link : links_)
        if (link->Queue(item)) ++reached;
    c_.log.Line("mo from %s (%s, %zu bytes%s%s) sent to %d link%s", from.c_str(),
                content.msgFmt == 0 ? "ASCII" : "UCS-2", content.length,
                content.cut ? ", cut to one message" : "",
                content.invalid ? ", some characters replaced by ?" : "", reached, reached == 1 ? "" : "s");
    return reached;
}

bool Server::RouteReport(uint64_t linkId, int account, const DeliverItem& item) {
    std::lock_guard<std::mutex> hold(linksMutex_);
    for (auto& link : links_)
        if (link->Id() == linkId && link->Queue(item)) return true;
    for (auto& link : links_)
        if (link->Account() == account && link->Queue(item)) return true;
    return false;
}

void Server::Stop() {
    if (stopping_.exchange(true)) return;
    moWake_.notify_all();
    { std::lock_guard<std::mutex> hold(moMutex_); }
    moWake_.notify_all();
    if (moThread_.joinable()) moThread_.join();
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard<std::mutex> hold(linksMutex_);
        links.swap(links_);
    }
    for (auto& link : links) link->RequestClose();
    // A client that does not read can hold a link's send: give them a moment, then cut it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& link : links) {
        while (!link->Finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!link->Finished()) link->ForceShutdown();
        link->Join();
    }
}

}  // namespace brenvik::sim
