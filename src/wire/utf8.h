#pragma once
// Strict UTF-8 check: no overlong forms, no surrogates, nothing past U+10FFFF; and the length
// of UTF-8 text as a UTF-16 window counts it.

#include <optional>
#include <string>
#include <string_view>

namespace rolvane {

// The byte offset of the first malformed sequence, or nothing when the bytes are valid UTF-8.
std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes);
inline bool isValidUtf8(std::string_view bytes)
{
    return !firstInvalidUtf8(bytes);
}

// The UTF-16 code units of valid UTF-8 text: one per sequence, two for one past U+FFFF (a
// surrogate pair). Qt's strings and the window count characters this way.
std::size_t utf16Length(std::string_view utf8);

} // namespace rolvane
