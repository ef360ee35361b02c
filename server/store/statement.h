#pragma once
// A prepared SQLite statement: outside values only ever reach SQL as bound parameters.

#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace rolvane::server {

class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql); // throws std::runtime_error when SQL fails to prepare
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // SQLite copies a bound text, or with Copy::No reads it where it is until the statement is
    // reset: for text that outlives the statement's run, such as the writer's rows.
    enum class Copy { Yes, No };
    // Parameters count from 1; nullopt binds NULL.
    Statement &bind(int index, std::string_view text, Copy copy = Copy::Yes);
    Statement &bindInteger(int index, long long value);
    Statement &bindNullable(int index, const std::optional<std::string> &text, Copy copy = Copy::Yes);
    // True while a row is available; false when done. Throws on failure.
    bool step();
    // Steps to the end and makes the statement ready for new bindings.
    void run();
    void reset();

    std::optional<std::string> text(int column) const;
    // The same without a copy: valid until the next step or reset.
    std::optional<std::string_view> view(int column) const;
    long long integer(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

} // namespace rolvane::server
