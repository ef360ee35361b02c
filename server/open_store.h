#pragma once
// The choice of store, made above the stores: a SQLite file or a PostgreSQL database, by what the
// database setting names.

#include "core/result.h"
#include "store/store.h"

#include <memory>
#include <string>

namespace rolvane::server {

// Opens the store `db` names, creating or migrating its schema unless read-only. serverName goes
// into each audit row this process writes; indexBuild is told around an upgrade's long step.
Result<std::unique_ptr<Store>> openStore(const std::string &db, const std::string &serverName,
                                         bool readOnly = false, IndexBuildNotice indexBuild = {});

} // namespace rolvane::server
