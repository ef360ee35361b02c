#pragma once
// The audit-archive subcommand: the oldest audit rows moved into a gzip file of JSON lines, the
// file made durable before any row is removed, and the removal recorded in the log itself.

#include <ostream>
#include <string>

namespace rolvane::server {

// Archives the rows before `before` (the log's time form) into `file`, which must not exist;
// serverName goes into the row that records the archive. Exit status: 0, or 1 with the reason on
// stderr. What was archived is told on `out`.
int archiveAudit(const std::string &dbPath, const std::string &before, const std::string &file,
                 const std::string &serverName, std::ostream &out);

} // namespace rolvane::server
