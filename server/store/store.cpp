#include "store.h"

#include <algorithm>
#include <cstring>
#include <libpq-fe.h>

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

bool isPostgres(std::string_view db)
{
    // As libpq tells a connection string from a database name: a URI, or any "=".
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0 ||
           db.find('=') != std::string_view::npos;
}

Result<std::string> postgresShown(const std::string &db)
{
    static constexpr const char *kUnparsable =
        "a PostgreSQL connection string that libpq cannot parse (not shown: it may hold a password)";
    // libpq's own parser, so that what is shown is what libpq will use, whatever the spelling (a
    // percent-encoded key, a "?" or "@" in a password). Its error message is not passed on: it
    // quotes the offending part of the string, which may be the password.
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) {
        // An unencoded "@" in the password: libpq splits at the first and takes the rest for the
        // host, the port or the database name, and its messages would quote that part.
        const auto start = db.find("://") + 3;
        const auto end = db.find('?', start);
        const std::string_view authority = std::string_view(db).substr(start, end - start);
        if (std::count(authority.begin(), authority.end(), '@') > 1)
            return Failure{
                "a PostgreSQL URI with more than one \"@\" before its parameters (write an \"@\" in "
                "the password as %40; not shown: it may hold a password)"};
    }
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(db.c_str(), &error);
    if (error)
        PQfreemem(error);
    if (!options)
        return Failure{
            "a PostgreSQL connection string that libpq cannot parse (not shown: it may hold a password)"};
    std::string shown;
    for (const char *wanted : {"host", "hostaddr", "port", "dbname", "user", "options"}) {
        for (const PQconninfoOption *option = options; option->keyword; ++option) {
            if (std::strcmp(option->keyword, wanted) != 0 || !option->val || !*option->val)
                continue;
            // A key=value text as libpq reads it back: quoted when it holds a space or a quote.
            std::string value = option->val;
            // libpq would refuse a port that is not a number at connect, quoting it; it is what
            // follows a password's unencoded "@" or ":", so it is refused here, unquoted.
            if (std::strcmp(wanted, "port") == 0 &&
                value.find_first_not_of("0123456789,") != std::string::npos) {
                PQconninfoFree(options);
                return Failure{kUnparsable};
            }
            if (value.find_first_of(" '\\") != std::string::npos) {
                std::string escaped = "'";
                for (char c : value) {
                    if (c == '\'' || c == '\\')
                        escaped += '\\';
                    escaped += c;
                }
                value = escaped + "'";
            }
            shown += (shown.empty() ? "" : " ") + std::string(wanted) + "=" + value;
        }
    }
    PQconninfoFree(options);
    return shown.empty() ? std::string("PostgreSQL with libpq's defaults") : shown;
}

bool mayHoldPassword(const std::string &db)
{
    if (!isPostgres(db))
        return false;
    if (!postgresShown(db))
        return true;
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(db.c_str(), &error);
    if (error)
        PQfreemem(error);
    if (!options)
        return true;
    bool found = false;
    for (const PQconninfoOption *option = options; option->keyword; ++option)
        if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val)
            found = true;
    PQconninfoFree(options);
    return found;
}

std::string redactedDb(const std::string &db)
{
    if (!isPostgres(db))
        return db;
    auto shown = postgresShown(db);
    return shown ? shown.value() : shown.error();
}

} // namespace rolvane::server
