/*
 * Decides whether a user ID has an accepted shape, and gives the form in which two spellings of
 * one user compare equal.
 */
#include "wire/user_id.h"

#include "core/ascii.h"

#include <array>

namespace rolvane {

bool isValidUserId(std::string_view text)
{
    const auto at = text.find('@');
    if (text.empty() || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        return false;
    // Providers are ASCII names, so only ASCII letters need folding.
    const std::string provider = asciiLowered(text.substr(at + 1));
    static constexpr std::array<std::string_view, 3> kProviders{"steam", "discord", "northwood"};
    for (auto known : kProviders)
        if (provider == known)
            return true;
    return false;
}

std::string canonicalUserId(std::string_view validUserId)
{
    // A valid ID has one "@", so searching from the end finds the same one; text without any comes
    // back unchanged.
    const auto at = validUserId.rfind('@');
    if (at == std::string_view::npos)
        return std::string(validUserId);
    return std::string(validUserId.substr(0, at + 1)) + asciiLowered(validUserId.substr(at + 1));
}

} // namespace rolvane
