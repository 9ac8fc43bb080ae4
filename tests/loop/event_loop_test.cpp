// The event loop on real loopback sockets and threads: handles driven through connect, read,
// would-block writes and the peer's close; timers in order with cancel and re-arm; tasks posted
// from many threads counted exactly; writes gathered per turn; the loop's turn taken by other
// threads while it waits; and Stop with work outstanding.
#include "engine/loop/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/loop/loop_group.h"
#include "loop/loop_sockets.h"
#include "platform/clock.h"
#include "support/wait.h"

namespace brenvik::test {
namespace {

using engine::loop::EventLoop;
using engine::loop::IoHandle;
using engine::loop::IoHandler;
using engine::loop::LoopGroup;
using engine::loop::LoopOptions;
using engine::loop::Timer;
using platform::kPollRead;
using platform::kPollWrite;

// Runs fn on the loop's thread and waits for it to have run.
template <typename Fn>
void OnLoop(EventLoop& loop, Fn fn) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(loop.Post([&] {
        fn();
        done.store(true);
    }));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 20000));
}

// A handle that records its callbacks; on the loop's thread only, read through OnLoop.
class Recorder : public IoHandler {
public:
    explicit Recorder(EventLoop& loop) : handle(loop, *this) {}
    void OnReadable() override {
        ++readable;
        if (onReadable) onReadable();
    }
    void OnWritable() override {
        ++writable;
        if (onWritable) onWritable();
    }
    void OnFlush() override {
        ++flushes;
        if (onFlush) onFlush();
    }
    IoHandle handle;
    std::atomic<int> readable{0}, writable{0}, flushes{0};
    std::function<void()> onReadable, onWritable, onFlush;
};

class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.Start()); }
    void TearDown() override { loop.Stop(); }
    EventLoop loop;
};

TEST_F(EventLoopTest, ConnectOutcomeReachesTheWriteCallback) {
    struct Case {
        const char* name;
        bool listening;
    };
    for (Case c : {Case{"accepted", true}, Case{"refused", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackLink link;
        peer::Handle refusing = peer::kNone;
        if (c.listening) {
            ASSERT_TRUE(ConnectLoopback(link));
        } else {
            uint16_t port = 0;
            refusing = RefusingPort(&port);
            link.local = platform::SocketOpenTcp();
            uint32_t loopback = 0;
            platform::ParseIpv4("127.0.0.1", &loopback);
            if (platform::SocketConnectStart(link.local, loopback, port) == platform::ConnectStart::Failed) {
                peer::Close(refusing);
                continue;  // refused at once: nothing for the loop to report
            }
        }
        Recorder recorder(loop);
        std::atomic<int> error{-1};
        recorder.onWritable = [&] {
            error.store(platform::SocketConnectError(link.local));
            recorder.handle.Close();
        };
        OnLoop(loop, [&] { ASSERT_TRUE(recorder.handle.Open(link.local, kPollWrite)); });
        ASSERT_TRUE(WaitUntil([&] { return recorder.writable.load() > 0; }, 20000));
        if (c.listening) {
            EXPECT_EQ(error.load(), 0);
        } else {
            EXPECT_NE(error.load(), 0);
        }
        OnLoop(loop, [&] { recorder.handle.Close(); });
        EXPECT_EQ(recorder.writable.load(), 1);
        if (refusing != peer::kNone) peer::Close(refusing);
    }
}

// The loop writes a long stream through a socket the peer reads only once it is full: sends that
// would block wait for the write callback, and the peer gets every byte once, in order. Then
// the peer closes and the read callback sees the end.
TEST_F(EventLoopTest, WritesThatWouldBlockResumeWhenThePeerDrainsAndThePeersCloseIsSeen) {
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    constexpr size_t kTotal = size_t{8} << 20;
    size_t sent = 0;
    std::atomic<int> blocked{0};
    std::atomic<bool> done{false}, endSeen{false};
    std::vector<uint8_t> chunk(32768);
    Recorder recorder(loop);
    auto pump = [&] {
        while (sent < kTotal) {
            size_t length = std::min(chunk.size(), kTotal - sent);
            for (size_t i = 0; i < length; ++i) chunk[i] = StreamByte(sent + i);
            long n = platform::SocketSend(link.local, chunk.data(), length);
            if (n == platform::kWouldBlock) {
                ++blocked;
                recorder.handle.SetInterest(kPollRead | kPollWrite);
                return;
            }
            ASSERT_GT(n, 0);
            sent += static_cast<size_t>(n);
        }
        recorder.handle.SetInterest(kPollRead);
        done.store(true);
    };
    recorder.onWritable = pump;
    recorder.onReadable = [&] {
        uint8_t buffer[64];
        long n = platform::SocketReceive(link.local, buffer, sizeof buffer);
        if (n == 0) {
            endSeen.store(true);
            recorder.handle.SetInterest(0);
        }
    };
    OnLoop(loop, [&] { ASSERT_TRUE(recorder.handle.Open(link.local, kPollWrite)); });
    // The loop fills the socket before the peer reads anything.
    ASSERT_TRUE(WaitUntil([&] { return blocked.load() > 0; }, 20000));
    std::vector<uint8_t> received;
    ASSERT_TRUE(PeerReceive(link.remote, kTotal, received, 60000));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 20000));
    ASSERT_EQ(received.size(), kTotal);
    for (size_t i = 0; i < kTotal; ++i) ASSERT_EQ(received[i], StreamByte(i)) << "at byte " << i;

    peer::Close(link.remote);
    link.remote = peer::kNone;
    EXPECT_TRUE(WaitUntil([&] { return endSeen.load(); }, 20000));
    OnLoop(loop, [&] { recorder.handle.Close(); });
}

// Two handles ready in the same turn, each closing and freeing the other from its read callback:
// the second must not be called (under ASan a call would be a use after free).
TEST_F(EventLoopTest, AHandleClosedEarlierInTheTurnGetsNoCallback) {
    for (int round = 0; round < 20; ++round) {
        LoopbackLink a, b;
        ASSERT_TRUE(ConnectLoopback(a));
        ASSERT_TRUE(ConnectLoopback(b));
        auto first = std::make_unique<Recorder>(loop);
        auto second = std::make_unique<Recorder>(loop);
        std::atomic<int> calls{0};
        uint8_t buffer[4];
        first->onReadable = [&] {
            ++calls;
            platform::SocketReceive(a.local, buffer, sizeof buffer);
            second.reset();
        };
        second->onReadable = [&] {
            ++calls;
            platform::SocketReceive(b.local, buffer, sizeof buffer);
            first.reset();
        };
        const uint8_t byte = 7;
        // Both become readable while the loop is held in a task, so one wait reports both.
        OnLoop(loop, [&] {
            ASSERT_TRUE(first->handle.Open(a.local, kPollRead));
            ASSERT_TRUE(second->handle.Open(b.local, kPollRead));
            ASSERT_TRUE(peer::SendAll(a.remote, &byte, 1));
            ASSERT_TRUE(peer::SendAll(b.remote, &byte, 1));
            ASSERT_EQ(platform::SocketWait(a.local, platform::Direction::Read, 10000),
                      platform::Readiness::Ready);
            ASSERT_EQ(platform::SocketWait(b.local, platform::Direction::Read, 10000),
                      platform::Readiness::Ready);
        });
        ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }, 20000));
        // One more turn after the one that had both events.
        OnLoop(loop, [] {});
        OnLoop(loop, [&] {
            EXPECT_EQ(calls.load(), 1) << "round " << round;
            first.reset();
            second.reset();
        });
    }
}

TEST_F(EventLoopTest, MarksInOneTurnGiveOneFlushAndAMarkDuringTheFlushGivesOneMore) {
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    Recorder recorder(loop);
    int remark = 1;
    recorder.onFlush = [&] {
        if (remark-- > 0) recorder.handle.MarkDirty();
    };
    Timer timer(loop, [&] { recorder.handle.MarkDirty(); });
    OnLoop(loop, [&] {
        ASSERT_TRUE(recorder.handle.Open(link.local, kPollRead));
        recorder.handle.MarkDirty();
        recorder.handle.MarkDirty();
        recorder.handle.MarkDirty();
    });
    ASSERT_TRUE(WaitUntil([&] { return recorder.flushes.load() >= 2; }, 20000));
    OnLoop(loop, [] {});
    OnLoop(loop, [&] { EXPECT_EQ(recorder.flushes.load(), 2); });

    // A mark from a timer and one from a task of the same turn: one flush.
    OnLoop(loop, [&] {
        timer.StartAt(0);  // due in the next turn, as the task posted here
        ASSERT_TRUE(loop.Post([&] { recorder.handle.MarkDirty(); }));
    });
    OnLoop(loop, [] {});
    OnLoop(loop, [&] {
        EXPECT_EQ(recorder.flushes.load(), 3);
        recorder.handle.MarkDirty();
        recorder.handle.Close();  // a closed handle is not flushed
    });
    OnLoop(loop, [] {});
    OnLoop(loop, [&] { EXPECT_EQ(recorder.flushes.load(), 3); });
}

// Timers armed out of order, some cancelled, some re-armed (earlier and later): they fire in
// deadline order, equal deadlines in arming order, and a cancelled one never.
TEST_F(EventLoopTest, TimersFireInDeadlineOrderWithCancelAndReArm) {
    std::vector<std::string> fired;  // the loop's thread only
    std::atomic<bool> last{false};
    auto record = [&](std::string name) { return [&fired, name] { fired.push_back(name); }; };
    Timer a(loop, record("a")), b(loop, record("b")), c(loop, record("c")), d(loop, record("d")),
        e(loop, record("e")), f(loop, record("f"));
    Timer end(loop, [&] { last.store(true); });
    OnLoop(loop, [&] {
        int64_t base = platform::MonotonicUs();
        a.StartAt(base + 40000);
        b.StartAt(base + 10000);
        c.StartAt(base + 30000);
        d.StartAt(base + 20000);
        e.StartAt(base + 30000);  // same deadline as c, armed after it
        f.StartAt(base + 5000);
        d.Cancel();
        b.StartAt(base + 50000);  // re-armed later
        a.StartAt(base + 1000);   // re-armed earlier
        end.StartAt(base + 80000);
        EXPECT_TRUE(a.Armed());
        EXPECT_FALSE(d.Armed());
    });
    ASSERT_TRUE(WaitUntil([&] { return last.load(); }, 20000));
    OnLoop(loop, [&] {
        EXPECT_EQ(fired, (std::vector<std::string>{"a", "f", "c", "e", "b"}));
        EXPECT_FALSE(a.Armed());
    });
}

TEST_F(EventLoopTest, ATimerReArmedFromItsOwnCallbackLetsTheTurnEnd) {
    std::atomic<int> ticks{0};
    std::atomic<bool> taskRan{false};
    Timer* self = nullptr;
    Timer repeat(loop, [&] {
        ++ticks;
        self->StartAt(0);  // long past: due at once, every time
    });
    self = &repeat;
    OnLoop(loop, [&] { repeat.StartAfter(0); });
    ASSERT_TRUE(loop.Post([&] { taskRan.store(true); }));
    EXPECT_TRUE(WaitUntil([&] { return taskRan.load(); }, 20000)) << "posted work starved by a timer";
    OnLoop(loop, [&] { repeat.Cancel(); });
    EXPECT_GT(ticks.load(), 0);
}

// Many threads post at once, over many loops: every task runs exactly once, on the loop's
// thread, each thread's tasks in their posting order.
TEST(EventLoopPostTest, TasksFromManyThreadsRunOnceEachInPostingOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        EventLoop loop;
        ASSERT_TRUE(loop.Start());
        std::vector<int> next(kThreads, 0);  // the loop's thread only
        int ran = 0;
        std::atomic<int> outOfOrder{0}, offThread{0}, counted{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    ASSERT_TRUE(loop.Post([&, t, i] {
                        if (!loop.InLoopThread()) ++offThread;
                        if (next[t] != i) ++outOfOrder;
                        next[t] = i + 1;
                        ++ran;
                        counted.store(ran, std::memory_order_release);
                    }));
                    if (i % 512 == 0) std::this_thread::yield();
                }
            });
        }
        for (std::thread& poster : posters) poster.join();
        ASSERT_TRUE(WaitUntil(
            [&] { return counted.load(std::memory_order_acquire) == kThreads * kPerThread; }, 60000))
            << "round " << round << ": " << counted.load() << " of " << kThreads * kPerThread;
        loop.Stop();
        EXPECT_EQ(ran, kThreads * kPerThread);
        EXPECT_EQ(outOfOrder.load(), 0);
        EXPECT_EQ(offThread.load(), 0);
    }
}

// A timer armed and a handle marked by a thread in the loop's place wake the loop for them,
// though its wait would not end by itself for an hour.
TEST(EventLoopTurnTest, WorkLeftInTheLoopsPlaceWakesTheLoop) {
    LoopOptions options;
    options.longestWaitUs = int64_t{3600} * 1'000'000;
    EventLoop loop(options);
    ASSERT_TRUE(loop.Start());
    LoopbackLink link;
    ASSERT_TRUE(ConnectLoopback(link));
    Recorder recorder(loop);
    std::atomic<int> fired{0};
    Timer timer(loop, [&] { ++fired; });
    OnLoop(loop, [&] { ASSERT_TRUE(recorder.handle.Open(link.local, kPollRead)); });
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(WaitUntil([&] { return loop.TryEnterTurn(); }, 20000)) << "round " << round;
        timer.StartAfter(0);
        loop.LeaveTurn();
        ASSERT_TRUE(WaitUntil([&] { return fired.load() == round + 1; }, 20000)) << "round " << round;
        ASSERT_TRUE(WaitUntil([&] { return loop.TryEnterTurn(); }, 20000)) << "round " << round;
        recorder.handle.MarkDirty();
        loop.LeaveTurn();
        ASSERT_TRUE(WaitUntil([&] { return recorder.flushes.load() == round + 1; }, 20000))
            << "round " << round;
    }
    OnLoop(loop, [&] { recorder.handle.Close(); });
    loop.Stop();
}

// Threads that take the loop's turn whenever they find it waiting, and the loop's own tasks and
// a timer that keeps re-arming itself, all count in one plain integer: the turn is held by one
// thread at a time, so no count is lost (and under TSan nothing races).
TEST(EventLoopTurnTest, TheTurnIsHeldByOneThreadAtATime) {
    constexpr int kThreads = 4;
    constexpr int kTries = 20000;
    constexpr int kTasks = 5000;
    for (int round = 0; round < 5; ++round) {
        EventLoop loop;
        ASSERT_TRUE(loop.Start());
        int plain = 0;
        std::atomic<int> entered{0}, ticks{0}, tasks{0};
        std::atomic<bool> ticking{true};
        Timer timer(loop, [&] {
            ++plain;
            ++ticks;
            if (ticking.load()) timer.StartAfter(50);
        });
        OnLoop(loop, [&] { timer.StartAfter(0); });
        std::vector<std::thread> takers;
        for (int t = 0; t < kThreads; ++t) {
            takers.emplace_back([&] {
                for (int i = 0; i < kTries; ++i) {
                    if (!loop.TryEnterTurn()) {
                        std::this_thread::yield();
                        continue;
                    }
                    ++plain;
                    ++entered;
                    loop.LeaveTurn();
                }
            });
        }
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(loop.Post([&] {
                ++plain;
                ++tasks;
            }));
            if (i % 64 == 0) std::this_thread::yield();
        }
        for (std::thread& taker : takers) taker.join();
        ASSERT_TRUE(WaitUntil([&] { return tasks.load() == kTasks; }, 60000)) << "round " << round;
        OnLoop(loop, [&] {
            ticking = false;
            timer.Cancel();
            EXPECT_EQ(plain, entered.load() + ticks.load() + tasks.load()) << "round " << round;
        });
        EXPECT_GT(entered.load(), 0) << "round " << round;
        loop.Stop();
    }
}

// Stop from another thread while tasks are queued, timers armed and posters still posting:
// once Stop returns nothing of the loop runs, later posts are refused, and every task not run
// was destroyed (its capture released).
TEST(EventLoopStopTest, NothingRunsAfterStopReturnsAndNothingQueuedIsLeft) {
    for (int round = 0; round < 50; ++round) {
        auto loop = std::make_unique<EventLoop>();
        ASSERT_TRUE(loop->Start());
        std::atomic<bool> stopped{false};
        std::atomic<int> lateRuns{0}, runs{0}, refused{0};
        auto token = std::make_shared<int>(0);
        auto body = [&] {
            ++runs;
            if (stopped.load()) ++lateRuns;
        };
        // Timers that keep themselves armed, so some are armed whenever Stop comes.
        std::vector<std::unique_ptr<Timer>> timers(16);
        OnLoop(*loop, [&] {
            for (int i = 0; i < 16; ++i) {
                timers[i] = std::make_unique<Timer>(*loop, [&, i] {
                    body();
                    timers[i]->StartAfter(100 + 50 * i);
                });
                timers[i]->StartAfter(i * 200);
            }
        });
        std::vector<std::thread> posters;
        for (int t = 0; t < 3; ++t) {
            posters.emplace_back([&, token] {
                for (;;) {
                    if (!loop->Post([&body, token] { body(); })) {
                        ++refused;
                        return;
                    }
                }
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return runs.load() > 100 * (round % 5); }, 20000));
        loop->Stop();
        stopped.store(true);
        for (std::thread& poster : posters) poster.join();
        posters.clear();
        EXPECT_FALSE(loop->Post([&] { ++lateRuns; }));
        EXPECT_EQ(lateRuns.load(), 0) << "round " << round;
        EXPECT_EQ(refused.load(), 3);
        EXPECT_EQ(token.use_count(), 1) << "round " << round << ": queued tasks were kept";
        timers.clear();
        loop.reset();
        EXPECT_EQ(lateRuns.load(), 0);
    }
}

TEST(EventLoopStopTest, StopFromACallbackEndsTheTurnThere) {
    EventLoop loop;
    ASSERT_TRUE(loop.Start());
    std::atomic<int> after{0};
    std::atomic<bool> stopReturned{false};
    Timer timer(loop, [&] { ++after; });
    OnLoop(loop, [&] {
        timer.StartAt(0);
        ASSERT_TRUE(loop.Post([&] {
            loop.Stop();  // returns at once on the loop's own thread
            stopReturned.store(true);
        }));
        ASSERT_TRUE(loop.Post([&] { ++after; }));
    });
    ASSERT_TRUE(WaitUntil([&] { return stopReturned.load(); }, 20000));
    loop.Stop();  // joins
    EXPECT_FALSE(loop.Post([] {}));
    // The timer was due in the turn that stopped, before the task: it ran; the later task not.
    EXPECT_EQ(after.load(), 1);
}

TEST(LoopGroupTest, WorkIsSpreadOverEveryLoopEachOnItsOwnThread) {
    constexpr size_t kLoops = 3;
    LoopGroup group(kLoops);
    ASSERT_TRUE(group.Start());
    std::mutex lock;
    std::vector<std::thread::id> threads(kLoops);
    std::vector<int> placed(kLoops, 0);
    for (int i = 0; i < 30; ++i) {
        EventLoop& loop = group.Next();
        for (size_t j = 0; j < kLoops; ++j) {
            if (&group.At(j) == &loop) ++placed[j];
        }
    }
    for (size_t j = 0; j < kLoops; ++j) {
        EXPECT_EQ(placed[j], 10);
        OnLoop(group.At(j), [&, j] {
            std::lock_guard<std::mutex> guard(lock);
            threads[j] = std::this_thread::get_id();
        });
    }
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[1], threads[2]);
    EXPECT_NE(threads[0], threads[2]);
    group.Stop();
    for (size_t j = 0; j < kLoops; ++j) EXPECT_FALSE(group.At(j).Post([] {}));
}

}  // namespace
}  // namespace brenvik::test
