#include "log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace rolvane::server {

namespace {

// Writes `value` as `width` decimal digits, zero-padded (the value fits).
char *digits(char *out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// The time as isoTime spells it, into `out` (at least 24 bytes); returns its length. Written by
// hand: every request's log line and audit row has one, and a format call costs more than the rest.
std::size_t isoTimeInto(std::chrono::system_clock::time_point when, char *out)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    const int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999 || ms < 0)
        return static_cast<std::size_t>(std::snprintf(out, 64, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year,
                                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                                      tm.tm_sec, static_cast<int>(ms % 1000)));
    char *p = digits(out, year, 4);
    *p++ = '-';
    p = digits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = digits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = digits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = digits(p, tm.tm_min, 2);
    *p++ = ':';
    p = digits(p, tm.tm_sec, 2);
    *p++ = '.';
    p = digits(p, static_cast<int>(ms % 1000), 3);
    *p++ = 'Z';
    return static_cast<std::size_t>(p - out);
}

} // namespace

std::string isoTime(std::chrono::system_clock::time_point when)
{
    char buffer[64];
    return std::string(buffer, isoTimeInto(when, buffer));
}

namespace {

constexpr std::size_t kFlushAt = 16 * 1024;

std::mutex &logMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string &pending()
{
    static std::string lines;
    return lines;
}

void writeOut(std::string &lines)
{
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    lines.clear();
}

} // namespace

void logLine(std::string_view message)
{
    char time[64];
    const std::size_t timeSize = isoTimeInto(std::chrono::system_clock::now(), time);
    std::lock_guard lock(logMutex());
    auto &lines = pending();
    lines.append(time, timeSize);
    lines += ' ';
    lines += message;
    lines += '\n';
    if (lines.size() >= kFlushAt)
        writeOut(lines);
}

void flushLog()
{
    std::lock_guard lock(logMutex());
    if (!pending().empty())
        writeOut(pending());
}

std::string quoted(std::string_view text)
{
    // Printable ASCII other than the quote and the backslash stands as it is (most details are
    // the server's own words); anything else goes through the JSON encoder.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
        std::string out;
        out.reserve(text.size() + 2);
        out += '"';
        out += text;
        out += '"';
        return out;
    }
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace rolvane::server
