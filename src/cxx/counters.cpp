// The counters of a Client or LinkGroup, and their Prometheus text exposition.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "brenvik/client.hpp"
#include "cxx/client_impl.h"
#include "platform/clock.h"

namespace brenvik {

namespace {

uint64_t Read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Adds b's counts into a (response times are summed by the caller from the histograms).
void Accumulate(Counters& a, const Counters& b) {
    a.submitted += b.submitted;
    a.accepted += b.accepted;
    a.refused += b.refused;
    a.flowControlled += b.flowControlled;
    a.resent += b.resent;
    a.timedOut += b.timedOut;
    a.unsent += b.unsent;
    a.reports += b.reports;
    a.mo += b.mo;
    a.logins += b.logins;
    a.loginsRefused += b.loginsRefused;
    a.reconnects += b.reconnects;
    a.linkTestsSent += b.linkTestsSent;
    a.linkTestsAnswered += b.linkTestsAnswered;
    a.linksUp += b.linksUp;
    for (const auto& [result, n] : b.refusedByResult) {
        auto at = std::find_if(a.refusedByResult.begin(), a.refusedByResult.end(),
                               [&](const auto& e) { return e.first == result; });
        if (at == a.refusedByResult.end()) {
            a.refusedByResult.emplace_back(result, n);
        } else {
            at->second += n;
        }
    }
    for (const auto& [stat, n] : b.reportsByStat) {
        auto at = std::find_if(a.reportsByStat.begin(), a.reportsByStat.end(),
                               [&](const auto& e) { return e.first == stat; });
        if (at == a.reportsByStat.end()) {
            a.reportsByStat.emplace_back(stat, n);
        } else {
            at->second += n;
        }
    }
    std::sort(a.refusedByResult.begin(), a.refusedByResult.end());
    std::sort(a.reportsByStat.begin(), a.reportsByStat.end());
}

void SetResponseTimes(Counters& c, const ResponseTimes::Summary& s) {
    c.responses = s.count;
    c.responseMedianSeconds = s.medianSeconds;
    c.responseP99Seconds = s.p99Seconds;
    c.responseMaxSeconds = s.maxSeconds;
}

// A label value with the exposition format's escapes.
std::string Escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

struct Family {
    const char* name;
    const char* type;
    const char* help;
};

void Header(std::string& out, const Family& family) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    out += family.help;
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += family.type;
    out += '\n';
}

void Sample(std::string& out, const char* name, const std::string& labels, const std::string& extra, double value) {
    out += name;
    out += '{';
    out += labels;
    if (!extra.empty()) {
        out += ',';
        out += extra;
    }
    out += "} ";
    char number[32];
    // Counts exactly, times to a microsecond's precision and no further.
    if (value == static_cast<double>(static_cast<uint64_t>(value))) {
        std::snprintf(number, sizeof number, "%.0f", value);
    } else {
        std::snprintf(number, sizeof number, "%.6g", value);
    }
    out += number;
    out += '\n';
}

}  // namespace

void Client::Impl::CountReport(std::string_view stat) {
    char key[8] = {};
    std::memcpy(key, stat.data(), std::min(stat.size(), sizeof key - 1));
    std::lock_guard<std::mutex> hold(statMutex);
    for (size_t i = 0; i < kStats; ++i) {
        if (stats[i].count != 0 && std::strcmp(stats[i].stat, key) == 0) {
            ++stats[i].count;
            return;
        }
        if (stats[i].count == 0) {
            std::memcpy(stats[i].stat, key, sizeof key);
            stats[i].count = 1;
            return;
        }
    }
    std::memcpy(stats[kStats].stat, "other", 6);
    ++stats[kStats].count;
}

Counters Client::GetCounters() const {
    const LinkCounters& c = impl_->driver->Counters();
    Counters out;
    out.submitted = Read(c.submitted);
    out.accepted = Read(c.accepted);
    // Filed by the Result as the gateway sent it, unsigned: a byte on 2.0, four bytes on 3.0.
    for (uint32_t result = 1; result < 256; ++result) {
        const uint64_t n = Read(c.refusedByResult[result]);
        if (n == 0) continue;
        out.refused += n;
        out.refusedByResult.emplace_back(result, n);
    }
    for (const LinkCounters::LargeRefusal& entry : c.refusedLarge) {
        const uint32_t result = entry.result.load(std::memory_order_acquire);
        const uint64_t n = Read(entry.count);
        if (result == 0 || n == 0) continue;
        out.refused += n;
        out.refusedByResult.emplace_back(result, n);
    }
    out.refused += Read(c.refusedLargeOther);
    std::sort(out.refusedByResult.begin(), out.refusedByResult.end());
    out.flowControlled = Read(c.flowControlled);
    out.resent = Read(c.resent);
    out.timedOut = Read(c.timedOut);
    out.unsent = Read(c.unsent);
    out.reports = Read(c.reports);
    out.mo = Read(c.mo);
    out.logins = Read(c.logins);
    out.loginsRefused = Read(c.loginsRefused);
    out.reconnects = Read(c.reconnects);
    out.linkTestsSent = Read(c.linkTestsSent);
    out.linkTestsAnswered = Read(c.linkTestsAnswered);
    SetResponseTimes(out, c.responseTimes.Summarize(platform::MonotonicMs()));
    out.linksUp = LinkUp() ? 1 : 0;
    {
        std::lock_guard<std::mutex> hold(impl_->statMutex);
        for (const Impl::StatCount& s : impl_->stats)
            if (s.count != 0) out.reportsByStat.emplace_back(s.stat, s.count);
    }
    std::sort(out.reportsByStat.begin(), out.reportsByStat.end());
    return out;
}

Counters LinkGroup::GetCounters() const {
    Counters total;
    std::vector<const ResponseTimes*> times;
    for (int i = 0; i < Links(); ++i) {
        const Client& link = const_cast<LinkGroup*>(this)->Link(i);
        Accumulate(total, link.GetCounters());
        times.push_back(&link.impl_->driver->Counters().responseTimes);
    }
    SetResponseTimes(total, ResponseTimes::Summarize(times.data(), times.size(), platform::MonotonicMs()));
    return total;
}

namespace {

std::string Exposition(const std::vector<std::pair<std::string, Counters>>& links) {
    struct Plain {
        Family family;
        uint64_t Counters::*field;
    };
    static const Plain kPlain[] = {
        {{"brenvik_submitted_total", "counter", "Submissions stored in the window."}, &Counters::submitted},
        {{"brenvik_accepted_total", "counter", "Submissions the gateway answered with Result 0."}, &Counters::accepted},
        {{"brenvik_flow_controlled_total", "counter", "Answers with Result 8 (flow control)."}, &Counters::flowControlled},
        {{"brenvik_resent_total", "counter", "Submissions sent again after a failed write or Result 8."}, &Counters::resent},
        {{"brenvik_timed_out_total", "counter", "Submissions given up for want of an answer (5003)."}, &Counters::timedOut},
        {{"brenvik_unsent_total", "counter", "Submissions given up unsent (5002)."}, &Counters::unsent},
        {{"brenvik_mo_total", "counter", "Messages from handsets."}, &Counters::mo},
        {{"brenvik_logins_total", "counter", "Logins the gateway accepted."}, &Counters::logins},
        {{"brenvik_login_refusals_total", "counter", "Logins the gateway refused."}, &Counters::loginsRefused},
        {{"brenvik_reconnects_total", "counter", "Attempts to rebuild the link."}, &Counters::reconnects},
        {{"brenvik_link_tests_sent_total", "counter", "CMPP_ACTIVE_TEST sent on an idle link."}, &Counters::linkTestsSent},
        {{"brenvik_link_tests_answered_total", "counter", "CMPP_ACTIVE_TEST_RESP received."}, &Counters::linkTestsAnswered},
    };
    std::string out;
    for (const Plain& plain : kPlain) {
        Header(out, plain.family);
        for (const auto& [labels, c] : links)
            Sample(out, plain.family.name, labels, {}, static_cast<double>(c.*plain.field));
    }
    Header(out, {"brenvik_refused_total", "counter", "Submissions the gateway answered with another Result."});
    for (const auto& [labels, c] : links)
        for (const auto& [result, n] : c.refusedByResult)
            Sample(out, "brenvik_refused_total", labels, "result=\"" + std::to_string(result) + "\"",
                   static_cast<double>(n));
    Header(out, {"brenvik_reports_total", "counter", "Status reports by their Stat."});
    for (const auto& [labels, c] : links)
        for (const auto& [stat, n] : c.reportsByStat)
            Sample(out, "brenvik_reports_total", labels, "stat=\"" + Escaped(stat) + "\"", static_cast<double>(n));
    Header(out, {"brenvik_link_up", "gauge", "1 while the link is logged in."});
    for (const auto& [labels, c] : links) Sample(out, "brenvik_link_up", labels, {}, c.linksUp);
    Header(out, {"brenvik_response_seconds", "summary",
                 "From a submission's write to its answer, over the last minute (bucket upper bounds)."});
    for (const auto& [labels, c] : links) {
        Sample(out, "brenvik_response_seconds", labels, "quantile=\"0.5\"", c.responseMedianSeconds);
        Sample(out, "brenvik_response_seconds", labels, "quantile=\"0.99\"", c.responseP99Seconds);
        Sample(out, "brenvik_response_seconds_count", labels, {}, static_cast<double>(c.responses));
    }
    Header(out, {"brenvik_response_seconds_max", "gauge", "The longest answer time over the last minute."});
    for (const auto& [labels, c] : links) Sample(out, "brenvik_response_seconds_max", labels, {}, c.responseMaxSeconds);
    return out;
}

std::string LinkLabels(int link, std::string_view labels) {
    std::string out = "link=\"" + std::to_string(link) + "\"";
    if (!labels.empty()) {
        out += ',';
        out += labels;
    }
    return out;
}

}  // namespace

std::string Client::Metrics(std::string_view labels) const {
    return Exposition({{LinkLabels(impl_->linkIndex, labels), GetCounters()}});
}

std::string LinkGroup::Metrics(std::string_view labels) const { return brenvik::Metrics({{this, std::string(labels)}}); }

std::string Metrics(const std::vector<std::pair<const LinkGroup*, std::string>>& groups) {
    std::vector<std::pair<std::string, Counters>> links;
    for (const auto& [group, labels] : groups) {
        auto* each = const_cast<LinkGroup*>(group);
        for (int i = 0; i < each->Links(); ++i) links.emplace_back(LinkLabels(i, labels), each->Link(i).GetCounters());
    }
    return Exposition(links);
}

}  // namespace brenvik
