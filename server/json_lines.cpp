#include "json_lines.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace rolvane::server {
namespace {

// Per byte: 0 copied as it is, 1 escaped, 2 the start of a UTF-8 sequence (or not one).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 0x20; ++b)
        table[b] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    for (int b = 0x80; b < 0x100; ++b)
        table[b] = 2;
    return table;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendEscape(std::string &out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789abcdef";
    switch (byte) {
    case '"':
        out.append("\\\"", 2);
        return;
    case '\\':
        out.append("\\\\", 2);
        return;
    case '\b':
        out.append("\\b", 2);
        return;
    case '\t':
        out.append("\\t", 2);
        return;
    case '\n':
        out.append("\\n", 2);
        return;
    case '\f':
        out.append("\\f", 2);
        return;
    case '\r':
        out.append("\\r", 2);
        return;
    default:
        const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escaped, sizeof escaped);
    }
}

// The length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or above), or, negated,
// how many bytes the ill-formed one takes: its longest start that a valid sequence could have (at
// least the lead byte alone), which one U+FFFD replaces. The next byte is then read afresh.
int sequenceAt(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return -1; // a continuation byte alone, an overlong lead (C0, C1) or F5..FF
    }
    for (int k = 1; k < length; ++k) {
        const std::size_t at = i + static_cast<std::size_t>(k);
        if (at >= text.size())
            return -k;
        const unsigned char next = byte(at);
        if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF))
            return -k;
    }
    return length;
}

void appendNullable(std::string &out, const std::optional<std::string_view> &text)
{
    if (text)
        appendJsonString(out, *text);
    else
        out.append("null", 4);
}

} // namespace

void appendJsonString(std::string &out, std::string_view text)
{
    out.push_back('"');
    std::size_t i = 0, plain = 0; // text[plain, i) is still to be copied
    const std::size_t size = text.size();
    while (i < size) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const std::uint8_t kind = kByteClass[b];
        if (kind == 0) {
            ++i;
            continue;
        }
        if (kind == 2) {
            const int length = sequenceAt(text, i);
            if (length > 0) {
                i += static_cast<std::size_t>(length);
                continue;
            }
            out.append(text.data() + plain, i - plain);
            out.append(kReplacement);
            i += static_cast<std::size_t>(-length);
            plain = i;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        appendEscape(out, b);
        plain = ++i;
    }
    out.append(text.data() + plain, size - plain);
    out.push_back('"');
}

void appendAssignmentLine(std::string &out, const AssignmentRow &row)
{
    out.append("{\"user_id\":");
    appendJsonString(out, row.userId);
    out.append(",\"role\":");
    appendJsonString(out, row.role);
    out.append(",\"updated_at\":");
    appendJsonString(out, row.updatedAt);
    out.append(",\"from_address\":");
    appendJsonString(out, row.fromAddress);
    out.append("}\n", 2);
}

void appendAuditLine(std::string &out, const AuditRow &row)
{
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row.id);
    (void)ec; // 24 places hold any long long
    out.append("{\"id\":");
    out.append(digits, static_cast<std::size_t>(end - digits));
    out.append(",\"at\":");
    appendJsonString(out, row.at);
    out.append(",\"client_address\":");
    appendJsonString(out, row.clientAddress);
    out.append(",\"server\":");
    appendNullable(out, row.server);
    out.append(",\"user_id\":");
    appendJsonString(out, row.userId);
    out.append(",\"role_before\":");
    appendNullable(out, row.before);
    out.append(",\"role_after\":");
    appendNullable(out, row.after);
    if (row.note) {
        out.append(",\"note\":");
        appendJsonString(out, *row.note);
    }
    out.append("}\n", 2);
}

} // namespace rolvane::server
