#include "support/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/wait.h"

namespace brenvik::test {

FakeGateway::FakeGateway() {
    Listen();
    thread_ = std::thread([this] { Run(); });
}

FakeGateway::~FakeGateway() {
    stop_ = true;
    thread_.join();
    for (Connection& c : connections_) ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
}

void FakeGateway::Listen() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);  // 0 the first time: an ephemeral port
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("fake gateway cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listener_ = fd;
}

void FakeGateway::SetLoginStatus(std::optional<uint8_t> status) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    loginStatus_ = status;
}

void FakeGateway::SetAnswerSubmits(bool answer, uint8_t result) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    answerSubmits_ = answer;
    submitResult_ = result;
}

void FakeGateway::SetOnPacket(std::function<void(const ReceivedPacket&)> onPacket) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    onPacket_ = std::move(onPacket);
}

FakeGateway::Connection* FakeGateway::Newest() {
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if (it->fd >= 0) return &*it;
    }
    return nullptr;
}

static bool SendAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool FakeGateway::Send(const Bytes& bytes) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    Connection* c = Newest();
    return c != nullptr && SendAll(c->fd, bytes.data(), bytes.size());
}

bool FakeGateway::SendInPieces(const Bytes& bytes, const std::vector<size_t>& pieceSizes, int gapMs) {
    size_t at = 0;
    for (size_t size : pieceSizes) {
        size = std::min(size, bytes.size() - at);
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            Connection* c = Newest();
            if (c == nullptr || !SendAll(c->fd, bytes.data() + at, size)) return false;
        }
        at += size;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return at == bytes.size() || Send(Bytes(bytes.begin() + static_cast<long>(at), bytes.end()));
}

// Closing only marks the entry (fd -1); the reading loop drops it after its pass, so an
// OnPacket hook may close the connection it is being called for.
void FakeGateway::CloseConnection() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (Connection* c = Newest()) {
        ::close(c->fd);
        c->fd = -1;
    }
}

void FakeGateway::ResetConnection() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (Connection* c = Newest()) {
        linger abortive{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(c->fd);
        c->fd = -1;
    }
}

void FakeGateway::StopListening() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void FakeGateway::StartListening() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (listener_ < 0) Listen();
}

std::vector<ReceivedPacket> FakeGateway::Packets() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return packets_;
}

std::vector<ReceivedPacket> FakeGateway::PacketsOf(uint32_t commandId) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::vector<ReceivedPacket> matching;
    for (const ReceivedPacket& p : packets_) {
        if (p.commandId == commandId) matching.push_back(p);
    }
    return matching;
}

size_t FakeGateway::CountOf(uint32_t commandId) { return PacketsOf(commandId).size(); }

int FakeGateway::Connections() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return accepted_;
}

bool FakeGateway::WaitForCount(uint32_t commandId, size_t count, int timeoutMs) {
    return WaitUntil([&] { return CountOf(commandId) >= count; }, timeoutMs);
}

bool FakeGateway::WaitForConnections(int count, int timeoutMs) {
    return WaitUntil([&] { return Connections() >= count; }, timeoutMs);
}

void FakeGateway::Run() {
    while (!stop_) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
            for (Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
        }
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == listener_) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.push_back({fd, accepted_++, {}});
                continue;
            }
            auto it = std::find_if(connections_.begin(), connections_.end(),
                                   [&](const Connection& c) { return c.fd == p.fd; });
            if (it != connections_.end()) ReadFrom(*it);
        }
        // Connections the client closed are dropped after the pass.
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const Connection& c) { return c.fd < 0; }),
                           connections_.end());
    }
}

void FakeGateway::ReadFrom(Connection& c) {
    uint8_t chunk[4096];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    c.pending.insert(c.pending.end(), chunk, chunk + n);
    while (c.fd >= 0 && c.pending.size() >= 12) {
        uint32_t total = ReadBe32(c.pending.data());
        if (total < 12) {  // not CMPP: keep the bytes as one record and give up framing
            total = static_cast<uint32_t>(c.pending.size());
        }
        if (c.pending.size() < total) break;
        ReceivedPacket packet{c.index, ReadBe32(c.pending.data() + 4), ReadBe32(c.pending.data() + 8),
                              Bytes(c.pending.begin(), c.pending.begin() + total), NowMs()};
        c.pending.erase(c.pending.begin(), c.pending.begin() + total);
        packets_.push_back(packet);
        Answer(c, packet);
        if (onPacket_) onPacket_(packet);
    }
}

void FakeGateway::Answer(Connection& c, const ReceivedPacket& packet) {
    Bytes answer;
    if (packet.commandId == kConnect && loginStatus_) {
        answer = MakeConnectResp(packet.sequenceId, *loginStatus_);
    } else if (packet.commandId == kSubmit && answerSubmits_) {
        answer = MakeSubmitResp(packet.sequenceId, nextMsgId_++, submitResult_);
    }
    if (!answer.empty()) SendAll(c.fd, answer.data(), answer.size());
}

}  // namespace brenvik::test
