// Formatting and writing log lines.
#include "log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace brenvik::relay {

namespace {

std::atomic<LogFormat> currentFormat{LogFormat::Journal};
// Lines from different threads never interleave, even when a write to a slow pipe is partial.
std::mutex writeMutex;

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Notice:
            return "notice";
        case LogLevel::Info:
            return "info";
        case LogLevel::Debug:
            return "debug";
    }
    return "info";
}

void AppendEscaped(std::string& line, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 15];
        } else {
            line += c;
        }
    }
}

}  // namespace

void SetLogFormat(LogFormat format) { currentFormat.store(format, std::memory_order_relaxed); }

bool ParseLogFormat(std::string_view text, LogFormat& out) {
    if (text == "journal") {
        out = LogFormat::Journal;
    } else if (text == "plain") {
        out = LogFormat::Plain;
    } else {
        return false;
    }
    return true;
}

std::string FormatLogLine(LogFormat format, LogLevel level, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 48);
    if (format == LogFormat::Journal) {
        // journald stamps the time itself.
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        auto now = std::chrono::system_clock::now();
        std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        int millis = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[96];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
        line += stamp;
        line += LevelName(level);
        line += ": ";
    }
    AppendEscaped(line, text);
    line += '\n';
    return line;
}

void Log(LogLevel level, std::string_view text) {
    std::string line = FormatLogLine(currentFormat.load(std::memory_order_relaxed), level, text);
    std::lock_guard<std::mutex> hold(writeMutex);
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t wrote = ::write(STDERR_FILENO, at, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // stderr closed or full for good: the relay goes on without it
        at += wrote;
        left -= static_cast<size_t>(wrote);
    }
}

void Logf(LogLevel level, const char* format, ...) {
    char small[512];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        Log(level, std::string_view(small, static_cast<size_t>(length)));
        return;
    }
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.resize(static_cast<size_t>(length));
    Log(level, large);
}

}  // namespace brenvik::relay
