// brenvik-send's output: one line per outcome, as text or as a JSON object, and the summary.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace brenvik::send {

class OutcomePrinter {
public:
    OutcomePrinter(bool json, bool quiet) : json_(json), quiet_(quiet) {}
    void Result(long index, const std::string& to, int32_t errorCode, const std::string& msgId);
    void Report(long index, const std::string& to, const std::string& stat, const std::string& msgId);
    void Message(const std::string& from, const std::string& to, int32_t msgFmt, int32_t length);
    void Note(const std::string& text);  // a plain remark (never in JSON mode's object stream)

    struct Summary {
        long submitted = 0, accepted = 0, rejected = 0, timedOut = 0, failed = 0;
        long reportsDelivered = 0, reportsOther = 0, reportsMissing = 0;
        bool reportsWanted = false;
        double seconds = 0;
    };
    void PrintSummary(const Summary& summary);

private:
    void Emit(const std::string& line);

    bool json_;
    bool quiet_;
    std::mutex mutex_;
};

// What a SubmitResultEvent's ErrorCode means.
const char* ResultText(int32_t errorCode);

}  // namespace brenvik::send
