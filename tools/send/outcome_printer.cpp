// Formatting outcomes. Everything the gateway sends (numbers, Stat, message text) is escaped:
// for JSON as a string, for a terminal so that no control sequence reaches it.
#include "outcome_printer.h"

#include <cstdio>

namespace brenvik::send {

namespace {

std::string Json(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);  // UTF-8 passes through; JSON is UTF-8
        }
    }
    return out + "\"";
}

std::string Bool(bool value) { return value ? "true" : "false"; }

// "#n to NUMBER: ", built by appending: g++ 12 warns falsely (-Wrestrict) on "#" + std::to_string(n).
std::string Head(long n, std::string_view to) {
    std::string line = "#";
    line += std::to_string(n);
    line += " to ";
    line += Printable(to);
    line += ": ";
    return line;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const char* ResultText(int32_t error) {
    switch (error) {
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
        case 5001:
            return "not sent: the submit window stayed full";
        case 5002:
            return "not sent: the link failed";
        case 5003:
            return "timed out: no answer from the gateway in time";
        case 5008:
            return "refused by the gateway with a Result above 255";
        default:
            return "refused by the gateway";
    }
}

void OutcomePrinter::ClearProgressLocked() {
    if (!progressShown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progressShown_ = false;
}

void OutcomePrinter::Emit(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    ClearProgressLocked();
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    if (progress_) std::fflush(stdout);  // before the progress line is drawn over it again
}

void OutcomePrinter::Error(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    ClearProgressLocked();
    std::fflush(stdout);
    std::fprintf(stderr, "brenvik-send: %s\n", text.c_str());
}

void OutcomePrinter::Log(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    ClearProgressLocked();
    std::fprintf(stderr, "%s\n", Printable(text).c_str());
}

void OutcomePrinter::Progress(const std::string& line) {
    if (!progress_) return;
    std::lock_guard<std::mutex> hold(mutex_);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    progressShown_ = true;
}

void OutcomePrinter::EndProgress() {
    std::lock_guard<std::mutex> hold(mutex_);
    ClearProgressLocked();
}

void OutcomePrinter::Result(long n, const std::string& to, int32_t error,
                            std::span<const PartOutcome> parts) {
    if (quiet_) return;
    std::string first = parts.empty() ? "" : std::string(parts[0].MsgIdText());
    if (json_) {
        std::string list;
        for (const PartOutcome& part : parts) {
            if (!list.empty()) list += ',';
            list += "{\"error_code\":" + std::to_string(part.error) +
                    ",\"msg_id\":" + Json(part.MsgIdText()) + "}";
        }
        Emit("{\"event\":\"result\",\"n\":" + std::to_string(n) + ",\"to\":" + Json(to) +
             ",\"error_code\":" + std::to_string(error) + ",\"accepted\":" + Bool(error == 0) +
             ",\"msg_id\":" + Json(first) + ",\"parts\":[" + list + "]}");
        return;
    }
    std::string line = Head(n, to) + ResultText(error) + " (ErrorCode " + std::to_string(error) + ")";
    if (parts.size() == 1 && error == 5008 && parts[0].gatewayResult)
        line += ", Result " + std::to_string(*parts[0].gatewayResult);
    if (parts.size() == 1) {
        if (!first.empty()) line += ", Msg_Id " + first;
    } else {
        line += ", " + std::to_string(parts.size()) + " parts:";
        for (const PartOutcome& part : parts) {
            line += " ";
            line +=
                part.error == 0 ? std::string(part.MsgIdText()) : "ErrorCode " + std::to_string(part.error);
        }
    }
    Emit(line);
}

void OutcomePrinter::NotStored(long n, const std::string& to, SubmitError error) {
    if (quiet_) return;
    if (json_) {
        Emit("{\"event\":\"result\",\"n\":" + std::to_string(n) + ",\"to\":" + Json(to) +
             ",\"error_code\":-1,\"accepted\":false,\"msg_id\":\"\",\"parts\":[],\"reason\":" +
             Json(SubmitErrorText(error)) + "}");
        return;
    }
    Emit(Head(n, to) + "not sent: " + SubmitErrorText(error));
}

void OutcomePrinter::Report(long n, const std::string& to, size_t part, size_t parts, const std::string& stat,
                            const std::string& msgId) {
    if (quiet_) return;
    if (json_) {
        Emit("{\"event\":\"report\",\"n\":" + std::to_string(n) + ",\"to\":" + Json(to) + ",\"part\":" +
             std::to_string(part) + ",\"parts\":" + std::to_string(parts) + ",\"stat\":" + Json(stat) +
             ",\"delivered\":" + Bool(stat == "DELIVRD") + ",\"msg_id\":" + Json(msgId) + "}");
        return;
    }
    std::string line = Head(n, to) + "report " + Printable(stat);
    if (parts > 1) line += " (part " + std::to_string(part) + " of " + std::to_string(parts) + ")";
    Emit(line + ", Msg_Id " + Printable(msgId));
}

void OutcomePrinter::Message(const DeliverView& message) {
    if (quiet_) return;
    DecodedText text = ContentToUtf8(message.msgFmt, message.content);
    if (json_) {
        Emit("{\"event\":\"message\",\"from\":" + Json(message.srcTerminalId) +
             ",\"to\":" + Json(message.destId) + ",\"msg_fmt\":" + std::to_string(message.msgFmt) +
             ",\"length\":" + std::to_string(message.content.size()) +
             ",\"text\":" + (text ? Json(text.text) : "null") + "}");
        return;
    }
    std::string line =
        "message from " + Printable(message.srcTerminalId) + " to " + Printable(message.destId);
    if (text)
        line += ": " + Printable(text.text);
    else
        line += " (" + std::to_string(message.content.size()) + " bytes, Msg_Fmt " +
                std::to_string(message.msgFmt) + ")";
    Emit(line);
}

void OutcomePrinter::Note(const std::string& text) {
    if (json_) {
        Emit("{\"event\":\"note\",\"text\":" + Json(text) + "}");
        return;
    }
    Emit(text);
}

void OutcomePrinter::PrintSummary(const Summary& s) {
    const double rate = s.seconds > 0 ? static_cast<double>(s.accepted) / s.seconds : 0;
    char line[512];
    if (json_) {
        int used = std::snprintf(line, sizeof line,
                                 "{\"event\":\"summary\",\"submitted\":%ld,\"accepted\":%ld,\"refused\":%ld,"
                                 "\"timed_out\":%ld,\"not_sent\":%ld,\"seconds\":%.3f,\"rate\":%.0f",
                                 s.submitted, s.accepted, s.refused, s.timedOut, s.notSent, s.seconds, rate);
        std::string object(line, static_cast<size_t>(used));
        if (s.reportsWanted) {
            used = std::snprintf(line, sizeof line,
                                 ",\"reports_delivered\":%ld,\"reports_other\":%ld,\"reports_missing\":%ld",
                                 s.reportsDelivered, s.reportsOther, s.reportsMissing);
            object.append(line, static_cast<size_t>(used));
        }
        Emit(object + "}");
        return;
    }
    std::snprintf(line, sizeof line,
                  "summary: %ld submitted, %ld accepted, %ld refused, %ld timed out, %ld not sent in %.3f s "
                  "(%.0f accepted/s)",
                  s.submitted, s.accepted, s.refused, s.timedOut, s.notSent, s.seconds, rate);
    Emit(line);
    if (s.reportsWanted) {
        std::snprintf(line, sizeof line, "reports: %ld delivered, %ld other, %ld missing", s.reportsDelivered,
                      s.reportsOther, s.reportsMissing);
        Emit(line);
    }
}

}  // namespace brenvik::send
