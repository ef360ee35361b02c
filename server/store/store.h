#pragma once
// Where assignments and the append-only audit log live: a SQLite file on this machine, or a
// PostgreSQL database that several role servers share. Both give the same meaning: a group of
// changes is applied whole or not at all, and apply() returns only once it has committed.
// User IDs are stored in their canonical form (provider lower-cased).

#include "core/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rolvane::server {

struct Change {
    std::string userId; // canonical
    std::string role;   // "None" removes the user's role
    std::string address;
};

// The rows the readers below visit: views into the database's own row, valid during the visit
// only, so that reading millions copies none of them.
struct AssignmentRow {
    std::string_view userId, role, updatedAt, fromAddress;
};

struct AuditRow {
    long long id = 0;
    std::string_view at, clientAddress, userId;
    std::optional<std::string_view> server; // the role server that made the change; nullopt in old rows
    std::optional<std::string_view> before, after; // nullopt: no role
    std::optional<std::string_view> note;          // what a row that is no change records (an archive)
};

// Which audit rows to read. Times are in the log's own form (see parseAuditTime), so that they
// compare as text.
struct AuditFilter {
    std::optional<std::string> userId; // canonical
    std::optional<std::string> since;  // at or after
    std::optional<std::string> until;  // before
    // The archive's choice instead: the log from its start, in its order, up to the first row at
    // or after this time. Its rows are then exactly an ID range.
    std::optional<std::string> leadingBefore;

    bool filtered() const { return userId || since || until; }
};

// Audit rows written to an archive file, to be removed: IDs first to last, count rows in all.
struct ArchivedRows {
    long long firstId = 0, lastId = 0, count = 0;
};

// Told before (false) and after (true) the one long step of a schema upgrade: building the audit
// log's indexes over every row it already holds. Not told when a new store is created.
using IndexBuildNotice = std::function<void(bool done)>;

class Store {
public:
    virtual ~Store() = default;

    // Applies the groups (one request's changes each) in one transaction that is durable when this
    // returns. A group that fails is undone alone and gets its error; the others are stored. When
    // the transaction itself fails (or its outcome is unknown), every group gets the error.
    virtual std::vector<std::optional<std::string>>
    apply(const std::vector<const std::vector<Change> *> &groups, std::string_view at) = 0;
    // One group alone.
    Result<bool> apply(const std::vector<Change> &changes, std::string_view at);

    // Called when writes have paused (e.g. to empty SQLite's write-ahead log).
    virtual Result<bool> idle() { return true; }

    // The connection to the database is known to be lost: writes fail at once until reconnect()
    // succeeds. Never true for a local file.
    virtual bool lost() const { return false; }
    // Called while idle: false when the database has closed the connection meanwhile (seen without
    // a round trip). Never false for a local file.
    virtual bool alive() { return !lost(); }
    // Tries once to connect again, bounded in time.
    virtual Result<bool> reconnect() { return true; }

    virtual Result<bool> forEachAssignment(const std::function<void(const AssignmentRow &)> &visit) = 0;
    // Filtered rows come in time order (then ID order), answered by an index; all come in ID order.
    virtual Result<bool> forEachAuditEntry(const AuditFilter &filter,
                                           const std::function<void(const AuditRow &)> &visit) = 0;
    Result<bool> forEachAuditEntry(const std::function<void(const AuditRow &)> &visit)
    {
        return forEachAuditEntry(AuditFilter{}, visit);
    }

    // In one transaction: removes the audit rows `rows` names, provided exactly that many are there
    // (else nothing changes), and appends a row with `note` from `address` at `at` that accounts
    // for them. The append-only guard is lifted for that transaction alone.
    virtual Result<bool> removeArchived(const ArchivedRows &rows, const std::string &note,
                                        const std::string &address, std::string_view at) = 0;
};

// Why a change cannot be stored as it is (a control character in its user ID, which neither store
// keeps), or nothing. Both stores refuse such a request with this answer.
std::optional<std::string> unstorable(const Change &change);

// A PostgreSQL connection string (a postgresql:// URI, or key=value pairs) rather than a file path.
bool isPostgres(std::string_view db);
// A PostgreSQL connection string as it may be shown in logs and errors: host, port, database, user
// and options as libpq reads them, never a password; the failure when libpq cannot parse it (a
// message that quotes none of it).
Result<std::string> postgresShown(const std::string &db);
// A connection string that holds a password (or that libpq cannot parse, so may hold one).
bool mayHoldPassword(const std::string &db);
// The database as it may be shown: a file path as it is, a connection string as postgresShown.
std::string redactedDb(const std::string &db);

} // namespace rolvane::server
