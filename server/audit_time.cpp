/*
 * Turns a time typed by an operator into the fixed-width UTC text of the audit log. The text is
 * read left to right with one shared position, and each part is range-checked before it is used.
 * The fields then become seconds since 1970, the offset is taken off, and the result is split back
 * into a date and a time of day. Going through a day count lets an offset carry across days,
 * months and years without special cases.
 */
#include "audit_time.h"

#include "options.h"

#include <cstdio>

namespace rolvane::server {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
long long daysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0000 becomes year -1, which gives era -1
    // and year 399 within it.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 2026-03-01 the era is 5, the year in it 26 and the
    // day in it 9496, so 730485 + 9496 - 719468 = 20513.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 20513 gives day 9496 of era 5, and (9496
    // - 6) / 365 = 26.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year they were moved out of.
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

// Needs m from 1 to 12, as it indexes the table; the caller checks the month first. February has
// 29 days in 2000 and 2024 but 28 in 1900.
unsigned daysInMonth(long long y, unsigned m)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `at`.
bool digits(const std::string &text, std::size_t &at, std::size_t count, long long &value)
{
    // On failure `at` stays where it was; it moves only past a complete field.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

} // namespace

Result<std::string> parseAuditTime(const std::string &flag, const std::string &text)
{
    const auto refuse = [&](const std::string &why) -> Result<std::string> {
        return Failure{flag +
                       " needs a time like 2026-03-01, 2026-03-01T12:00, 2026-03-01T12:00:00.000Z or "
                       "2026-03-01 14:00+02:00 (UTC unless an offset is given), not " +
                       shownArgument(text) + (why.empty() ? "" : ": " + why)};
    };
    std::size_t at = 0;
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, offset = 0;
    // Each separator's bounds check comes before the read that advances `at`. Fields have a fixed
    // width, so 2026-3-01 is refused.
    if (!digits(text, at, 4, year) || at >= text.size() || text[at++] != '-' || !digits(text, at, 2, month) ||
        at >= text.size() || text[at++] != '-' || !digits(text, at, 2, day))
        return refuse("");
    if (month < 1 || month > 12)
        return refuse("no such month");
    if (day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)))
        return refuse("no such day");
    // With a date alone this block is skipped and the zeros above make it midnight UTC. A zone
    // needs a time before it: 2026-03-01Z is refused.
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != 't' && text[at] != ' ')
            return refuse("");
        ++at;
        if (!digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' ||
            !digits(text, at, 2, minute))
            return refuse("");
        if (at < text.size() && text[at] == ':') {
            ++at;
            if (!digits(text, at, 2, second))
                return refuse("");
            if (at < text.size() && text[at] == '.') {
                ++at;
                std::size_t count = 0;
                // Reads up to a fourth digit so that a fraction that is too long gets its own
                // message below.
                while (at < text.size() && text[at] >= '0' && text[at] <= '9' && count < 4) {
                    millis = millis * 10 + (text[at++] - '0');
                    ++count;
                }
                if (count == 0 || count > 3)
                    return refuse("a fraction of a second has 1 to 3 digits");
                // Scales to milliseconds: ".5" is read as 5 and becomes 500.
                for (; count < 3; ++count)
                    millis *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59)
            return refuse("no such time of day");
        if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            const long long sign = text[at++] == '-' ? -1 : 1;
            long long offsetHours = 0, offsetMinutes = 0;
            if (!digits(text, at, 2, offsetHours) || at >= text.size() || text[at++] != ':' ||
                !digits(text, at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
                return refuse("an offset is +HH:MM or -HH:MM");
            // In seconds, and subtracted later: 14:00+02:00 gives 7200 and so 12:00 UTC.
            offset = sign * (offsetHours * 60 + offsetMinutes) * 60;
        }
        if (at != text.size())
            return refuse("");
    }
    // To UTC, then back to a calendar date.
    const long long seconds =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second - offset;
    // Rounds down, so times before 1970 keep a time of day that isn't negative: -1 second is day
    // -1 at 86399, or 23:59:59.
    const long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long inDay = seconds - days * 86400;
    long long utcYear = 0;
    unsigned utcMonth = 0, utcDay = 0;
    civilFromDays(days, utcYear, utcMonth, utcDay);
    // An offset can push a valid date out of range, as 0000-01-01T00:00+01:00 does. A year that
    // isn't four digits would break the sorting as text.
    if (utcYear < 0 || utcYear > 9999)
        return refuse("outside the years 0000 to 9999 in UTC");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", utcYear, utcMonth,
                  utcDay, inDay / 3600, inDay / 60 % 60, inDay % 60, millis);
    return std::string(buffer);
}

} // namespace rolvane::server
