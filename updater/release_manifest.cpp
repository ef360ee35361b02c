/*
 * Turns a manifest's JSON text into a ReleaseManifest, or into a Failure that says what is wrong
 * first. parseReleaseManifest takes the members one at a time, checking the JSON type before
 * reading the value, so wrong input is reported and not thrown. The expiry goes through
 * parseUtcTime, which checks shape and ranges and leaves the day count to daysFromCivil. Neither
 * the signature nor whether the expiry has passed is looked at here.
 */
#include "release_manifest.h"

#include <nlohmann/json.hpp>

namespace rolvane::updater {
namespace {

Failure malformed(std::string_view what)
{
    return Failure{"The update's manifest is malformed: " + std::string(what) + "."};
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), after Howard Hinnant.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

} // namespace

Result<std::int64_t> parseUtcTime(std::string_view text)
{
    static constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    const Failure bad{"not a UTC time"};
    if (text.size() != shape.size())
        return bad;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i])
            return bad;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first because it indexes monthDays. 2028-02-29 passes (28 + 1),
    // 2027-02-29 does not, nor does a leap second written as 60.
    if (month < 1 || month > 12 || day < 1 ||
        day > monthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59)
        return bad;
    return daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
}

Result<ReleaseManifest> parseReleaseManifest(std::string_view text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return malformed("it is not JSON");
    if (!json.is_object())
        return malformed("it is not a JSON object");
    ReleaseManifest manifest;

    const auto build = json.find("build");
    // An integer past the signed 64-bit range turns negative in the conversion and is refused with
    // the others.
    if (build == json.end() || !build->is_number_integer() || build->get<std::int64_t>() <= 0)
        return malformed("\"build\" is not a positive whole number");
    manifest.build = build->get<std::int64_t>();

    const auto url = json.find("url");
    if (url == json.end() || !url->is_string())
        return malformed("\"url\" is missing");
    manifest.url = url->get<std::string>();

    const auto size = json.find("size");
    // The parser stores whole numbers without a minus sign as unsigned, so -5 and 5.0 both fail
    // this test.
    if (size == json.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        return malformed("\"size\" is not a positive whole number");
    manifest.size = size->get<std::uint64_t>();

    const auto sha256 = json.find("sha256");
    // Lower case is required because stageRelease compares this text with finishHex's digits as it
    // stands.
    if (sha256 == json.end() || !sha256->is_string() || sha256->get_ref<const std::string &>().size() != 64 ||
        sha256->get_ref<const std::string &>().find_first_not_of("0123456789abcdef") != std::string::npos)
        return malformed("\"sha256\" is not 64 lower-case hex digits");
    manifest.sha256 = sha256->get<std::string>();

    const auto expires = json.find("expires");
    if (expires == json.end() || !expires->is_string())
        return malformed("\"expires\" is missing");
    manifest.expiresText = expires->get<std::string>();
    const auto expiresAt = parseUtcTime(manifest.expiresText);
    if (!expiresAt)
        return malformed("\"expires\" is not a UTC time such as 2027-01-31T00:00:00Z");
    manifest.expires = expiresAt.value();

    const auto notes = json.find("notes");
    if (notes != json.end()) {
        if (!notes->is_string())
            return malformed("\"notes\" is not text");
        manifest.notes = notes->get<std::string>();
    }
    return manifest;
}

} // namespace rolvane::updater
