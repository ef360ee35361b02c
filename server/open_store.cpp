/*
 * Chooses the storage backend from db alone: what isPostgres() accepts opens a PgStore, anything
 * else a SqliteStore, with the same arguments passed to either.
 */
#include "open_store.h"

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace rolvane::server {

Result<std::unique_ptr<Store>> openStore(const std::string &db, const std::string &serverName, bool readOnly,
                                         IndexBuildNotice indexBuild)
{
    if (isPostgres(db))
        return PgStore::open(db, serverName, readOnly, std::move(indexBuild));
    return SqliteStore::open(db, serverName, readOnly, std::move(indexBuild));
}

} // namespace rolvane::server
