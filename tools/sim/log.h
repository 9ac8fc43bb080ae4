// The simulator's output: one-line messages with the time, to standard output (unless --quiet)
// and to the --log file. Lines from different threads never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace brenvik::sim {

class Log {
public:
    ~Log();
    // Opens the log file (empty: none). False when it cannot be opened.
    bool Open(const std::string& file, bool quiet);
    // A message: time stamp, then the printf-formatted text, one line.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Output the console user asked for: always on standard output, never time-stamped.
    void Answer(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::mutex mutex_;
    FILE* file_ = nullptr;
    bool quiet_ = false;
};

}  // namespace brenvik::sim
