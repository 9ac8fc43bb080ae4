// The fake gateway: one thread that accepts, reads, records and answers; scripted sends come
// from the test's thread under the same lock.
#include "support/fake_gateway.h"

#include <algorithm>
#include <stdexcept>

#include "support/wait.h"

namespace brenvik::test {

FakeGateway::FakeGateway() {
    peer::Startup();
    Listen();
    thread_ = std::thread([this] { Run(); });
}

FakeGateway::~FakeGateway() {
    stop_ = true;
    thread_.join();
    for (Connection& c : connections_) {
        if (c.fd != peer::kNone) peer::Close(c.fd);
    }
    if (listener_ != peer::kNone) peer::Close(listener_);
    peer::Cleanup();
}

void FakeGateway::Listen() {
    // port_ is 0 the first time: an ephemeral port; later the same port again.
    peer::Handle listener = peer::ListenLoopback(&port_);
    if (listener == peer::kNone) throw std::runtime_error("fake gateway cannot listen");
    listener_ = listener;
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
        if (it->fd != peer::kNone && it->closing == Closing::No) return &*it;
    }
    return nullptr;
}

void FakeGateway::CloseNow(Connection& c, Closing how) {
    if (how == Closing::Abortive) {
        peer::Reset(c.fd);
    } else {
        peer::Close(c.fd);
    }
    c.fd = peer::kNone;
    c.closing = Closing::No;
}

void FakeGateway::ClosePending() {
    for (Connection& c : connections_) {
        if (c.fd != peer::kNone && c.closing != Closing::No) CloseNow(c, c.closing);
    }
    if (closeListener_ && listener_ != peer::kNone) peer::Close(listener_);
    if (closeListener_) listener_ = peer::kNone;
    closeListener_ = false;
    pendingCloses_ = 0;
}

void FakeGateway::WaitForPendingCloses() {
    WaitUntil(
        [&] {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            return pendingCloses_ == 0;
        },
        5000);
}

bool FakeGateway::Send(const Bytes& bytes) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    Connection* c = Newest();
    return c != nullptr && peer::SendAll(c->fd, bytes.data(), bytes.size());
}

bool FakeGateway::SendOn(int connection, const Bytes& bytes) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (Connection& c : connections_) {
        if (c.index == connection && c.fd != peer::kNone && c.closing == Closing::No)
            return peer::SendAll(c.fd, bytes.data(), bytes.size());
    }
    return false;
}

bool FakeGateway::SendInPieces(const Bytes& bytes, const std::vector<size_t>& pieceSizes, int gapMs) {
    size_t at = 0;
    for (size_t size : pieceSizes) {
        size = std::min(size, bytes.size() - at);
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            Connection* c = Newest();
            if (c == nullptr || !peer::SendAll(c->fd, bytes.data() + at, size)) return false;
        }
        at += size;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return at == bytes.size() || Send(Bytes(bytes.begin() + static_cast<long>(at), bytes.end()));
}

// Closing only marks the entry; the reading loop closes and drops it after its pass, so an
// OnPacket hook may close the connection it is being called for.
void FakeGateway::CloseConnection() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        Connection* c = Newest();
        if (c == nullptr) return;
        if (OnGatewayThread()) return CloseNow(*c, Closing::Orderly);
        c->closing = Closing::Orderly;
        ++pendingCloses_;
    }
    WaitForPendingCloses();
}

void FakeGateway::ResetConnection() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        Connection* c = Newest();
        if (c == nullptr) return;
        if (OnGatewayThread()) return CloseNow(*c, Closing::Abortive);
        c->closing = Closing::Abortive;
        ++pendingCloses_;
    }
    WaitForPendingCloses();
}

void FakeGateway::StopListening() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (listener_ == peer::kNone) return;
        if (OnGatewayThread()) {
            peer::Close(listener_);
            listener_ = peer::kNone;
            return;
        }
        closeListener_ = true;
        ++pendingCloses_;
    }
    WaitForPendingCloses();
}

void FakeGateway::StartListening() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (listener_ == peer::kNone) Listen();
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
    std::vector<peer::Handle> handles;
    std::vector<bool> ready;
    while (!stop_) {
        handles.clear();
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            ClosePending();
            connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                              [](const Connection& c) { return c.fd == peer::kNone; }),
                               connections_.end());
            if (listener_ != peer::kNone) handles.push_back(listener_);
            for (Connection& c : connections_) handles.push_back(c.fd);
        }
        if (handles.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!peer::WaitReadable(handles, ready, 5)) continue;
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        for (size_t i = 0; i < handles.size(); ++i) {
            if (!ready[i]) continue;
            if (handles[i] == listener_) {
                peer::Handle accepted = peer::Accept(listener_);
                if (accepted != peer::kNone) connections_.push_back({accepted, accepted_++, {}});
                continue;
            }
            auto it = std::find_if(connections_.begin(), connections_.end(),
                                   [&](const Connection& c) { return c.fd == handles[i]; });
            if (it != connections_.end()) ReadFrom(*it);
        }
        // Connections the client closed are dropped after the pass.
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const Connection& c) { return c.fd == peer::kNone; }),
                           connections_.end());
    }
}

void FakeGateway::ReadFrom(Connection& c) {
    uint8_t chunk[4096];
    long n = peer::Receive(c.fd, chunk, sizeof chunk);
    if (n <= 0) {
        peer::Close(c.fd);
        c.fd = peer::kNone;
        return;
    }
    c.pending.insert(c.pending.end(), chunk, chunk + n);
    while (c.fd != peer::kNone && c.pending.size() >= 12) {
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
    if (!answer.empty()) peer::SendAll(c.fd, answer.data(), answer.size());
}

}  // namespace brenvik::test
