// /metrics in the Prometheus text format: the relay's counts per account, link states, queue
// depth by state (read from the store), and a histogram of API answer times.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "sending/link_status.h"
#include "message_state.h"
#include "sending/minute_ring.h"

namespace brenvik::relay {

class LatencyHistogram {
public:
    static constexpr std::array<double, 12> kBoundsMs = {0.5, 1, 2, 5, 10, 20, 50, 100, 250, 500, 1000, 5000};
    void Record(double ms);
    // Prometheus histogram lines under this metric name.
    std::string Render(const std::string& name) const;
    // The smallest bucket bound under which this share of the answers fell (+Inf: the last).
    double QuantileBoundMs(double share) const;
    // The same over the answers of the last hour; 0 with none. answers: how many there were.
    double LastHourBoundMs(double share, int64_t nowMs, uint64_t* answers = nullptr) const;

private:
    MinuteRing<kBoundsMs.size() + 1> minutes_;
    std::array<std::atomic<uint64_t>, kBoundsMs.size() + 1> buckets_{};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sumMicros_{0};
};

std::string RenderMetrics(const std::vector<LinkStatus::AccountSnapshot>& accounts,
                          const std::map<std::string, std::map<State, int64_t>>& depth,
                          const LatencyHistogram& api, bool storeHealthy);

}  // namespace brenvik::relay
