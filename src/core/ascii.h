#pragma once
// Letter case folding for protocol names (providers, charsets, parameters): ASCII only, so the
// result never depends on a locale.

#include <string>
#include <string_view>

namespace rolvane {

inline char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowered(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = asciiLower(c);
    return out;
}

} // namespace rolvane
