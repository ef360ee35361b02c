#pragma once
// Strict UTF-8 check: no overlong forms, no surrogates, nothing past U+10FFFF.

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

} // namespace rolvane
