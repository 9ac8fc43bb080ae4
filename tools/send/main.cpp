// brenvik-send: tries a gateway by hand through libbrenvik's C++ interface. Logs in one or more
// links, sends the text to every destination (count times: a burst through the windows), prints
// each text's one outcome and a summary with the rate, and waits for the status reports when
// asked to.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "brenvik/client.hpp"
#include "message_text.h"
#include "outcome_printer.h"
#include "progress_line.h"
#include "send_options.h"

using namespace brenvik;
using namespace brenvik::send;

namespace {

constexpr std::chrono::seconds kResponseTimeout{10};
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// Reports whose submission's outcome has not come yet (parts of a text report before the whole
// text has its outcome); beyond this many, unknown reports are dropped.
constexpr size_t kMaxEarlyReports = 100000;
using Clock = std::chrono::steady_clock;

enum Exit { kAllGood = 0, kNotAllGood = 1, kBadArgument = 2, kLoginRefused = 3, kNoLogin = 4, kTimedOut = 5 };

// What the callbacks record, on the links' threads; guarded by mutex.
class Burst {
public:
    Burst(const SendOptions& options, OutcomePrinter& printer) : options_(options), printer_(printer) {
        counts_.total = options.Texts();
    }

    const std::string& To(long index) const {
        return options_.destinations[static_cast<size_t>(index) % options_.destinations.size()];
    }

    void OnResult(const SubmitResultView& result) {
        const long index = static_cast<long>(result.userRef);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            Tally(result.error);
            for (size_t part = 0; part < result.parts.size(); ++part) {
                const PartOutcome& outcome = result.parts[part];
                if (outcome.error != 0 || !options_.report) continue;
                ++counts_.reportsExpected;
                PartRef ref{index, part + 1, result.parts.size()};
                auto early = earlyReports_.find(std::string(outcome.MsgIdText()));
                if (early == earlyReports_.end()) {
                    awaited_.emplace(std::string(outcome.MsgIdText()), ref);
                } else {
                    pendingPrints_.push_back({ref, early->second, early->first});
                    earlyReports_.erase(early);
                }
            }
            lastOutcome_ = Clock::now();
        }
        printer_.Result(index + 1, To(index), result.error, result.parts);
        FlushEarlyReports();
        changed_.notify_all();
    }

    void OnReport(const ReportView& report) {
        const std::string msgId(report.msgId);
        const std::string stat(report.stat);
        std::optional<PartRef> ref;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto found = awaited_.find(msgId);
            if (found == awaited_.end()) {
                // Its text's outcome is still to come, or it is on something this run did not send.
                if (earlyReports_.size() < kMaxEarlyReports) earlyReports_.emplace(msgId, stat);
                return;
            }
            ref = found->second;
            awaited_.erase(found);
            CountReport(stat);
        }
        printer_.Report(ref->index + 1, To(ref->index), ref->part, ref->parts, stat, msgId);
        changed_.notify_all();
    }

    // A text the library would not take: it counts as not sent.
    void NotStored(long index, SubmitError error) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            Tally(5002);
        }
        printer_.NotStored(index + 1, To(index), error);
    }

    void Sent(long count) {
        std::lock_guard<std::mutex> hold(mutex_);
        counts_.sent = count;
    }

    ProgressCounts Counts() {
        std::lock_guard<std::mutex> hold(mutex_);
        return counts_;
    }
    OutcomePrinter::Summary Summary() {
        std::lock_guard<std::mutex> hold(mutex_);
        return summary_;
    }
    Clock::time_point LastOutcome() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lastOutcome_;
    }

    // Waits until done holds or until, whichever is first; true when done holds.
    template <typename Done>
    bool WaitUntil(Clock::time_point until, Done done) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_until(hold, until, [&] { return done(counts_); });
    }

private:
    struct PartRef {
        long index;
        size_t part, parts;
    };
    struct EarlyMatch {
        PartRef ref;
        std::string stat, msgId;
    };

    void Tally(int32_t error) {
        if (error == 0) {
            ++summary_.accepted;
            ++counts_.accepted;
            return;
        }
        ++counts_.refused;
        if (error == 5003)
            ++summary_.timedOut;
        else if (error >= 5000)
            ++summary_.notSent;
        else
            ++summary_.refused;
    }

    void CountReport(const std::string& stat) {
        ++counts_.reports;
        ++(stat == "DELIVRD" ? summary_.reportsDelivered : summary_.reportsOther);
    }

    void FlushEarlyReports() {
        std::vector<EarlyMatch> matched;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            matched.swap(pendingPrints_);
            for (const EarlyMatch& m : matched) CountReport(m.stat);
        }
        for (const EarlyMatch& m : matched)
            printer_.Report(m.ref.index + 1, To(m.ref.index), m.ref.part, m.ref.parts, m.stat, m.msgId);
    }

    const SendOptions& options_;
    OutcomePrinter& printer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    ProgressCounts counts_;
    OutcomePrinter::Summary summary_;
    std::unordered_map<std::string, PartRef> awaited_;
    std::unordered_map<std::string, std::string> earlyReports_;
    std::vector<EarlyMatch> pendingPrints_;
    Clock::time_point lastOutcome_{};
};

void Wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

// Why a link did not log in, in one line, and the exit status for it.
Exit LoginFailure(const SendOptions& options, const StartOutcome& outcome, std::string& line) {
    line = "login to " + options.Gateway() + " as " + options.account;
    switch (outcome.result) {
        case StartResult::Refused: {
            const int status = outcome.status & 0xFF;  // the byte as the gateway sent it
            line += " refused: Status " + std::to_string(status) + " (" + LoginStatusText(status) + ")";
            return kLoginRefused;
        }
        case StartResult::Unreachable:
            line += " failed: the host is unknown or nothing answers on that port";
            return kNoLogin;
        case StartResult::TimedOut:
            line += " failed: no answer to the login in time";
            return kNoLogin;
        case StartResult::OtherVersion: {
            const char* other = options.version30 ? "2.0" : "3.0";
            line += std::string(" failed: the gateway answered in CMPP ") + other +
                    "'s shape: try --version " + other + " (Status " + std::to_string(outcome.status) + ")";
            return kLoginRefused;
        }
        case StartResult::InvalidOptions:
            line += " failed: the library refused the options";
            return kBadArgument;
        default:
            line += " failed: the library could not start";
            return kNoLogin;
    }
}

int Usage(const std::string& error) {
    std::fprintf(stderr, "brenvik-send: %s (see brenvik-send --help)\n", error.c_str());
    return kBadArgument;
}

// The counters as Prometheus text, to a file or to standard output ("-").
bool WriteMetrics(const std::string& where, const std::string& text) {
    if (where == "-") return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    std::FILE* file = std::fopen(where.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    SendOptions options;
    std::string error;
    switch (ParseSendOptions(argc, argv, options, error)) {
        case ParseOutcome::Help:
            std::fputs(SendUsage(), stdout);
            return kAllGood;
        case ParseOutcome::Version:
            std::printf("brenvik-send %s\n", kSendVersion);
            return kAllGood;
        case ParseOutcome::Error:
            return Usage(error);
        case ParseOutcome::Run:
            break;
    }
    TextPlan plan;
    if (!PlanText(options.text, plan, error)) return Usage(error);
    std::string secret;
    if (!ReadSecret(options, secret, error)) return Usage(error);

    const auto start = Clock::now();
    const Clock::time_point deadline = options.timeoutSeconds > 0
                                           ? start + std::chrono::seconds(options.timeoutSeconds)
                                           : Clock::time_point::max();
    OutcomePrinter printer(options.json, options.quiet, !options.json && !options.quiet && ::isatty(2) == 1);
    Burst burst(options, printer);
    const long total = options.Texts();

    Options link;
    link.host = options.gatewayHost;
    link.port = options.gatewayPort;
    link.account = options.account;
    link.secret = secret;
    link.srcId = options.srcId.empty() ? options.account : options.srcId;
    link.window = options.window;
    link.responseTimeout = kResponseTimeout;
    link.maxPerSecond = options.ratePerLink;
    link.version = options.version30 ? CmppVersion::V30 : CmppVersion::V20;
    link.reassemble = true;
    // Every kind has a callback, so nothing waits in a queue that no one polls.
    link.onSubmitResult = [&burst](const SubmitResultView& r) { burst.OnResult(r); };
    link.onReport = [&burst](const ReportView& r) { burst.OnReport(r); };
    link.onDeliver = [&printer](const DeliverView& m) { printer.Message(m); };
    if (options.log) {
        link.onLog = [&printer](LogLevel level, std::string_view line) {
            if (level != LogLevel::Debug) printer.Log(std::string(ToString(level)) + ": " + std::string(line));
        };
    }
    LinkGroup group(link, options.links);
    Wipe(link.secret);
    Wipe(secret);

    const std::vector<StartOutcome> outcomes = group.Start();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].result == StartResult::Accepted) continue;
        std::string line;
        const Exit exit = LoginFailure(options, outcomes[i], line);
        if (outcomes.size() > 1)
            line = "link " + std::to_string(i + 1) + " of " + std::to_string(outcomes.size()) + ": " + line;
        printer.Error(line);
        group.Close();
        return exit;
    }
    if (!options.quiet) {
        std::string note = "logged in to " + options.Gateway() + " as " + options.account;
        if (options.links > 1) note += " on " + std::to_string(options.links) + " links";
        note +=
            "; sending " + std::to_string(total) + " text" + (total == 1 ? "" : "s") + " as " + plan.Coding();
        if (plan.parts > 1) note += ", " + std::to_string(plan.parts) + " parts each";
        printer.Note(note);
    }

    TextOptions text;
    text.statusReport = options.report;
    text.serviceId = options.serviceId;
    const auto sendStart = Clock::now();
    ProgressPainter painter;
    if (printer.ShowsProgress()) {
        painter.Start(kProgressEvery, [&] {
            const double seconds = std::chrono::duration<double>(Clock::now() - sendStart).count();
            printer.Progress(FormatProgress(burst.Counts(), seconds));
        });
    }
    const auto expired = [&](Clock::time_point now) { return now >= deadline; };

    long stored = 0;
    bool outOfTime = false;
    for (long i = 0; i < total && !outOfTime; ++i) {
        text.userRef = i;
        for (;;) {
            const SubmitError result = group.SubmitText(burst.To(i), options.text, text);
            const auto now = Clock::now();
            if (result == SubmitError::None) {
                burst.Sent(++stored);
                break;
            }
            if (expired(now)) {
                outOfTime = true;
                break;
            }
            if (result == SubmitError::Busy) {
                // Every outcome slot is taken: wait for an outcome to free one.
                const ProgressCounts before = burst.Counts();
                const long done = before.accepted + before.refused;
                burst.WaitUntil(now + std::chrono::milliseconds(50),
                                [done](const ProgressCounts& c) { return c.accepted + c.refused != done; });
            } else if (result != SubmitError::WindowFull) {
                burst.NotStored(i, result);
                break;
            }
        }
    }

    // Every stored text gets its outcome, at the latest when the response time-out has passed
    // (or, for the rest, when Close below reports what is still in a window).
    const auto waitFor = [&](auto done, Clock::time_point until) {
        return burst.WaitUntil(std::min(until, deadline), done);
    };
    // The library answers for every stored text within its response time-out of the text's send;
    // a run whose outcomes stop coming for longer than that is broken.
    bool allOutcomes = false;
    for (auto quietSince = Clock::now(); !outOfTime;) {
        if (waitFor([&](const ProgressCounts& c) { return c.accepted + c.refused >= total; },
                    quietSince + kResponseTimeout + std::chrono::seconds(20))) {
            allOutcomes = true;
            break;
        }
        const auto last = burst.LastOutcome();
        if (Clock::now() >= deadline || last <= quietSince) break;
        quietSince = last;
    }
    const auto lastOutcome = burst.LastOutcome();
    bool allReports = true;
    if (options.report && allOutcomes)
        allReports = waitFor([](const ProgressCounts& c) { return c.reports >= c.reportsExpected; },
                             Clock::now() + std::chrono::seconds(options.waitSeconds));
    const bool timedOut = Clock::now() >= deadline && (!allOutcomes || !allReports);
    painter.Stop();
    printer.EndProgress();
    group.Close();  // outcomes for anything still in a window come now; the links' threads end
    if (!options.metricsFile.empty() && !WriteMetrics(options.metricsFile, group.Metrics())) {
        printer.Error("cannot write the counters to " + options.metricsFile);
    }

    OutcomePrinter::Summary summary = burst.Summary();
    summary.submitted = total;
    // Texts never tried (the run ran out of time) have no outcome: they were not sent.
    const ProgressCounts after = burst.Counts();
    summary.notSent += total - (after.accepted + after.refused);
    summary.reportsWanted = options.report;
    if (options.report) {
        summary.reportsMissing = after.reportsExpected - summary.reportsDelivered - summary.reportsOther;
    }
    const auto end = lastOutcome > sendStart ? lastOutcome : Clock::now();
    summary.seconds = std::chrono::duration<double>(end - sendStart).count();
    printer.PrintSummary(summary);
    if (timedOut) {
        printer.Error("--timeout " + std::to_string(options.timeoutSeconds) + " s ran out");
        return kTimedOut;
    }
    const bool allAccepted = summary.accepted == total;
    const bool allDelivered = !options.report || (summary.reportsOther == 0 && summary.reportsMissing == 0);
    return allAccepted && allDelivered ? kAllGood : kNotAllGood;
}
