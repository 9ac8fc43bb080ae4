// What one link has done, counted as it happens and readable at any time without stopping
// traffic: relaxed atomics, each written by the part that sees the event.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brenvik {

// Response times (sending a CMPP_SUBMIT to its answer) over the last minute: per second of the
// monotonic clock, a histogram in powers of two of microseconds and the largest value.
class ResponseTimes {
public:
    static constexpr int kSeconds = 60;
    static constexpr int kBuckets = 32;  // bucket b holds times below 2^b microseconds

    void Record(int64_t nowMs, int64_t micros);
    struct Summary {
        uint64_t count = 0;
        double medianSeconds = 0;  // upper bounds of the buckets the quantiles fall in
        double p99Seconds = 0;
        double maxSeconds = 0;
    };
    Summary Summarize(int64_t nowMs) const;
    // Over the answers of several links together.
    static Summary Summarize(const ResponseTimes* const* times, size_t count, int64_t nowMs);

private:
    void AddInto(int64_t nowMs, uint64_t (&buckets)[kBuckets], int64_t& maxMicros) const;
    struct Second {
        std::atomic<int64_t> second{-1};
        std::atomic<uint32_t> buckets[kBuckets] = {};
        std::atomic<int64_t> maxMicros{0};
    };
    std::array<Second, kSeconds> seconds_;
};

struct LinkCounters {
    // Refusals with a Result above 255 (only 3.0's four bytes can carry one), by Result.
    struct LargeRefusal {
        std::atomic<uint32_t> result{0};  // 0: not taken yet
        std::atomic<uint64_t> count{0};
    };
    static constexpr size_t kLargeResults = 16;

    std::atomic<uint64_t> submitted{0};       // stored in the window
    std::atomic<uint64_t> accepted{0};        // answered with Result 0
    std::atomic<uint64_t> refusedByResult[256] = {};  // answered with another Result of 1 to 255
    // The first kLargeResults distinct Results above 255, and the refusals with any further one.
    LargeRefusal refusedLarge[kLargeResults];
    std::atomic<uint64_t> refusedLargeOther{0};
    std::atomic<uint64_t> flowControlled{0};  // answers with Result 8, retried or not
    std::atomic<uint64_t> resent{0};          // sent again: after a failed write, or Result 8
    std::atomic<uint64_t> timedOut{0};        // 5003
    std::atomic<uint64_t> unsent{0};          // 5002
    std::atomic<uint64_t> reports{0};
    std::atomic<uint64_t> mo{0};
    std::atomic<uint64_t> logins{0};          // accepted
    std::atomic<uint64_t> loginsRefused{0};
    std::atomic<uint64_t> reconnects{0};      // attempts to rebuild the link
    std::atomic<uint64_t> linkTestsSent{0};
    std::atomic<uint64_t> linkTestsAnswered{0};
    ResponseTimes responseTimes;

    static void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
    // A refusal filed by its whole Result, not 0. One writer at a time (the receiver, under
    // windowLock); readers see a Result's entry before its count.
    void CountRefusal(uint32_t result);
};

}  // namespace brenvik
