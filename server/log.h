#pragma once
// One line per event on stderr, safe to call from the loop and the writer thread.

#include <chrono>
#include <string>
#include <string_view>

namespace rolvane::server {

// UTC time with milliseconds, e.g. 2026-12-15T23:44:56.123Z.
std::string isoTime(std::chrono::system_clock::time_point when);

// Adds `time message` as one line. Lines are gathered and written in one write when 16 KiB have
// piled up or flushLog() is called (the server calls it every 100 ms and before it exits), so a
// busy server does not make a system call per request; lines from two threads never interleave.
void logLine(std::string_view message);
void flushLog();

// A text as a JSON string: log fields that hold outside input stay on one line.
std::string quoted(std::string_view text);

} // namespace rolvane::server
