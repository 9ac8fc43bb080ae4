/*
 * Builds connected loopback pairs for the loop and poller tests and reads the peer side against a
 * deadline. ConnectLoopback fills a LoopbackLink, which then owns both sockets and closes them. A
 * global GoogleTest environment starts both socket layers before the first test and stops them in
 * reverse order after the last.
 */
#include "loop/loop_sockets.h"

#include <gtest/gtest.h>

#include "support/wait.h"

namespace brenvik::test {

namespace {

// Both socket layers are started once for the whole program.
class SocketsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        peer::Startup();
        started_ = platform::SocketLayerStartup();
    }
    void TearDown() override {
        // Cleaned up only when its startup succeeded, so the two calls stay paired.
        if (started_) platform::SocketLayerCleanup();
        peer::Cleanup();
    }

private:
    bool started_ = false;
};

[[maybe_unused]] ::testing::Environment* const sockets =
    ::testing::AddGlobalTestEnvironment(new SocketsEnvironment);

}  // namespace

bool ConnectLoopback(LoopbackLink& link) {
    uint16_t port = 0;
    peer::Handle listener = peer::ListenLoopback(&port);
    if (listener == peer::kNone) return false;
    uint32_t loopback = 0;
    platform::ParseIpv4("127.0.0.1", &loopback);
    link.local = platform::SocketOpenTcp();
    bool ok = link.local != platform::kInvalidSocket &&
              platform::SocketConnectStart(link.local, loopback, port) != platform::ConnectStart::Failed;
    // Skipped after a failed connect, since no connection would arrive to accept.
    if (ok) link.remote = peer::Accept(listener);
    peer::Close(listener);
    return ok && link.remote != peer::kNone;
}

peer::Handle RefusingPort(uint16_t* port) {
    *port = 0;
    return peer::BindLoopback(port);
}

bool PeerReceive(peer::Handle remote, size_t want, std::vector<uint8_t>& out, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    std::vector<peer::Handle> handles{remote};
    std::vector<bool> ready;
    uint8_t buffer[65536];
    size_t got = 0;
    while (got < want) {
        int64_t left = deadline - NowMs();
        // The deadline covers the whole read, so each wait gets only the time left.
        if (left <= 0 || !peer::WaitReadable(handles, ready, static_cast<int>(left))) return false;
        long n = peer::Receive(remote, buffer, sizeof buffer);
        if (n <= 0) return false;
        // Takes all that arrived, so out can grow by more than want.
        out.insert(out.end(), buffer, buffer + n);
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace brenvik::test
