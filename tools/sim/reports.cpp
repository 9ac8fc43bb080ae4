// The report scheduler's thread: earliest due first, in submission order for equal times.
#include "reports.h"

#include <chrono>
#include <ctime>

namespace brenvik::sim {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ReportScheduler::ReportScheduler(const Options& options, Route route)
    : options_(options), route_(std::move(route)), dice_(static_cast<uint64_t>(std::time(nullptr))) {}

void ReportScheduler::Start() {
    thread_ = std::thread([this] { Run(); });
}

void ReportScheduler::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReportScheduler::Schedule(PendingReport report) {
    bool first;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        report.order = nextOrder_++;
        first = pending_.empty() || Later{}(pending_.top(), report);
        pending_.push(report);
    }
    // Only a new earliest report changes how long the thread must sleep.
    if (first) wake_.notify_one();
}

void ReportScheduler::Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(hold);
            continue;
        }
        int64_t wait = pending_.top().dueMs - SteadyMs();
        if (wait > 0) {
            wake_.wait_for(hold, std::chrono::milliseconds(wait));
            continue;
        }
        PendingReport report = pending_.top();
        pending_.pop();
        hold.unlock();
        Send(report);
        hold.lock();
    }
}

void ReportScheduler::Send(const PendingReport& report) {
    uint8_t content[kReportLength];
    char doneTime[10];
    ReportTime(std::time(nullptr), doneTime);
    const char* stat = dice_.Roll(options_.failRatio) ? "UNDELIV" : options_.reportStat.c_str();
    BuildReport(content, report.msgId, stat, report.submitTime, doneTime, report.destTerminalId,
                ++smscSequence_);
    DeliverItem item;
    item.report = true;
    DeliverFields fields;
    fields.msgId = report.msgId;
    fields.destId = report.srcId;
    fields.serviceId = report.serviceId;
    fields.srcTerminalId = report.destTerminalId;
    fields.registeredDelivery = 1;
    fields.content = content;
    fields.contentLength = kReportLength;
    item.length = BuildDeliver(item.bytes, fields);
    if (!route_(report.linkId, report.account, item)) ++dropped_;
}

}  // namespace brenvik::sim
