// Rendering the metrics; label values are account names from the configuration, escaped anyway.
#include "http/metrics.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace brenvik::relay {

namespace {

// Keeps a histogram of answer times and writes it, with the per-account counts, as Prometheus
// text. Record sorts an answer time into a bucket and adds it to lifetime atomics and a per-minute
// ring; Render and QuantileBoundMs read the atomics, LastHourBoundMs the ring. RenderMetrics takes
// a snapshot of accounts and a depth map already read by its caller, builds one string from them
// and ends with the histogram's Render. Label puts a backslash before a backslash or quote and
// turns a line break into backslash-n, so that a value can't end its quotes or its line early.
std::string Label(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Six significant digits and no trailing zeros: 0.25 gives "0.25" and 5.0 gives "5", while
// 1234567.0 is rounded to "1.23457e+06".
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

// Bounds are inclusive: 2 ms stops at index 2 (bound 2), 7 ms at index 4 (bound 10). Anything over
// 5000 ms runs off the bounds to index 12, the extra last slot of buckets_.
void LatencyHistogram::Record(double ms) {
    size_t bucket = 0;
    while (bucket < kBoundsMs.size() && ms > kBoundsMs[bucket]) ++bucket;
    // Each slot holds just its own answers, not a running total, so one increment is enough here
    // and the readers do the summing. Relaxed order will do, as no other data is published through
    // these counters.
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    minutes_.Add(bucket, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
    count_.fetch_add(1, std::memory_order_relaxed);
    // Kept in whole microseconds so that the sum can be an integer atomic: 1.5 ms adds 1500, and a
    // fraction of a microsecond is dropped.
    sumMicros_.fetch_add(static_cast<uint64_t>(ms * 1000.0), std::memory_order_relaxed);
}

std::string LatencyHistogram::Render(const std::string& name) const {
    std::string out =
        "# HELP " + name + " Time from a request's arrival to its answer.\n# TYPE " + name + " histogram\n";
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= kBoundsMs.size(); ++i) {
        // The format wants each le bucket to include all the smaller ones: slots of 3, 4 and 1 are
        // written as 3, 7 and 8.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        // Bounds are stored in milliseconds but written in seconds, so 250 becomes le="0.25". The
        // slot past the last bound is +Inf, which takes in the whole count.
        std::string bound = i < kBoundsMs.size() ? Number(kBoundsMs[i] / 1000.0) : "+Inf";
        out += name + "_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += name + "_sum " + Number(static_cast<double>(sumMicros_.load()) / 1e6) + "\n";
    out += name + "_count " + std::to_string(count_.load()) + "\n";
    return out;
}

// Gives a bucket's bound, not an exact time. With 100 answers, 90 of them up to 1 ms, 8 more up to
// 2 and 2 more up to 5, a share of 0.99 needs 99: the running total goes 90, 98, 100, so the
// result is 5.
double LatencyHistogram::QuantileBoundMs(double share) const {
    uint64_t total = count_.load();
    if (total == 0) return 0;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBoundsMs.size(); ++i) {
        cumulative += buckets_[i].load();
        if (static_cast<double>(cumulative) >= share * static_cast<double>(total)) return kBoundsMs[i];
    }
    // The bounded buckets did not reach the share, so it falls among answers slower than 5000 ms,
    // which have no upper bound.
    return std::numeric_limits<double>::infinity();
}

double LatencyHistogram::LastHourBoundMs(double share, int64_t nowMs, uint64_t* answers) const {
    // Adds the ring's minutes up bucket by bucket first, because a quantile of the hour can't be
    // had from the quantiles of its minutes.
    std::array<uint64_t, kBoundsMs.size() + 1> buckets{};
    uint64_t total = 0;
    for (const auto& minute : minutes_.LastHour(nowMs))
        for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += minute.counts[i], total += minute.counts[i];
    // Written before the return for an empty hour, so the caller gets a 0 count rather than its
    // old value.
    if (answers) *answers = total;
    if (total == 0) return 0;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBoundsMs.size(); ++i) {
        cumulative += buckets[i];
        if (static_cast<double>(cumulative) >= share * static_cast<double>(total)) return kBoundsMs[i];
    }
    return std::numeric_limits<double>::infinity();
}

std::string RenderMetrics(const std::vector<LinkStatus::AccountSnapshot>& accounts,
                          const std::map<std::string, std::map<State, int64_t>>& depth,
                          const LatencyHistogram& api, bool storeHealthy) {
    std::string out;
    // HELP and TYPE come once per metric, ahead of its samples, and are written even with no
    // accounts. The field parameter is auto because each lambda passed in has its own type.
    auto counter = [&](const char* name, const char* help, auto field) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
        for (const auto& account : accounts)
            out += std::string(name) + "{account=\"" + Label(account.account) + "\"} " +
                   std::to_string(field(account)) + "\n";
    };
    counter("brenvik_relay_submitted_total", "Submissions handed to the library.",
            [](const auto& a) { return a.submitted; });
    counter("brenvik_relay_accepted_total", "Submissions the gateway accepted.",
            [](const auto& a) { return a.accepted; });
    counter("brenvik_relay_refused_total", "Submissions refused.", [](const auto& a) { return a.refused; });
    counter("brenvik_relay_requeued_total", "Submissions given up unsent and queued again.",
            [](const auto& a) { return a.requeued; });
    counter("brenvik_relay_unknown_total", "Submissions left without an answer.",
            [](const auto& a) { return a.unknown; });
    counter("brenvik_relay_reports_total", "Status reports received.",
            [](const auto& a) { return a.reports; });
    counter("brenvik_relay_mo_total", "Messages from handsets received.", [](const auto& a) { return a.mo; });
    counter("brenvik_relay_webhook_delivered_total", "Events the webhook's receiver took.",
            [](const auto& a) { return a.webhookDelivered; });
    counter("brenvik_relay_webhook_set_aside_total",
            "Events the webhook's receiver kept refusing (4xx), passed over after webhook_tries.",
            [](const auto& a) { return a.webhookSetAside; });

    // The link label is the index from 0, unlike the status call's JSON, which numbers the same
    // links from 1.
    out +=
        "# HELP brenvik_relay_link_up Whether the link is logged in.\n# TYPE brenvik_relay_link_up gauge\n";
    for (const auto& account : accounts)
        for (size_t i = 0; i < account.links.size(); ++i)
            out += "brenvik_relay_link_up{account=\"" + Label(account.account) + "\",link=\"" +
                   std::to_string(i) + "\"} " + (account.links[i].up ? "1" : "0") + "\n";

    out +=
        "# HELP brenvik_relay_messages Recipients in the store by state.\n# TYPE brenvik_relay_messages "
        "gauge\n";
    for (const auto& account : accounts) {
        // The accounts given decide what is listed: one that is missing from depth still gets its
        // lines, and a name found only in depth gets none.
        auto found = depth.find(account.account);
        for (State state : kAllStates) {
            // A state with no recipients is written as 0, so its series stays present instead of
            // coming and going as the queue empties and fills.
            int64_t count = 0;
            if (found != depth.end()) {
                auto one = found->second.find(state);
                if (one != found->second.end()) count = one->second;
            }
            out += "brenvik_relay_messages{account=\"" + Label(account.account) + "\",state=\"" +
                   std::string(StateName(state)) + "\"} " + std::to_string(count) + "\n";
        }
    }
    out +=
        "# HELP brenvik_relay_store_healthy Whether the last store write succeeded.\n"
        "# TYPE brenvik_relay_store_healthy gauge\nbrenvik_relay_store_healthy " +
        std::string(storeHealthy ? "1" : "0") + "\n";
    out += api.Render("brenvik_relay_http_request_duration_seconds");
    return out;
}

}  // namespace brenvik::relay
