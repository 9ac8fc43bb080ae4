// Formatting outcomes; JSON strings are escaped, since numbers and Stat come from the gateway.
#include "outcome_printer.h"

#include <cstdio>

namespace brenvik::send {

namespace {

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

const char* ResultText(int32_t errorCode) {
    switch (errorCode) {
        case 0:
            return "accepted";
        case 1:
            return "refused: bad packet structure";
        case 2:
            return "refused: bad Command_Id";
        case 3:
            return "refused: repeated sequence number";
        case 4:
            return "refused: bad message length";
        case 5:
            return "refused: bad fee code";
        case 6:
            return "refused: message too long";
        case 7:
            return "refused: bad service code";
        case 8:
            return "refused: flow control (too many per second)";
        case 5002:
            return "failed: could not be sent";
        case 5003:
            return "failed: no answer from the gateway in time";
        default:
            return "refused by the gateway";
    }
}

void OutcomePrinter::Emit(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

void OutcomePrinter::Result(long index, const std::string& to, int32_t errorCode, const std::string& msgId) {
    if (quiet_) return;
    if (json_) {
        Emit("{\"event\":\"result\",\"n\":" + std::to_string(index) + ",\"to\":" + Json(to) +
             ",\"error_code\":" + std::to_string(errorCode) +
             ",\"accepted\":" + (errorCode == 0 ? "true" : "false") + ",\"msg_id\":" + Json(msgId) + "}");
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "#%ld to %s: %s (ErrorCode %d)%s%s", index, to.c_str(),
                  ResultText(errorCode), errorCode, msgId.empty() ? "" : ", Msg_Id ", msgId.c_str());
    Emit(line);
}

void OutcomePrinter::Report(long index, const std::string& to, const std::string& stat,
                            const std::string& msgId) {
    if (quiet_) return;
    if (json_) {
        Emit("{\"event\":\"report\",\"n\":" + std::to_string(index) + ",\"to\":" + Json(to) +
             ",\"stat\":" + Json(stat) + ",\"delivered\":" + (stat == "DELIVRD" ? "true" : "false") +
             ",\"msg_id\":" + Json(msgId) + "}");
        return;
    }
    Emit("#" + std::to_string(index) + " to " + to + ": report " + stat + ", Msg_Id " + msgId);
}

void OutcomePrinter::Message(const std::string& from, const std::string& to, int32_t msgFmt, int32_t length) {
    if (quiet_) return;
    if (json_) {
        Emit("{\"event\":\"message\",\"from\":" + Json(from) + ",\"to\":" + Json(to) +
             ",\"msg_fmt\":" + std::to_string(msgFmt) + ",\"length\":" + std::to_string(length) + "}");
        return;
    }
    Emit("message from " + from + " to " + to + " (" + std::to_string(length) + " bytes, Msg_Fmt " +
         std::to_string(msgFmt) + ")");
}

void OutcomePrinter::Note(const std::string& text) {
    if (json_) {
        Emit("{\"event\":\"note\",\"text\":" + Json(text) + "}");
        return;
    }
    Emit(text);
}

void OutcomePrinter::PrintSummary(const Summary& s) {
    double rate = s.seconds > 0 ? static_cast<double>(s.accepted) / s.seconds : 0;
    if (json_) {
        char line[512];
        std::snprintf(
            line, sizeof line,
            "{\"event\":\"summary\",\"submitted\":%ld,\"accepted\":%ld,\"rejected\":%ld,\"timed_out\":%ld,"
            "\"failed\":%ld,\"seconds\":%.3f,\"rate\":%.0f,\"reports_delivered\":%ld,"
            "\"reports_other\":%ld,\"reports_missing\":%ld}",
            s.submitted, s.accepted, s.rejected, s.timedOut, s.failed, s.seconds, rate, s.reportsDelivered,
            s.reportsOther, s.reportsMissing);
        Emit(line);
        return;
    }
    char line[512];
    std::snprintf(
        line, sizeof line,
        "summary: %ld submitted, %ld accepted, %ld refused, %ld timed out, %ld not sent in %.3f s (%.0f "
        "accepted/s)",
        s.submitted, s.accepted, s.rejected, s.timedOut, s.failed, s.seconds, rate);
    Emit(line);
    if (s.reportsWanted) {
        std::snprintf(line, sizeof line, "reports: %ld DELIVRD, %ld other, %ld missing", s.reportsDelivered,
                      s.reportsOther, s.reportsMissing);
        Emit(line);
    }
}

}  // namespace brenvik::send
