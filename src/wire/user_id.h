#pragma once
// The rule for a user ID: id, "@", and a provider among steam, discord and northwood.

#include <string_view>

namespace rolvane {

// Valid when the text holds exactly one "@" and what follows it, lower-cased, is a known
// provider. Nothing is trimmed; the part before "@" may be anything, even empty.
bool isValidUserId(std::string_view text);

} // namespace rolvane
