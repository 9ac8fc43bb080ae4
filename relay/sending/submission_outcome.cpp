// Handing a claimed submission to a link, and settling what became of it.
#include "sending/submission_outcome.h"

#include <chrono>
#include <vector>

#include "sending/report_matching.h"

namespace brenvik::relay {

namespace {

bool AnyUnanswered(const SubmitResultView& view) {
    for (const PartOutcome& part : view.parts)
        if (!part.gatewayResult && part.error == 5003) return true;
    return false;
}

bool NothingSent(const SubmitResultView& view) {
    for (const PartOutcome& part : view.parts)
        if (part.gatewayResult || (part.error != 5001 && part.error != 5002)) return false;
    return true;
}

std::vector<PartResult> Parts(const SubmitResultView& view) {
    std::vector<PartResult> parts;
    for (const PartOutcome& part : view.parts) parts.push_back({std::string(part.MsgIdText()), part.error});
    return parts;
}

}  // namespace

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int PartsOf(const Submission& submission) {
    if (submission.fmt >= 0) return 1;
    bool ascii = true;
    size_t units = 0;  // UTF-16 code units: a character beyond the BMP takes two
    for (unsigned char c : submission.body) {
        if (c >= 0x80) ascii = false;
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    const size_t length = ascii ? submission.body.size() : units;
    const size_t single = ascii ? 159 : 70, each = ascii ? 134 : 67;
    return length <= single ? 1 : static_cast<int>((length + each - 1) / each);
}

template <typename Target>
SubmitError SubmitRecipient(Target& target, const Submission& submission,
                            const std::string& defaultServiceId) {
    const std::string& serviceId = submission.serviceId.empty() ? defaultServiceId : submission.serviceId;
    if (submission.fmt < 0) {
        TextOptions options;
        options.userRef = submission.recipientId;
        options.statusReport = submission.report;
        options.serviceId = serviceId;
        options.srcId = submission.srcId;
        return target.SubmitText(submission.to, submission.body, options);
    }
    std::vector<uint8_t> content;
    FromHex(submission.body, content);
    Message message;
    message.to = submission.to;
    message.content = content;
    message.msgFmt = submission.fmt;
    message.userRef = submission.recipientId;
    message.statusReport = submission.report;
    message.serviceId = serviceId;
    message.srcId = submission.srcId;
    return target.Submit(message);
}

template SubmitError SubmitRecipient<Client>(Client&, const Submission&, const std::string&);
template SubmitError SubmitRecipient<LinkGroup>(LinkGroup&, const Submission&, const std::string&);

void SettleRefusedSubmit(Store& store, AccountCounts& counts, const Submission& submission,
                         SubmitError error) {
    // A full window or a busy engine is tried again; bad content is final.
    if (error == SubmitError::WindowFull || error == SubmitError::Busy || error == SubmitError::NotStarted ||
        error == SubmitError::LinkDown) {
        counts.requeued.fetch_add(1, std::memory_order_relaxed);
        store.Requeue(submission, WallClockMs() + kWindowFullRetryMs, 0);
    } else {
        counts.refused.fetch_add(1, std::memory_order_relaxed);
        counts.lastHour.Add(kMinuteRefused, WallClockMs());
        store.MarkRefused(submission, kLibraryRefusalBase + static_cast<int>(error), {});
    }
}

void SettleOutcome(Store& store, AccountCounts& counts, const Submission& submission,
                   const SubmitResultView& view, int64_t retryDelayMs) {
    if (view.error == 0) {
        counts.accepted.fetch_add(1, std::memory_order_relaxed);
        counts.lastHour.Add(kMinuteAccepted, WallClockMs());
        store.MarkAccepted(submission, Parts(view));
    } else if (NothingSent(view)) {
        // Given up before it went out (a broken link, a window that stayed full): queued again.
        counts.requeued.fetch_add(1, std::memory_order_relaxed);
        store.Requeue(submission, WallClockMs() + retryDelayMs, view.error);
    } else if (AnyUnanswered(view)) {
        // Sent, but never answered: it may be on its way to the handset.
        counts.unknown.fetch_add(1, std::memory_order_relaxed);
        store.MarkUnknown(submission, view.error, Parts(view));
    } else {
        counts.refused.fetch_add(1, std::memory_order_relaxed);
        counts.lastHour.Add(kMinuteRefused, WallClockMs());
        store.MarkRefused(submission, view.error, Parts(view));
    }
}

void CountReport(AccountCounts& counts, std::string_view stat) {
    counts.reports.fetch_add(1, std::memory_order_relaxed);
    counts.lastHour.Add(stat == "DELIVRD" ? kMinuteDelivered : kMinuteUndelivered, WallClockMs());
}

}  // namespace brenvik::relay
