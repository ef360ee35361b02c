#pragma once
// The SQLite database: current assignments and the append-only audit log. WAL with
// synchronous=FULL, so a committed transaction survives a crash or a power cut.

#include "core/result.h"
#include "statement.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace rolvane::server {

struct Change {
    std::string userId;
    std::string role; // "None" removes the user's role
    std::string address;
};

struct AssignmentRow {
    std::string userId, role, updatedAt, fromAddress;
};

struct AuditRow {
    long long id = 0;
    std::string at, clientAddress, userId;
    std::optional<std::string> before, after; // nullopt: no role
};

class Store {
public:
    static constexpr int kSchemaVersion = 1;

    // Creates the database and its schema when missing (not when read-only).
    static Result<std::unique_ptr<Store>> open(const std::string &path, bool readOnly = false);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Applies every change in one transaction that is on disk when this returns; on failure
    // none is applied.
    Result<bool> apply(const std::vector<Change> &changes, std::string_view at);

    Result<bool> forEachAssignment(const std::function<void(const AssignmentRow &)> &visit);
    Result<bool> forEachAuditEntry(const std::function<void(const AuditRow &)> &visit);

private:
    explicit Store(sqlite3 *db) : db_(db) {}
    void migrate();
    void prepareWrites();

    sqlite3 *db_;
    std::unique_ptr<Statement> begin_, commit_, rollback_, selectRole_, upsert_, remove_, audit_;
};

} // namespace rolvane::server
