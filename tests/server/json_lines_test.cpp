// The subcommands' JSON writer against nlohmann's, which wrote their lines before it: the same
// bytes for any text, including text that is not UTF-8.

#include "json_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace rolvane::server {
namespace {

std::string nlohmannString(const std::string &text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ours(const std::string &text)
{
    std::string out;
    appendJsonString(out, text);
    return out;
}

std::string shown(const std::string &bytes)
{
    std::string hex;
    char digits[4];
    for (const unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x ", b);
        hex += digits;
    }
    return hex;
}

// Random strings drawn mostly from the bytes where UTF-8 has its edges (the lead bytes of each
// length and their limits, continuation bytes, controls, quotes), so that every way a sequence
// can be valid, cut short or malformed occurs many times over.
TEST(JsonLines, AnyBytesAreWrittenAsNlohmannWritesThem)
{
    static constexpr unsigned char kEdges[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f, 0x20, '"',
                                               '/',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                               0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef,
                                               0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xfe, 0xff};
    std::mt19937 random(20261218);
    for (int round = 0; round < 100000; ++round) {
        std::string text(random() % 12, '\0');
        for (auto &c : text)
            c = static_cast<char>(random() % 4 == 0 ? random() % 256 : kEdges[random() % sizeof kEdges]);
        const std::string expected = nlohmannString(text);
        ASSERT_EQ(ours(text), expected) << "for the bytes " << shown(text);
    }
}

TEST(JsonLines, RowsAreTheObjectsNlohmannWrites)
{
    const std::string hostile = "\"\\\x01\xC3\xA9\xED\xA0\x80/\xF0\x9F\x98";
    using Json = nlohmann::ordered_json;
    const auto dump = [](const Json &row) {
        return row.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    };

    std::string line;
    appendAssignmentLine(line, {hostile, "Admin", "2026-01-01T00:00:00.000Z", hostile});
    EXPECT_EQ(line, dump(Json{{"user_id", hostile},
                              {"role", "Admin"},
                              {"updated_at", "2026-01-01T00:00:00.000Z"},
                              {"from_address", hostile}}));

    // Each optional column present and absent; the largest and a negative ID.
    for (const long long id : {1LL, -7LL, 9223372036854775807LL}) {
        for (const bool present : {false, true}) {
            SCOPED_TRACE(std::to_string(id) + (present ? " with" : " without"));
            AuditRow row{id, "2026-01-01T00:00:00.000Z", hostile, hostile, {}, {}, {}, {}};
            Json expected{{"id", id},
                          {"at", "2026-01-01T00:00:00.000Z"},
                          {"client_address", hostile},
                          {"server", nullptr},
                          {"user_id", hostile},
                          {"role_before", nullptr},
                          {"role_after", nullptr}};
            if (present) {
                row.server = row.before = row.after = row.note = hostile;
                expected["server"] = expected["role_before"] = expected["role_after"] = hostile;
                expected["note"] = hostile;
            }
            line.clear();
            appendAuditLine(line, row);
            EXPECT_EQ(line, dump(expected));
        }
    }
}

} // namespace
} // namespace rolvane::server
