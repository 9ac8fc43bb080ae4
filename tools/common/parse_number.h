// Whole decimal numbers from the command line, shared by the tools: the whole text must be the
// number, within its range, or the argument is refused.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace brenvik::tools {

inline bool ParseNumber(const char* text, long low, long high, long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace brenvik::tools
