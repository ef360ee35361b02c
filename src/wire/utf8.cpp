/*
 * Walks UTF-8 bytes to find the first malformed sequence or to count UTF-16 units; the count does
 * no checking of its own and relies on well-formed input.
 */
#include "wire/utf8.h"

namespace rolvane {

std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // past U+10FFFF
        } else {
            // Stray continuation bytes end up here, as do C0, C1 and F5 to FF, which start no
            // valid sequence.
            return i;
        }
        // Must come before the reads below: with E2 82 at the very end, len is 3 and s[i + 2]
        // would lie past the data.
        if (i + len > n)
            return i;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return i;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        i += len;
    }
    return std::nullopt;
}

std::size_t utf16Length(std::string_view utf8)
{
    // Counted by lead bytes: a four-byte sequence is the only kind past U+FFFF.
    std::size_t units = 0;
    // Continuation bytes add nothing: C3 A9 F0 9F 98 80 gives 1 for C3 and 2 for F0, so 3 units.
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if ((u & 0xC0) != 0x80)
            units += u >= 0xF0 ? 2 : 1;
    }
    return units;
}

} // namespace rolvane
