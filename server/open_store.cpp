#include "open_store.h"

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace rolvane::server {

Result<std::unique_ptr<Store>> openStore(const std::string &db, const std::string &serverName, bool readOnly)
{
    if (isPostgres(db))
        return PgStore::open(db, serverName, readOnly);
    return SqliteStore::open(db, serverName, readOnly);
}

} // namespace rolvane::server
