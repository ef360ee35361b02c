#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace rolvane::server {

std::string isoTime(std::chrono::system_clock::time_point when)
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
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buffer;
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
    std::string line = isoTime(std::chrono::system_clock::now());
    line += ' ';
    line += message;
    line += '\n';
    std::lock_guard lock(logMutex());
    auto &lines = pending();
    lines += line;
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
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace rolvane::server
