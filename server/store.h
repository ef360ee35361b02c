#pragma once
// The SQLite database: current assignments and the append-only audit log. WAL with
// synchronous=FULL, so a committed transaction survives a crash or a power cut. User IDs are
// stored in their canonical form (provider lower-cased).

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
    std::string userId; // canonical
    std::string role;   // "None" removes the user's role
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
    static constexpr int kSchemaVersion = 2;
    // The write-ahead log is cut back to this size after a checkpoint.
    static constexpr long long kJournalSizeLimit = 16 * 1024 * 1024;

    // Creates the database and its schema when missing (not when read-only).
    static Result<std::unique_ptr<Store>> open(const std::string &path, bool readOnly = false);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Applies the groups (one request's changes each) in one transaction that is on disk when this
    // returns. A group that fails is undone alone and gets its error; the others are stored. When
    // the transaction itself fails, every group gets the error and nothing is stored.
    std::vector<std::optional<std::string>> apply(const std::vector<const std::vector<Change> *> &groups,
                                                  std::string_view at);
    // One group alone.
    Result<bool> apply(const std::vector<Change> &changes, std::string_view at);

    // Copies the write-ahead log into the database and empties it. Called when writes have paused,
    // so a burst's log does not stay on disk while the server idles.
    Result<bool> checkpoint();

    Result<bool> forEachAssignment(const std::function<void(const AssignmentRow &)> &visit);
    Result<bool> forEachAuditEntry(const std::function<void(const AuditRow &)> &visit);

private:
    explicit Store(sqlite3 *db) : db_(db) {}
    void migrate();
    void prepareWrites();
    void applyOne(const std::vector<Change> &changes, std::string_view at);
    void leaveTransaction();

    sqlite3 *db_;
    std::unique_ptr<Statement> begin_, commit_, rollback_, savepoint_, release_, rollbackTo_, selectRole_,
        upsert_, remove_, audit_;
};

} // namespace rolvane::server
