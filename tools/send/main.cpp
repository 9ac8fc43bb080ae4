// brenvik-send: tries a gateway by hand through libbrenvik's C interface. Logs in, submits the
// message to every destination (count times: a burst through the window), prints each outcome
// and a summary with the rate, and waits for the status reports when asked to.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brenvik.h"
#include "message_text.h"
#include "outcome_printer.h"
#include "send_options.h"

using namespace brenvik::send;

namespace {

constexpr uint32_t kResponseTimeoutSeconds = 10;
constexpr int32_t kNoOutcome = INT32_MIN;  // an ErrorCode slot no outcome has filled
using Clock = std::chrono::steady_clock;

// Everything the callbacks write; the main thread reads it after the counters say so, or after
// CMPP_Close has ended the library's threads.
struct Burst {
    explicit Burst(const SendOptions& o, OutcomePrinter& p) : options(o), printer(p) {}
    const SendOptions& options;
    OutcomePrinter& printer;
    std::vector<int32_t> errorCodes;
    std::vector<uint8_t> reportState;  // 0 none yet, 1 DELIVRD, 2 another Stat
    std::mutex msgIdMutex;
    std::unordered_map<std::string, long> byMsgId;
    std::atomic<long> results{0};
    std::atomic<long> reports{0};
    std::atomic<int64_t> lastResultNs{0};

    const std::string& To(long index) const {
        return options.destinations[static_cast<size_t>(index) % options.destinations.size()];
    }
};

// A 20-digit Msg_Id fills its field with no terminator.
std::string MsgIdText(const char* field) { return std::string(field, ::strnlen(field, 20)); }

void BRENVIK_CALL OnResult(void* user, const void* payload) {
    auto* burst = static_cast<Burst*>(user);
    const auto* result = static_cast<const SubmitResultEvent*>(payload);
    long index = result->UserRef1;
    if (index < 0 || static_cast<size_t>(index) >= burst->errorCodes.size()) return;
    burst->errorCodes[static_cast<size_t>(index)] = result->ErrorCode;
    std::string msgId = result->ErrorCode == 0 ? MsgIdText(result->Msg_Id) : "";
    if (burst->options.report && result->ErrorCode == 0) {
        std::lock_guard<std::mutex> hold(burst->msgIdMutex);
        burst->byMsgId.emplace(msgId, index);
    }
    burst->printer.Result(index + 1, burst->To(index), result->ErrorCode, msgId);
    burst->lastResultNs.store(Clock::now().time_since_epoch().count());
    burst->results.fetch_add(1, std::memory_order_release);
}

void BRENVIK_CALL OnReport(void* user, const void* payload) {
    auto* burst = static_cast<Burst*>(user);
    const auto* report = static_cast<const ReportEvent*>(payload);
    std::string msgId = MsgIdText(report->Msg_Id);
    std::string stat(report->Stat, ::strnlen(report->Stat, 7));
    long index = -1;
    {
        std::lock_guard<std::mutex> hold(burst->msgIdMutex);
        auto found = burst->byMsgId.find(msgId);
        if (found != burst->byMsgId.end()) {
            index = found->second;
            burst->byMsgId.erase(found);
        }
    }
    if (index < 0) return;  // a report on something this run did not send
    burst->reportState[static_cast<size_t>(index)] = stat == "DELIVRD" ? 1 : 2;
    burst->printer.Report(index + 1, burst->To(index), stat, msgId);
    burst->reports.fetch_add(1, std::memory_order_release);
}

void BRENVIK_CALL OnMessage(void* user, const void* payload) {
    const auto* mo = static_cast<const DeliverEvent*>(payload);
    static_cast<Burst*>(user)->printer.Message(mo->Src_terminal_Id, mo->Dest_Id, mo->Msg_Fmt, mo->Msg_Length);
}

void Wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

const char* LoginText(int32_t status) {
    switch (status) {
        case -1:
            return "no answer (is the gateway there?)";
        case 1:
            return "bad packet structure";
        case 2:
            return "unknown account";
        case 3:
            return "wrong secret";
        case 4:
            return "protocol version refused";
        case 5:
            return "too many links or another reason";
        default:
            return "refused";
    }
}

int Usage(const std::string& error) {
    std::fprintf(stderr, "brenvik-send: %s\n\n%s", error.c_str(), SendUsage());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    SendOptions options;
    std::string error;
    switch (ParseSendOptions(argc, argv, options, error)) {
        case ParseOutcome::Help:
            std::fputs(SendUsage(), stdout);
            return 0;
        case ParseOutcome::Version:
            std::printf("brenvik-send %s\n", kSendVersion);
            return 0;
        case ParseOutcome::Error:
            return Usage(error);
        case ParseOutcome::Run:
            break;
    }
    MessageContent content;
    if (!EncodeMessageText(options.text, content, error)) return Usage(error);
    std::string secret;
    if (!ReadSecret(options, secret, error)) return Usage(error);

    OutcomePrinter printer(options.json, options.quiet);
    Burst burst(options, printer);
    long total = options.count * static_cast<long>(options.destinations.size());
    burst.errorCodes.assign(static_cast<size_t>(total), kNoOutcome);
    burst.reportState.assign(static_cast<size_t>(total), 0);
    std::string srcId = options.srcId.empty() ? options.account : options.srcId;

    int32_t status =
        CMPP_Startup(0, options.account.c_str(), secret.c_str(), options.account.c_str(), srcId.c_str(), "",
                     options.gatewayAddress.c_str(), options.gatewayPort, "", 0, options.window,
                     kResponseTimeoutSeconds, 3, 0, &burst, OnMessage, OnReport, OnResult);
    Wipe(secret);
    if (status != 0) {
        printer.Note("login to " + options.gatewayAddress + ":" + std::to_string(options.gatewayPort) +
                     " as " + options.account + " failed: " + std::to_string(status) + " (" +
                     LoginText(status) + ")");
        CMPP_Close();
        return 1;
    }
    if (!options.quiet)
        printer.Note("logged in to " + options.gatewayAddress + ":" + std::to_string(options.gatewayPort) +
                     " as " + options.account + "; sending " + std::to_string(total) + " message" +
                     (total == 1 ? "" : "s") + " as " + (content.msgFmt == 0 ? "ASCII" : "UCS-2"));

    SubmitRequest request;
    std::memset(&request, 0, sizeof request);
    request.Registered_Delivery = options.report ? 1 : 0;
    request.Msg_Fmt = content.msgFmt;
    std::memcpy(request.Service_Id, options.serviceId.data(), options.serviceId.size());
    // UCS-2 content holds zero bytes, so its length is given, never measured.
    request.Msg_Length = static_cast<int32_t>(content.bytes.size());
    std::memcpy(request.Msg_Content, content.bytes.data(), content.bytes.size());

    OutcomePrinter::Summary summary;
    summary.reportsWanted = options.report;
    long notStored = 0;
    auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
        request.UserRef1 = static_cast<int32_t>(i);
        std::memset(request.Dest_terminal_Id, 0, sizeof request.Dest_terminal_Id);
        const std::string& to = burst.To(i);
        std::memcpy(request.Dest_terminal_Id, to.data(), to.size());
        int32_t stored;
        // A full window only means the gateway is slower than the burst: try again.
        while ((stored = CMPP_Submit(&request)) != 0 && request.ErrorCode == ERR_WINDOW_FULL) {
        }
        if (stored != 0) {
            burst.errorCodes[static_cast<size_t>(i)] = request.ErrorCode;
            printer.Result(i + 1, to, request.ErrorCode, "");
            ++notStored;
        }
    }
    // The library reports one outcome for every stored submission, at the latest when its
    // response time-out has passed; the deadline only guards against the unforeseen.
    auto deadline = Clock::now() + std::chrono::seconds(kResponseTimeoutSeconds + 20);
    while (burst.results.load(std::memory_order_acquire) < total - notStored && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t lastNs = burst.lastResultNs.load();
    auto end = lastNs > 0 ? Clock::time_point(Clock::duration(lastNs)) : Clock::now();
    summary.seconds = std::chrono::duration<double>(end - start).count();

    long accepted = 0;
    for (long i = 0; i < total; ++i) accepted += burst.errorCodes[static_cast<size_t>(i)] == 0 ? 1 : 0;
    if (options.report) {
        auto reportDeadline = Clock::now() + std::chrono::seconds(options.waitSeconds);
        while (burst.reports.load(std::memory_order_acquire) < accepted && Clock::now() < reportDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CMPP_Close();  // the library's threads have ended: every callback's writes are visible

    summary.submitted = total;
    for (long i = 0; i < total; ++i) {
        int32_t code = burst.errorCodes[static_cast<size_t>(i)];
        if (code == 0) {
            ++summary.accepted;
            uint8_t state = burst.reportState[static_cast<size_t>(i)];
            if (state == 1)
                ++summary.reportsDelivered;
            else if (state == 2)
                ++summary.reportsOther;
            else
                ++summary.reportsMissing;
        } else if (code == ERR_RESPONSE_TIMEOUT) {
            ++summary.timedOut;
        } else if (code >= 5000 || code == kNoOutcome) {
            ++summary.failed;
        } else {
            ++summary.rejected;
        }
    }
    printer.PrintSummary(summary);
    bool allAccepted = summary.accepted == total;
    bool allDelivered = !options.report || summary.reportsDelivered == total;
    return allAccepted && allDelivered ? 0 : 1;
}
