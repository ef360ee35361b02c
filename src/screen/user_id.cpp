/*
 * Decides by form alone whether a text is a user id: exactly one '@', followed by a known provider
 * name in any letter case.
 */
#include "screen/user_id.h"

#include <array>

namespace rolvane {
namespace {

// Providers are ASCII names, so only ASCII letters need folding.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    // `lower` must already be in lower case, since only `text` is folded.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

// In "42@Steam" the part after '@' is folded and matches "steam"; "42@steam@discord" fails on its
// second '@'.
bool isValidUserId(std::string_view text)
{
    const auto at = text.find('@');
    if (text.empty() || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view provider = text.substr(at + 1);
    static constexpr std::array<std::string_view, 3> kProviders{"steam", "discord", "northwood"};
    for (auto known : kProviders)
        if (equalsIgnoringAsciiCase(provider, known))
            return true;
    return false;
}

} // namespace rolvane
