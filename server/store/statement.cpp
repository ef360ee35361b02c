/*
 * Wraps one sqlite3_stmt from preparation to finalization and turns SQLite's error codes into
 * exceptions. A caller binds parameters, steps and reads the current row's columns, then resets
 * before binding again, because SQLite refuses a bind on a statement in mid-run. run() joins the
 * stepping and the reset for statements whose rows nobody reads.
 */
#include "statement.h"

#include <sqlite3.h>
#include <stdexcept>

namespace rolvane::server {

Statement::Statement(sqlite3 *db, std::string_view sql) : db_(db)
{
    // The explicit length lets the view come without a terminating NUL.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot prepare SQL: ") + sqlite3_errmsg(db_));
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

Statement &Statement::bind(int index, std::string_view text, Copy copy)
{
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          copy == Copy::Yes ? SQLITE_TRANSIENT : SQLITE_STATIC) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot bind a value: ") + sqlite3_errmsg(db_));
    return *this;
}

Statement &Statement::bindInteger(int index, long long value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot bind a value: ") + sqlite3_errmsg(db_));
    return *this;
}

Statement &Statement::bindNullable(int index, const std::optional<std::string> &text, Copy copy)
{
    // With Copy::No the bound pointer leads into the caller's optional, which must then stay
    // unchanged until the reset.
    if (text)
        return bind(index, std::string_view(*text), copy);
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot bind a value: ") + sqlite3_errmsg(db_));
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Copied before the reset, which may replace the connection's message. The reset ends the
    // failed run but keeps the bindings.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw std::runtime_error(message);
}

void Statement::run()
{
    while (step()) {
    }
    reset();
}

void Statement::reset()
{
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old values; once cleared, a parameter not bound again is NULL.
    sqlite3_clear_bindings(stmt_);
}

std::optional<std::string> Statement::text(int column) const
{
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
        return std::nullopt;
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    // Taking the byte count keeps text after an embedded NUL.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string_view> Statement::view(int column) const
{
    // The text first, then its length in that form (the order SQLite asks for). No text is NULL,
    // or no memory to convert a number into text.
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    if (!data) {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
            return std::nullopt;
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

long long Statement::integer(int column) const
{
    // A NULL column reads as 0.
    return sqlite3_column_int64(stmt_, column);
}

} // namespace rolvane::server
