// The loop in steady work allocates nothing: every allocation made on the loop's thread while
// a link echoes bytes, re-arms a timer, gathers its write and takes posted tasks is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/loop/event_loop.h"
#include "loop/loop_sockets.h"
#include "support/wait.h"

namespace {

// Set on the loop's thread while it is measured.
thread_local bool countHere = false;
std::atomic<long> allocations{0};

void* Allocate(size_t size) {
    if (countHere) allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace brenvik::test {
namespace {

using engine::loop::EventLoop;
using engine::loop::IoHandle;
using engine::loop::IoHandler;
using engine::loop::Timer;

// Echoes every byte, the answer written in the turn's flush.
class Echo : public IoHandler {
public:
    Echo(EventLoop& loop, platform::SocketHandle socket)
        : handle(loop, *this), timer(loop, [this] { ++timeouts; }), socket_(socket) {}
    void OnReadable() override {
        long n = platform::SocketReceive(socket_, buffer_ + pending_, sizeof buffer_ - pending_);
        if (n <= 0) return;
        pending_ += static_cast<size_t>(n);
        timer.StartAfter(1000000);  // a response time-out, pushed back by every answer
        handle.MarkDirty();
    }
    void OnWritable() override {}
    void OnFlush() override {
        long n = platform::SocketSend(socket_, buffer_, pending_);
        if (n > 0) pending_ = 0;
    }
    IoHandle handle;
    Timer timer;
    int timeouts = 0;

private:
    platform::SocketHandle socket_;
    uint8_t buffer_[512];
    size_t pending_ = 0;
};

TEST(LoopAllocationTest, SteadyEchoTimersAndPostsAllocateNothing) {
    EventLoop loop;
    ASSERT_TRUE(loop.Start());
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    Echo echo(loop, link.local);
    std::atomic<bool> opened{false};
    ASSERT_TRUE(loop.Post([&] { opened.store(echo.handle.Open(link.local, platform::kPollRead)); }));
    ASSERT_TRUE(WaitUntil([&] { return opened.load(); }));

    std::atomic<long> tasks{0};
    auto roundTrips = [&](int count) {
        std::vector<uint8_t> answer;
        answer.reserve(16);
        for (int i = 0; i < count; ++i) {
            const uint8_t byte = static_cast<uint8_t>(i);
            ASSERT_TRUE(peer::SendAll(link.remote, &byte, 1));
            // A task whose capture is one pointer, as a driver's would be.
            ASSERT_TRUE(loop.Post([counter = &tasks] { counter->fetch_add(1); }));
            answer.clear();
            ASSERT_TRUE(PeerReceive(link.remote, 1, answer));
            ASSERT_EQ(answer[0], byte);
        }
    };
    roundTrips(200);  // warm-up: vectors reach their working sizes
    std::atomic<bool> measuring{false};
    ASSERT_TRUE(loop.Post([&] {
        countHere = true;
        measuring.store(true);
    }));
    ASSERT_TRUE(WaitUntil([&] { return measuring.load(); }));
    roundTrips(2000);
    std::atomic<bool> measured{false};
    ASSERT_TRUE(loop.Post([&] {
        countHere = false;
        measured.store(true);
    }));
    ASSERT_TRUE(WaitUntil([&] { return measured.load(); }));
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(tasks.load(), 2200);
    ASSERT_TRUE(loop.Post([&] { echo.handle.Close(); }));
    loop.Stop();
}

}  // namespace
}  // namespace brenvik::test
