// Time-stamped, whole-line output of the simulator.
#include "log.h"

#include <cstdarg>
#include <ctime>

namespace brenvik::sim {

Log::~Log() {
    if (file_ != nullptr) std::fclose(file_);
}

bool Log::Open(const std::string& file, bool quiet) {
    quiet_ = quiet;
    if (file.empty()) return true;
    file_ = std::fopen(file.c_str(), "a");
    return file_ != nullptr;
}

void Log::Line(const char* format, ...) {
    if (quiet_ && file_ == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard<std::mutex> hold(mutex_);
    if (!quiet_) {
        std::fprintf(stdout, "%s %s\n", stamp, text);
        std::fflush(stdout);
    }
    if (file_ != nullptr) {
        std::fprintf(file_, "%s %s\n", stamp, text);
        std::fflush(file_);
    }
}

void Log::Answer(const char* format, ...) {
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::lock_guard<std::mutex> hold(mutex_);
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace brenvik::sim
