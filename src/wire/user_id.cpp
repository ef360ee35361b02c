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

} // namespace rolvane
