// The send rate on a clock the test sets: never more than the limit in any second, whatever the
// pattern of asking, and room again as soon as the oldest send leaves the window.
#include "engine/send_rate.h"

#include <gtest/gtest.h>

#include <deque>

namespace brenvik {
namespace {

TEST(SendRate, UnlimitedAlwaysSends) {
    SendRate rate;
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rate.Take(0), 0);
}

TEST(SendRate, BurstThenWaitForTheOldestToLeave) {
    SendRate rate;
    rate.Configure(3);
    EXPECT_EQ(rate.Take(100), 0);
    EXPECT_EQ(rate.Take(400), 0);
    EXPECT_EQ(rate.Take(400), 0);
    EXPECT_EQ(rate.Take(400), 700);  // the send at 100 leaves the window at 1100
    EXPECT_EQ(rate.Take(1099), 1);
    EXPECT_EQ(rate.Take(1100), 0);
    EXPECT_EQ(rate.Take(1100), 300);
    EXPECT_EQ(rate.Take(5000), 0);  // long idle: the whole window is free again
    EXPECT_EQ(rate.Take(5000), 0);
    EXPECT_EQ(rate.Take(5000), 0);
    EXPECT_GT(rate.Take(5000), 0);
}

// A sender that asks as often as it likes, on a clock that moves in uneven steps: in every
// window of 1000 ms the sends never exceed the limit.
TEST(SendRate, NoSecondEverExceedsTheLimit) {
    for (uint32_t limit : {1u, 7u, 100u, 2500u}) {
        SendRate rate;
        rate.Configure(limit);
        std::deque<int64_t> sent;
        int64_t now = 12345;
        uint32_t seed = 1;
        size_t total = 0;
        for (int step = 0; step < 200000; ++step) {
            seed = seed * 1103515245u + 12345u;
            if (rate.Take(now) == 0) {
                sent.push_back(now);
                ++total;
                while (sent.front() <= now - 1000) sent.pop_front();
                ASSERT_LE(sent.size(), limit) << "limit " << limit << " at " << now;
            }
            now += (seed >> 16) % 4 == 0 ? (seed >> 20) % 7 : 0;
        }
        EXPECT_GT(total, limit);
    }
}

}  // namespace
}  // namespace brenvik
