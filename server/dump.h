#pragma once
// The read-only subcommands: the current assignments and the audit log, one JSON object a line.

#include "store/store.h"

#include <ostream>
#include <string>

namespace rolvane::server {

// Exit status: 0, or 1 with the reason on stderr.
int printAssignments(const std::string &dbPath, std::ostream &out);
int printAudit(const std::string &dbPath, const AuditFilter &filter, std::ostream &out);

} // namespace rolvane::server
