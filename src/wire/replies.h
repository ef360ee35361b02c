#pragma once
// How the screen reads the role server's replies.

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rolvane {

// A role-list reply: either the server's error text or its role names in reply order.
struct RoleListReply {
    bool isError = false;
    std::string error;
    std::vector<std::string> roles;
    std::size_t tooLong = 0;   // names left out for their length (each time they came)
    std::size_t pastLimit = 0; // names left out once the list was full (each time they came)
};

// What of a role list is kept: the first names up to a count, each up to a length in UTF-16 code
// units (the characters a window counts). Names past them are only counted, so a large list
// costs little more than its reading.
struct RoleListLimits {
    std::size_t maxRoles = std::size_t(-1);
    std::size_t maxNameLength = std::size_t(-1);
};

// Fails (with a message for the diagnostic output) on text that is not JSON, a top level that
// is not an object, an "error" that is not a string, or no "error" and no object "payload".
Result<RoleListReply> parseRoleListReply(std::string_view text, RoleListLimits limits = {});

// The error text of an assignment reply that is a JSON object with an "error" member (a value
// that is not a string is given as its JSON text); nothing for every other reply.
std::optional<std::string> assignmentReplyError(std::string_view text);

} // namespace rolvane
