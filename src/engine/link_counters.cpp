// Response times over the last minute.
#include "engine/link_counters.h"

#include <bit>

namespace brenvik {

void LinkCounters::CountRefusal(uint32_t result) {
    if (result < 256) {
        Add(refusedByResult[result]);
        return;
    }
    for (LargeRefusal& entry : refusedLarge) {
        const uint32_t taken = entry.result.load(std::memory_order_relaxed);
        if (taken == 0) entry.result.store(result, std::memory_order_release);
        if (taken == 0 || taken == result) {
            Add(entry.count);
            return;
        }
    }
    Add(refusedLargeOther);
}

void ResponseTimes::Record(int64_t nowMs, int64_t micros) {
    const int64_t second = nowMs / 1000;
    Second& s = seconds_[static_cast<size_t>(second % kSeconds)];
    // The first record of a new second clears what the slot held a minute ago. Only the
    // receiver thread records, so the reset cannot race another record.
    if (s.second.load(std::memory_order_relaxed) != second) {
        for (auto& bucket : s.buckets) bucket.store(0, std::memory_order_relaxed);
        s.maxMicros.store(0, std::memory_order_relaxed);
        s.second.store(second, std::memory_order_release);
    }
    if (micros < 0) micros = 0;
    int bucket = std::bit_width(static_cast<uint64_t>(micros));
    if (bucket >= kBuckets) bucket = kBuckets - 1;
    s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    if (micros > s.maxMicros.load(std::memory_order_relaxed)) s.maxMicros.store(micros, std::memory_order_relaxed);
}

void ResponseTimes::AddInto(int64_t nowMs, uint64_t (&buckets)[kBuckets], int64_t& maxMicros) const {
    const int64_t second = nowMs / 1000;
    for (const Second& s : seconds_) {
        const int64_t at = s.second.load(std::memory_order_acquire);
        if (at < 0 || second - at >= kSeconds) continue;
        for (int b = 0; b < kBuckets; ++b) buckets[b] += s.buckets[b].load(std::memory_order_relaxed);
        const int64_t m = s.maxMicros.load(std::memory_order_relaxed);
        if (m > maxMicros) maxMicros = m;
    }
}

ResponseTimes::Summary ResponseTimes::Summarize(int64_t nowMs) const {
    const ResponseTimes* self = this;
    return Summarize(&self, 1, nowMs);
}

ResponseTimes::Summary ResponseTimes::Summarize(const ResponseTimes* const* times, size_t count, int64_t nowMs) {
    uint64_t buckets[kBuckets] = {};
    int64_t maxMicros = 0;
    for (size_t i = 0; i < count; ++i) times[i]->AddInto(nowMs, buckets, maxMicros);
    Summary summary;
    for (uint64_t n : buckets) summary.count += n;
    if (summary.count == 0) return summary;
    const auto upperSeconds = [](int b) { return static_cast<double>(uint64_t{1} << b) / 1e6; };
    uint64_t seen = 0;
    bool medianFound = false;
    for (int b = 0; b < kBuckets; ++b) {
        seen += buckets[b];
        if (!medianFound && seen * 2 >= summary.count) {
            summary.medianSeconds = upperSeconds(b);
            medianFound = true;
        }
        if (seen * 100 >= summary.count * 99) {
            summary.p99Seconds = upperSeconds(b);
            break;
        }
    }
    summary.maxSeconds = static_cast<double>(maxMicros) / 1e6;
    // A bucket's bound can exceed the largest value seen: no quantile above the maximum.
    if (summary.medianSeconds > summary.maxSeconds) summary.medianSeconds = summary.maxSeconds;
    if (summary.p99Seconds > summary.maxSeconds) summary.p99Seconds = summary.maxSeconds;
    return summary;
}

}  // namespace brenvik
