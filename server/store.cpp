#include "store.h"

#include "pg_store.h"
#include "sqlite_store.h"

namespace rolvane::server {

Result<bool> Store::apply(const std::vector<Change> &changes, std::string_view at)
{
    const auto errors = apply(std::vector<const std::vector<Change> *>{&changes}, at);
    if (errors.front())
        return Failure{*errors.front()};
    return true;
}

std::optional<std::string> unstorable(const Change &change)
{
    for (unsigned char c : change.userId)
        if (c < 0x20 || c == 0x7f)
            return "the user ID holds a control character";
    if (change.address.find('\0') != std::string::npos)
        return "the client address holds a NUL character";
    return std::nullopt;
}

bool isPostgresUri(std::string_view db)
{
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string redactedDb(std::string_view db)
{
    if (!isPostgresUri(db))
        return std::string(db);
    std::string text(db);
    // postgresql://user:password@host...: the password ends at the last "@" of the authority.
    const auto authority = text.find("://") + 3;
    const auto authorityEnd = text.find_first_of("/?", authority);
    const auto at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authority) {
        const auto colon = text.find(':', authority);
        if (colon != std::string::npos && colon < at)
            text.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=... among the parameters.
    for (std::size_t from = text.find('?'); from != std::string::npos;) {
        const auto key = from + 1;
        const auto end = text.find('&', key);
        if (text.compare(key, 9, "password=") == 0)
            text.replace(key + 9, (end == std::string::npos ? text.size() : end) - key - 9, "***");
        from = text.find('&', key);
    }
    return text;
}

Result<std::unique_ptr<Store>> openStore(const std::string &db, const std::string &serverName, bool readOnly)
{
    if (isPostgresUri(db))
        return PgStore::open(db, serverName, readOnly);
    return SqliteStore::open(db, serverName, readOnly);
}

} // namespace rolvane::server
