// The event ring on its own: order across wrap-around, the full and empty transitions of its two
// events, back-pressure released by a take or by the stop flag, Release, and many producers.
#include "engine/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace brenvik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kNoWait = 0;
// Long enough that an event left in the wrong state (a wait that returns at once) is obvious.
constexpr int kShortWaitMs = 200;
// How long a test waits for something it expects before calling it a hang.
constexpr auto kDeadline = std::chrono::seconds(20);
// What Pop gives when no record was taken.
constexpr int32_t kEmpty = -2;

// Every byte depends on seq, so a partial or misplaced copy does not pass for the right record.
EventRecord MakeRecord(int32_t seq) {
    EventRecord record;
    std::memset(&record, 0, sizeof(record));
    record.EventType = seq;
    for (size_t i = 0; i < sizeof(record.Payload.Bytes); ++i) {
        record.Payload.Bytes[i] = static_cast<uint8_t>(seq * 31 + static_cast<int32_t>(i));
    }
    std::memcpy(record.Payload.Bytes, &seq, sizeof(seq));
    return record;
}

// The sequence number of a record made by MakeRecord, or -1 when any byte differs.
int32_t SeqOf(const EventRecord& record) {
    int32_t seq = record.EventType;
    EventRecord expected = MakeRecord(seq);
    return std::memcmp(&expected, &record, sizeof(record)) == 0 ? seq : -1;
}

template <typename F>
milliseconds Elapsed(F&& body) {
    Clock::time_point start = Clock::now();
    body();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class EventQueueTest : public ::testing::Test {
protected:
    ~EventQueueTest() override {
        // A failed check may leave a producer blocked on a full queue; stopping releases it.
        stop.store(true);
        queue.WakeProducers();
        for (std::thread& thread : threads) thread.join();
    }

    template <typename F>
    std::future<bool> Start(F body) {
        std::packaged_task<bool()> task(std::move(body));
        std::future<bool> result = task.get_future();
        threads.emplace_back(std::move(task));
        return result;
    }

    int32_t Pop(int waitMs = kNoWait) {
        EventRecord record;
        std::memset(&record, 0xEE, sizeof(record));
        return queue.TryPopEvent(&record, waitMs) ? SeqOf(record) : kEmpty;
    }

    std::atomic<bool> stop{false};
    EventQueue queue{stop};
    std::vector<std::thread> threads;
};

TEST_F(EventQueueTest, KeepsOrderAndBoundsThroughWrapAround) {
    for (int32_t capacity : {2, 7}) {
        SCOPED_TRACE(capacity);
        EventQueue ring(stop);
        ASSERT_TRUE(ring.Allocate(capacity));
        // A model run: random stores and takes visit every fill level at every index position.
        std::deque<int32_t> model;
        std::minstd_rand random(12345);
        int32_t next = 0;
        for (int step = 0; step < 60 * capacity; ++step) {
            if (random() % 2 == 0) {
                bool stored = ring.TryPushEvent(MakeRecord(next), kNoWait);
                ASSERT_EQ(stored, static_cast<int32_t>(model.size()) < capacity) << "step " << step;
                if (stored) model.push_back(next++);
            } else {
                EventRecord record;
                bool taken = ring.TryPopEvent(&record, kNoWait);
                ASSERT_EQ(taken, !model.empty()) << "step " << step;
                if (taken) {
                    ASSERT_EQ(SeqOf(record), model.front()) << "step " << step;
                    model.pop_front();
                }
            }
        }
        EXPECT_GT(next, 3 * capacity);  // the run did wrap, several times
    }
}

TEST_F(EventQueueTest, EventsChangeOnEmptyAndFullTransitions) {
    ASSERT_TRUE(queue.Allocate(2));
    EXPECT_EQ(Pop(), kEmpty);

    // Empty to non-empty signals notEmpty: the take succeeds without waiting.
    ASSERT_TRUE(queue.TryPushEvent(MakeRecord(1), kNoWait));
    EXPECT_EQ(Pop(), 1);

    // The last take reset notEmpty: a take now waits out its time instead of failing at once.
    milliseconds waited = Elapsed([&] { EXPECT_EQ(Pop(kShortWaitMs), kEmpty); });
    EXPECT_GE(waited.count(), kShortWaitMs / 2);

    // The store that fills the queue resets notFull: a further store waits out its time.
    ASSERT_TRUE(queue.TryPushEvent(MakeRecord(2), kNoWait));
    ASSERT_TRUE(queue.TryPushEvent(MakeRecord(3), kNoWait));
    EXPECT_FALSE(queue.TryPushEvent(MakeRecord(99), kNoWait));
    waited = Elapsed([&] { EXPECT_FALSE(queue.TryPushEvent(MakeRecord(99), kShortWaitMs)); });
    EXPECT_GE(waited.count(), kShortWaitMs / 2);

    // A take from the full queue signals notFull: a store succeeds without waiting.
    EXPECT_EQ(Pop(), 2);
    ASSERT_TRUE(queue.TryPushEvent(MakeRecord(4), kNoWait));
    EXPECT_EQ(Pop(), 3);
    EXPECT_EQ(Pop(), 4);
    EXPECT_EQ(Pop(), kEmpty);
}

TEST_F(EventQueueTest, TakeFromEmptyQueueFailsAfterItsWait) {
    ASSERT_TRUE(queue.Allocate(4));
    milliseconds waited = Elapsed([&] { EXPECT_EQ(Pop(kShortWaitMs), kEmpty); });
    EXPECT_GE(waited.count(), kShortWaitMs * 9 / 10);
    EXPECT_LT(waited, kDeadline);
}

TEST_F(EventQueueTest, BlockedStoreCompletesWhenARecordIsTaken) {
    ASSERT_TRUE(queue.Allocate(2));
    ASSERT_TRUE(queue.PushEvent(MakeRecord(1), 50));
    ASSERT_TRUE(queue.PushEvent(MakeRecord(2), 50));
    std::future<bool> third = Start([this] { return queue.PushEvent(MakeRecord(3), 50); });

    // Full: the third record waits through several tries rather than overwriting or failing.
    EXPECT_EQ(third.wait_for(milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(Pop(), 1);
    ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(third.get());
    EXPECT_EQ(Pop(), 2);
    EXPECT_EQ(Pop(), 3);
    EXPECT_EQ(Pop(), kEmpty);
}

TEST_F(EventQueueTest, BlockedStoreDropsTheRecordWhenStopped) {
    ASSERT_TRUE(queue.Allocate(2));
    ASSERT_TRUE(queue.PushEvent(MakeRecord(1), 50));
    ASSERT_TRUE(queue.PushEvent(MakeRecord(2), 50));
    std::future<bool> third = Start([this] { return queue.PushEvent(MakeRecord(3), 50); });

    EXPECT_EQ(third.wait_for(milliseconds(300)), std::future_status::timeout);
    // Only the flag, no wake-up: the producer must notice it between its tries.
    stop.store(true);
    ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(third.get());
    EXPECT_EQ(Pop(), 1);
    EXPECT_EQ(Pop(), 2);
    EXPECT_EQ(Pop(), kEmpty);
}

TEST_F(EventQueueTest, StoreAfterStopIsDroppedDespiteRoom) {
    ASSERT_TRUE(queue.Allocate(4));
    stop.store(true);
    EXPECT_FALSE(queue.PushEvent(MakeRecord(1), 50));
    EXPECT_EQ(Pop(), kEmpty);
}

TEST_F(EventQueueTest, ReleaseDiscardsQueuedRecords) {
    // States to release from, on a queue of 3: full (notFull reset) after a wrap, and part full
    // with the read and write positions apart, so stale positions would misplace new records.
    struct Case {
        const char* name;
        int32_t storesBefore;
        int32_t takesBefore;
        int32_t storesAfter;
    };
    const Case cases[] = {
        {"full after a wrap", 3, 1, 1},
        {"part full, positions apart", 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(queue.Allocate(3));
        int32_t seq = 1;
        for (int32_t i = 0; i < c.storesBefore; ++i) {
            ASSERT_TRUE(queue.TryPushEvent(MakeRecord(seq++), kNoWait));
        }
        for (int32_t i = 0; i < c.takesBefore; ++i) ASSERT_NE(Pop(), kEmpty);
        for (int32_t i = 0; i < c.storesAfter; ++i) {
            ASSERT_TRUE(queue.TryPushEvent(MakeRecord(seq++), kNoWait));
        }
        queue.Release();

        EXPECT_EQ(Pop(), kEmpty);
        ASSERT_TRUE(queue.Allocate(3));
        EXPECT_EQ(Pop(), kEmpty);
        for (int32_t fresh = 10; fresh < 13; ++fresh) {
            ASSERT_TRUE(queue.TryPushEvent(MakeRecord(fresh), kNoWait));
        }
        EXPECT_FALSE(queue.TryPushEvent(MakeRecord(13), kNoWait));
        for (int32_t fresh = 10; fresh < 13; ++fresh) EXPECT_EQ(Pop(), fresh);
        EXPECT_EQ(Pop(), kEmpty);
        queue.Release();
    }
}

TEST_F(EventQueueTest, QueueWithoutStorageRefusesEverything) {
    struct Case {
        const char* name;
        int32_t capacity;
        bool allocateThenRelease;
    };
    const Case cases[] = {
        {"never allocated", 0, false},
        {"capacity 0 refused", 0, true},
        {"negative capacity refused", -3, true},
        {"released", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue bare(stop);
        if (c.allocateThenRelease) {
            EXPECT_EQ(bare.Allocate(c.capacity), c.capacity >= 1);
            bare.Release();
        }
        EventRecord record = MakeRecord(1);
        EXPECT_FALSE(bare.TryPushEvent(record, kNoWait));
        EXPECT_FALSE(bare.TryPopEvent(&record, kNoWait));
        // With nowhere to store, PushEvent gives up instead of retrying until the client stops.
        std::future<bool> push =
            std::async(std::launch::async, [&bare, &record] { return bare.PushEvent(record, 20); });
        if (push.wait_for(kDeadline) != std::future_status::ready) {
            stop.store(true);
            ADD_FAILURE() << "PushEvent kept retrying";
        }
        EXPECT_FALSE(push.get());
    }
}

TEST_F(EventQueueTest, SecondAllocateWithoutReleaseIsRefused) {
    ASSERT_TRUE(queue.Allocate(2));
    ASSERT_TRUE(queue.TryPushEvent(MakeRecord(1), kNoWait));
    EXPECT_FALSE(queue.Allocate(5));
    EXPECT_EQ(Pop(), 1);
}

TEST_F(EventQueueTest, ManyProducersOneConsumerDeliverEachRecordOnce) {
    constexpr int32_t kProducers = 4;
    constexpr int32_t kPerProducer = 2000;
    // Small, so that producers keep meeting a full queue and racing for the freed entry.
    ASSERT_TRUE(queue.Allocate(4));
    std::vector<std::future<bool>> producers;
    for (int32_t p = 0; p < kProducers; ++p) {
        producers.push_back(Start([this, p] {
            for (int32_t i = 0; i < kPerProducer; ++i) {
                if (!queue.PushEvent(MakeRecord(p * kPerProducer + i), 20)) return false;
            }
            return true;
        }));
    }

    std::vector<int> seen(kProducers * kPerProducer, 0);
    std::vector<int32_t> lastOf(kProducers, -1);
    int32_t received = 0;
    int32_t corrupt = 0;
    int32_t reordered = 0;
    Clock::time_point giveUp = Clock::now() + kDeadline;
    while (received < kProducers * kPerProducer && Clock::now() < giveUp) {
        EventRecord record;
        if (!queue.TryPopEvent(&record, 50)) continue;
        int32_t seq = SeqOf(record);
        if (seq < 0 || seq >= kProducers * kPerProducer) {
            ++corrupt;
            continue;
        }
        ++seen[seq];
        ++received;
        // One producer's records keep their order, whatever the others do.
        int32_t producer = seq / kPerProducer;
        if (seq <= lastOf[producer]) ++reordered;
        lastOf[producer] = seq;
    }
    ASSERT_EQ(received, kProducers * kPerProducer);
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(reordered, 0);
    for (int32_t seq = 0; seq < kProducers * kPerProducer; ++seq) {
        ASSERT_EQ(seen[seq], 1) << "record " << seq;
    }
    for (std::future<bool>& producer : producers) EXPECT_TRUE(producer.get());
    EXPECT_EQ(Pop(), kEmpty);
}

}  // namespace
}  // namespace brenvik
