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
};

// Fails (with a message for the diagnostic output) on text that is not JSON, a top level that
// is not an object, an "error" that is not a string, or no "error" and no object "payload".
Result<RoleListReply> parseRoleListReply(std::string_view text);

// The error text of an assignment reply that is a JSON object with an "error" member (a value
// that is not a string is given as its JSON text); nothing for every other reply.
std::optional<std::string> assignmentReplyError(std::string_view text);

} // namespace rolvane
