#pragma once
// The rule for a user ID: id, "@", and a provider among steam, discord and northwood.

#include <string>
#include <string_view>

namespace rolvane {

// Valid when the text holds exactly one "@" and what follows it, lower-cased, is a known
// provider. Nothing is trimmed; the part before "@" may be anything, even empty.
bool isValidUserId(std::string_view text);

// The one identity of a valid user ID: the provider lower-cased, the ID part as typed. The tool
// accepts a provider in any case, so "x@STEAM" and "x@steam" are the same user.
std::string canonicalUserId(std::string_view validUserId);

} // namespace rolvane
