// The platform poller on real loopback sockets: connects that succeed and that are refused,
// readability, a send buffer filled to would-block and drained, the peer's close, interest
// changes and wake-ups from another thread.
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "loop/loop_sockets.h"
#include "platform/clock.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

using platform::kPollError;
using platform::kPollRead;
using platform::kPollWrite;
using platform::PollEvent;

// Each test gets a fresh fixture, and so a poller with no sockets registered. Events are matched
// by token address: a test registers a socket with &token and then asks for the readiness reported
// under that pointer.
class PollerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(poller.Open()); }

    // Waits up to timeoutMs for an event carrying token; its readiness, or 0.
    uint32_t WaitFor(void* token, int timeoutMs = 10000) {
        int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            int left = static_cast<int>(deadline - NowMs());
            // Only a negative remainder gives up; with exactly 0 ms left there is still one wait
            // that does not block.
            if (left < 0) return 0;
            PollEvent events[8];
            // Wait takes microseconds. The product is formed in 64 bits, because an int would
            // overflow for time-outs above about 2147 seconds.
            int n = poller.Wait(events, 8, int64_t{left} * 1000);
            EXPECT_GE(n, 0);
            for (int i = 0; i < n; ++i) {
                // Other events of the same batch are dropped here. Readiness is level-triggered,
                // so a condition that still holds is reported again by a later wait.
                if (events[i].token == token) return events[i].ready;
            }
        }
    }
    // What one wait without blocking reports for token.
    uint32_t ReadyNow(void* token) {
        PollEvent events[8];
        int n = poller.Wait(events, 8, 0);
        for (int i = 0; i < n; ++i) {
            if (events[i].token == token) return events[i].ready;
        }
        return 0;
    }

    platform::Poller poller;
    // Only its address matters; the value is not read.
    int token = 0;
};

TEST_F(PollerTest, ConnectCompletionIsReportedWritableWithItsResult) {
    struct Case {
        const char* name;
        bool listening;
    };
    for (Case c : {Case{"accepted", true}, Case{"refused", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackLink accepted;
        platform::SocketHandle socket = platform::kInvalidSocket;
        peer::Handle refusing = peer::kNone;
        if (c.listening) {
            ASSERT_TRUE(ConnectLoopback(accepted));
            // The link keeps ownership and closes this socket at the end of the pass, which is why
            // only the refused case closes its socket by hand below.
            socket = accepted.local;
        } else {
            uint16_t port = 0;
            refusing = RefusingPort(&port);
            ASSERT_NE(refusing, peer::kNone);
            socket = platform::SocketOpenTcp();
            uint32_t loopback = 0;
            platform::ParseIpv4("127.0.0.1", &loopback);
            platform::ConnectStart start = platform::SocketConnectStart(socket, loopback, port);
            // Linux may refuse a loopback connect at once; then there is nothing to wait for.
            if (start == platform::ConnectStart::Failed) {
                platform::SocketClose(socket);
                peer::Close(refusing);
                continue;
            }
        }
        ASSERT_TRUE(poller.Add(socket, kPollWrite, &token));
        uint32_t ready = WaitFor(&token);
        // Either bit will do, as both mean the connect has finished. Whether it succeeded is read
        // from the socket's error next.
        EXPECT_NE(ready & (kPollWrite | kPollError), 0u) << ready;
        int error = platform::SocketConnectError(socket);
        if (c.listening) {
            EXPECT_EQ(error, 0);
        } else {
            EXPECT_NE(error, 0);
        }
        // Removed before the socket is closed, since the next pass may be given the same handle
        // value and has to be able to add it.
        poller.Remove(socket);
        if (!c.listening) {
            platform::SocketClose(socket);
            peer::Close(refusing);
        }
    }
}

TEST_F(PollerTest, ReadableWhileBytesWaitThenAtThePeersClose) {
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    ASSERT_TRUE(poller.Add(link.local, kPollRead, &token));
    // Only read interest is registered, so a connected socket that has room to send but no bytes
    // to read gives no event.
    EXPECT_EQ(ReadyNow(&token), 0u);

    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(peer::SendAll(link.remote, hello, sizeof hello));
    ASSERT_NE(WaitFor(&token) & kPollRead, 0u);
    // Level-triggered: still reported while the bytes are unread.
    EXPECT_NE(ReadyNow(&token) & kPollRead, 0u);
    uint8_t buffer[16];
    EXPECT_EQ(platform::SocketReceive(link.local, buffer, sizeof buffer), 5);
    // The second receive proves that the five bytes were all there was, so the next poll has to be
    // silent.
    EXPECT_EQ(platform::SocketReceive(link.local, buffer, sizeof buffer), platform::kWouldBlock);
    EXPECT_EQ(ReadyNow(&token), 0u);

    peer::Close(link.remote);
    // Cleared so that the link's destructor does not close the handle a second time.
    link.remote = peer::kNone;
    ASSERT_NE(WaitFor(&token) & kPollRead, 0u);
    EXPECT_EQ(platform::SocketReceive(link.local, buffer, sizeof buffer), 0);
    poller.Remove(link.local);
}

TEST_F(PollerTest, AResetIsReportedAndEndsTheStream) {
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    ASSERT_TRUE(poller.Add(link.local, kPollRead, &token));
    peer::Reset(link.remote);
    link.remote = peer::kNone;
    ASSERT_NE(WaitFor(&token) & (kPollRead | kPollError), 0u);
    uint8_t buffer[16];
    // A reset is an error; Wine's peer side sends its abortive close as an orderly one, which
    // ends the stream instead. Either way the link is over, and nothing would block.
    long n = platform::SocketReceive(link.local, buffer, sizeof buffer);
    EXPECT_TRUE(n == platform::kSocketError || n == 0) << n;
    poller.Remove(link.local);
}

TEST_F(PollerTest, AFullSendBufferIsNotWritableUntilThePeerReads) {
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    ASSERT_TRUE(poller.Add(link.local, kPollWrite, &token));
    // ConnectLoopback may return before the local side has completed its connect, so the sends
    // wait for the first writable report.
    ASSERT_NE(WaitFor(&token) & kPollWrite, 0u);  // connected

    std::vector<uint8_t> chunk(16384);
    size_t sent = 0;
    for (;;) {
        // Refilled from the stream position each time, because a send may take only part of the
        // chunk. If the first send takes 10000 of the 16384 bytes, the next chunk starts with
        // StreamByte(10000).
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = StreamByte(sent + i);
        long n = platform::SocketSend(link.local, chunk.data(), chunk.size());
        if (n == platform::kWouldBlock) break;
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
        // Ends the loop with a failure at 256 MiB if sends never report would-block.
        ASSERT_LT(sent, size_t{256} << 20) << "the send buffer never filled";
    }
    EXPECT_EQ(ReadyNow(&token) & kPollWrite, 0u);

    // The peer takes everything; room opens and is reported.
    std::vector<uint8_t> received;
    ASSERT_TRUE(PeerReceive(link.remote, sent, received));
    ASSERT_NE(WaitFor(&token) & kPollWrite, 0u);
    ASSERT_EQ(received.size(), sent);
    for (size_t i = 0; i < sent; ++i) ASSERT_EQ(received[i], StreamByte(i)) << "at byte " << i;
    poller.Remove(link.local);
}

TEST_F(PollerTest, InterestChangesAndRemovalTakeEffect) {
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    // Registered with no interest: the socket is known to the poller but should report nothing
    // until Modify asks for something.
    ASSERT_TRUE(poller.Add(link.local, 0, &token));
    EXPECT_FALSE(poller.Add(link.local, kPollRead, &token)) << "registered twice";
    const uint8_t byte = 1;
    ASSERT_TRUE(peer::SendAll(link.remote, &byte, 1));
    // Makes sure the byte has arrived before polling; otherwise the silence checked next could
    // just mean that it was still on its way.
    ASSERT_TRUE(platform::SocketWait(link.local, platform::Direction::Read, 10000) ==
                platform::Readiness::Ready);
    EXPECT_EQ(ReadyNow(&token), 0u) << "reported without interest";

    int other = 0;
    // Modify replaces the token along with the interest, so events now have to carry &other. The
    // byte is never read, which keeps the socket readable for both checks that follow.
    ASSERT_TRUE(poller.Modify(link.local, kPollRead, &other));
    EXPECT_EQ(ReadyNow(&other), kPollRead);
    ASSERT_TRUE(poller.Modify(link.local, kPollRead | kPollWrite, &other));
    EXPECT_EQ(ReadyNow(&other), kPollRead | kPollWrite);

    poller.Remove(link.local);
    EXPECT_EQ(ReadyNow(&other), 0u);
    EXPECT_FALSE(poller.Modify(link.local, kPollRead, &other)) << "modified after removal";
}

// More sockets than a default fd_set holds on Windows (64): every one of them is reported.
TEST_F(PollerTest, EveryOneOfManySocketsIsReported) {
    constexpr int kLinks = 150;
    std::vector<std::unique_ptr<LoopbackLink>> links;
    // Each socket's token is the address of its own counter. The vector is sized up front and must
    // not grow afterwards, or the registered pointers would dangle.
    std::vector<int> seen(kLinks, 0);
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<LoopbackLink>());
        ASSERT_TRUE(ConnectLoopback(*links.back())) << i;
        ASSERT_TRUE(poller.Add(links.back()->local, kPollRead, &seen[i]));
    }
    const uint8_t byte = 1;
    for (auto& link : links) ASSERT_TRUE(peer::SendAll(link->remote, &byte, 1));
    int distinct = 0;
    int64_t deadline = NowMs() + 20000;
    while (distinct < kLinks && NowMs() < deadline) {
        PollEvent events[32];  // fewer than are ready: the rest come in later waits
        // With 32 events at most per wait, 150 sockets need at least five waits, so a poller that
        // kept returning the same few would leave others unseen.
        int n = poller.Wait(events, 32, 1000000);
        ASSERT_GE(n, 0);
        for (int i = 0; i < n; ++i) {
            int* mark = static_cast<int*>(events[i].token);
            ASSERT_NE(events[i].ready & kPollRead, 0u);
            if ((*mark)++ == 0) ++distinct;
            uint8_t buffer[4];
            // Reading the byte stops the level-triggered report, so each counter should end at 1.
            // The pointer difference recovers the index: a token of &seen[7] gives 7, and so
            // links[7].
            platform::SocketReceive(links[mark - seen.data()]->local, buffer, sizeof buffer);
        }
    }
    EXPECT_EQ(distinct, kLinks);
    for (int i = 0; i < kLinks; ++i) EXPECT_EQ(seen[i], 1) << "socket " << i;
    // Unregistered while the sockets are still open; the links close them when the vector is
    // destroyed.
    for (auto& link : links) poller.Remove(link->local);
}

TEST_F(PollerTest, WakeEndsAWaitFromAnotherThread) {
    // Many rounds: a wake-up lost between the waker and the waiter hangs a round.
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> waiting{false};
        std::thread waker([&] {
            while (!waiting.load()) std::this_thread::yield();
            poller.Wake();
        });
        PollEvent events[4];
        // Set just before the wait, so the wake-up may come either before Wait blocks or while it
        // is blocked. Both have to end it.
        waiting.store(true);
        int64_t before = NowMs();
        // The 20 second limit lies above the 15 seconds allowed below, so a lost wake-up shows up
        // as a slow round instead of blocking forever.
        int n = poller.Wait(events, 4, 20000000);
        // Joined before the assertions, because a failed ASSERT returns from the test and
        // destroying a thread that is still joinable terminates the program.
        waker.join();
        // A wake-up is not counted as an event. A time-out could give 0 as well, so the elapsed
        // time tells the two apart.
        ASSERT_EQ(n, 0);
        ASSERT_LT(NowMs() - before, 15000) << "round " << round << ": the wake-up was lost";
    }
}

}  // namespace
}  // namespace brenvik::test
