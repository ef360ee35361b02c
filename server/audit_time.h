#pragma once
// Points in time as an operator gives them to the audit subcommands, turned into the audit log's
// own form (2026-03-01T12:00:00.000Z, UTC), which sorts as text in time order.

#include "core/result.h"

#include <string>

namespace rolvane::server {

// Accepts YYYY-MM-DD, optionally followed by "T" or a space and HH:MM, then optionally :SS and a
// fraction of 1 to 3 digits, then optionally "Z" or an offset +HH:MM / -HH:MM (no zone: UTC). A
// date alone is its midnight, UTC. `flag` names the option in the error.
Result<std::string> parseAuditTime(const std::string &flag, const std::string &text);

} // namespace rolvane::server
