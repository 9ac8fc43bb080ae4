// The relay's log: one line per event on stderr, written whole by one write(2), from any thread.
// Each line opens with its syslog level as sd-daemon(3) describes ("<3>" error ... "<7>" debug),
// which journald reads as the line's priority; the plain format prints a time and the level's
// name instead, for a terminal. A line never holds a secret or a message's text: callers pass
// names, numbers and the library's own words only.
#pragma once

#include <string>
#include <string_view>

namespace brenvik::relay {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };
enum class LogFormat { Journal, Plain };

// Before the first line; the journal prefix unless told otherwise.
void SetLogFormat(LogFormat format);
// "journal" or "plain"; false for anything else.
bool ParseLogFormat(std::string_view text, LogFormat& out);

// One line; control characters in it (a newline from somewhere) are shown escaped, so that one
// call stays one line.
void Log(LogLevel level, std::string_view text);
void Logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What a line would be, without writing it (for the tests of the format).
std::string FormatLogLine(LogFormat format, LogLevel level, std::string_view text);

}  // namespace brenvik::relay
