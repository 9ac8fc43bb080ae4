// The send rate on a clock the test sets: sends evenly spaced, offers at the rate going at once
// whatever the sender's late wake-ups, a burst no larger than asked after a pause, and never
// more than the limit in any second, whatever the pattern of asking.
#include "engine/send_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace brenvik {
namespace {

TEST(SendRate, UnlimitedAlwaysSends) {
    SendRate rate;
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rate.Take(0), 0);
}

// A sender that always has something to send (a full window) and wakes when told, a little
// late: its sends are one interval apart, none in a bunch, at the full rate.
TEST(SendRate, AFullWindowGoesOutEvenlySpaced) {
    for (uint32_t limit : {3u, 100u, 300u, 1000u}) {
        SendRate rate;
        rate.Configure(limit);
        const int64_t intervalUs = 1'000'000 / limit;
        int64_t now = 7'000'123;
        std::vector<int64_t> sent;
        uint32_t seed = 7;
        while (sent.size() < 10 * limit) {
            const int64_t wait = rate.WaitUs(now);
            if (wait == 0) {
                rate.Count(1);
                sent.push_back(now);
                continue;
            }
            seed = seed * 1103515245u + 12345u;
            // The sender sleeps whole milliseconds and wakes up to 300 us late.
            now += (wait + 999) / 1000 * 1000 + (seed >> 16) % 300;
        }
        size_t close = 0;
        for (size_t i = 1; i < sent.size(); ++i) close += sent[i] - sent[i - 1] < intervalUs / 2 ? 1 : 0;
        // A late wake-up is made up now and then with a second send soon after; at 1000 per
        // second, with whole-millisecond sleeps, often.
        EXPECT_LE(close, limit >= 1000 ? sent.size() / 3 : sent.size() / 100) << "limit " << limit;
        const double seconds = static_cast<double>(sent.back() - sent.front()) / 1e6;
        EXPECT_GT((sent.size() - 1) / seconds, limit * 0.98) << "limit " << limit;
    }
}

// Offers at exactly the rate, each a little late by the application's own timer, to a sender
// that takes a moment to react and wakes late from its whole-millisecond waits; once, the
// application stalls for 50 ms and then offers all it owes at once. What it owes is made up at
// once, within the rate; but at exactly the rate no second may carry more than the rate, so in
// every later second the offers of the stall's place wait for the sends made up there to leave
// the second (for twice the stall: they were made up at twice the rate). All the others go at
// once. (Offers a few microseconds earlier than the grid must not wait out a
// millisecond; a grid that starts again after the stall, or a bound finer than the millisecond,
// keeps every later offer waiting.)
TEST(SendRate, OffersAtTheRateGoOutAtOnce) {
    for (uint32_t limit : {10u, 100u, 500u}) {
        SendRate rate;
        rate.Configure(limit);
        const int64_t intervalUs = 1'000'000 / limit;
        constexpr int64_t kStart = 5'000'000;
        uint32_t seed = 3;
        int64_t now = 0;
        int64_t worst = 0;
        uint32_t waited = 0, late = 0;
        for (uint32_t k = 0; k < 60 * limit; ++k) {
            seed = seed * 1103515245u + 12345u;
            const int64_t due = kStart + k * intervalUs;
            int64_t offered = due + (seed >> 16) % 400;
            const int64_t inSecond = (due - kStart) % 1'000'000;
            const int64_t second = (due - kStart) / 1'000'000;
            if (second == 1 && inSecond < 50'000) offered = due - inSecond + 50'000;
            now = std::max(now, offered + 30);  // the sender sees the offer
            for (int64_t wait; (wait = rate.WaitUs(now)) != 0;) now += (wait + 999) / 1000 * 1000 + 80;
            rate.Count(1);
            if (second < 3) continue;
            worst = std::max(worst, now - offered);
            waited += now - offered > 1'500 ? 1 : 0;
            ++late;
        }
        // The shadow is a tenth of each second; its waits move on only by the sender's late
        // wake-ups there, well under a millisecond a second.
        EXPECT_LT(worst, 75'000) << "limit " << limit;
        EXPECT_LE(waited, late * 15 / 100) << "limit " << limit;
    }
}

TEST(SendRate, AfterAPauseAtMostTheBurstGoesAtOnce) {
    struct Case {
        uint32_t limit, burst;
    };
    for (const Case c : {Case{100, 1}, Case{100, 4}, Case{1000, 1}, Case{1000, 10}, Case{5, 3}}) {
        SendRate rate;
        rate.Configure(c.limit, c.burst);
        int64_t now = 1'000'000;
        ASSERT_EQ(rate.Take(now), 0);
        now += 10'000'000;  // a long pause
        EXPECT_EQ(rate.Room(now), c.burst) << c.limit << "/" << c.burst;
        uint32_t atOnce = 0;
        while (rate.Take(now) == 0) ++atOnce;
        EXPECT_EQ(atOnce, c.burst) << c.limit << "/" << c.burst;
        // Then the sends missed in the pause's last 100 ms (if the burst did not take them) are
        // made up, at twice the rate: the next within an interval, never closer than half.
        const int64_t intervalUs = 1'000'000 / c.limit;
        const int64_t next = rate.WaitUs(now);
        EXPECT_GE(next, intervalUs / 2 - 1) << c.limit << "/" << c.burst;
        EXPECT_LE(next, intervalUs + 1) << c.limit << "/" << c.burst;
    }
}

// A sender that asks as often as it likes, on a clock that moves in uneven steps: in every
// 1000 consecutive milliseconds the sends never exceed the limit, whatever the burst.
TEST(SendRate, NoSecondEverExceedsTheLimit) {
    struct Case {
        uint32_t limit, burst;
    };
    for (const Case c : {Case{1, 1}, Case{7, 1}, Case{7, 7}, Case{100, 3}, Case{2500, 1}, Case{2500, 1000}}) {
        SendRate rate;
        rate.Configure(c.limit, c.burst);
        std::deque<int64_t> sent;
        int64_t now = 12'345'678;
        uint32_t seed = 1;
        size_t total = 0;
        for (int step = 0; step < 400000; ++step) {
            seed = seed * 1103515245u + 12345u;
            if (rate.Take(now) == 0) {
                sent.push_back(now);
                ++total;
                // Exact on the millisecond clock: 1000 consecutive milliseconds.
                while (sent.front() / 1000 <= now / 1000 - 1000) sent.pop_front();
                ASSERT_LE(sent.size(), c.limit) << c.limit << "/" << c.burst << " at " << now;
            }
            // Mostly standing still, sometimes up to 7 ms, now and then a pause of up to 3 s.
            const uint32_t roll = (seed >> 16) % 1000;
            now += roll == 0 ? (seed >> 8) % 3'000'000 : roll % 4 == 0 ? (seed >> 12) % 7'000 : 0;
        }
        EXPECT_GT(total, c.limit) << c.limit << "/" << c.burst;
    }
}

}  // namespace
}  // namespace brenvik
