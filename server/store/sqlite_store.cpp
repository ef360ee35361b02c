#include "sqlite_store.h"

#include "role_catalog.h"

#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>

#ifdef ROLVANE_FAULT_HOOKS
#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace rolvane::server {
namespace {

void runFixed(sqlite3 *db, std::string_view sql)
{
    Statement(db, sql).run();
}

#ifdef ROLVANE_FAULT_HOOKS
// Tests only (the rolvane-server-faults build): while the file ROLVANE_FAULT_BUSY_WHILE names
// exists, a database locked by another process keeps the commit waiting however long that takes;
// once the file is gone, the commit gives up at once. A test that holds the lock thus decides
// when the waiting ends by what it has seen, not by how fast the machine is.
int busyWhileMarker(void *marker, int)
{
    if (!std::filesystem::exists(static_cast<const char *>(marker)))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
}
#endif

void setBusyWait(sqlite3 *db)
{
#ifdef ROLVANE_FAULT_HOOKS
    if (const char *marker = std::getenv("ROLVANE_FAULT_BUSY_WHILE"); marker && *marker) {
        sqlite3_busy_handler(db, busyWhileMarker, const_cast<char *>(marker));
        return;
    }
#endif
    sqlite3_busy_timeout(db, 5000);
}

// Version 1: the tables, and triggers that keep the audit log append-only.
constexpr std::string_view kSchemaV1[] = {
    "CREATE TABLE IF NOT EXISTS assignments ("
    " user_id TEXT PRIMARY KEY NOT NULL, role TEXT NOT NULL,"
    " updated_at TEXT NOT NULL, from_address TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS audit ("
    " id INTEGER PRIMARY KEY, at TEXT NOT NULL, client_address TEXT NOT NULL,"
    " user_id TEXT NOT NULL, role_before TEXT, role_after TEXT)",
    "CREATE TRIGGER IF NOT EXISTS audit_no_update BEFORE UPDATE ON audit"
    " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END",
    "CREATE TRIGGER IF NOT EXISTS audit_no_delete BEFORE DELETE ON audit"
    " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END",
    "PRAGMA user_version = 1",
};

// The canonical form of a stored user ID: the provider (after the only "@") lower-cased. SQLite's
// lower() folds ASCII letters only, as the server does.
#define ROLVANE_CANONICAL(column)                                                                            \
    "substr(" column ", 1, instr(" column ", '@')) || lower(substr(" column ", instr(" column ", '@') + 1))"

// Version 2: one identity per user. Rows that differ only in the provider's case are merged into
// the most recently updated one (the merge is audited), and the audit log's user IDs take the same
// form, its append-only guard lifted for that one update.
constexpr std::string_view
    kSchemaV2
        [] =
            {
                "CREATE TEMP TABLE merged AS SELECT a.user_id AS user_id, a.role AS role,"
                " " ROLVANE_CANONICAL(
                    "a.user_id") " AS canonical,"
                                 " (SELECT b.role FROM assignments b WHERE " ROLVANE_CANONICAL("b.user_id") " = " ROLVANE_CANONICAL(
                                     "a.user_id") " ORDER BY b.updated_at DESC, b.user_id DESC LIMIT 1) AS "
                                                  "kept"
                                                  " FROM assignments a WHERE EXISTS (SELECT 1 FROM "
                                                  "assignments b WHERE b.user_id <> a.user_id AND"
                                                  " " ROLVANE_CANONICAL("b.user_id") " = " ROLVANE_CANONICAL(
                                                      "a.user_id") " AND (b.updated_at > a.updated_at"
                                                                   " OR (b.updated_at = a.updated_at AND "
                                                                   "b.user_id > a.user_id)))",
                "DELETE FROM assignments WHERE user_id IN (SELECT user_id FROM merged)",
                "UPDATE assignments SET user_id = " ROLVANE_CANONICAL(
                    "user_id") " WHERE user_id <> " ROLVANE_CANONICAL("user_id"),
                "DROP TRIGGER audit_no_update",
                "UPDATE audit SET user_id = " ROLVANE_CANONICAL(
                    "user_id") " WHERE user_id <> " ROLVANE_CANONICAL("user_id"),
                "CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit"
                " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END",
                "INSERT INTO audit (at, client_address, user_id, role_before, role_after)"
                " SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'schema 2 merge', canonical, role, kept FROM "
                "merged",
                "DROP TABLE merged",
                "PRAGMA user_version = 2",
};
#undef ROLVANE_CANONICAL

// Version 3: each audit row names the role server that made the change (rows before it do not).
constexpr std::string_view kSchemaV3[] = {
    "ALTER TABLE audit ADD COLUMN server TEXT",
    "PRAGMA user_version = 3",
};

// Version 4: the audit log answers by user and by time from an index, and a row may carry a note
// (an archive's account of the rows it removed).
constexpr std::string_view kSchemaV4[] = {
    "ALTER TABLE audit ADD COLUMN note TEXT",
    "CREATE INDEX IF NOT EXISTS audit_user_at ON audit (user_id, at, id)",
    "CREATE INDEX IF NOT EXISTS audit_at ON audit (at, id)",
    "PRAGMA user_version = 4",
};

constexpr std::string_view kAuditNoDelete = "CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit"
                                            " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END";

} // namespace

Result<std::unique_ptr<Store>> SqliteStore::open(const std::string &path, const std::string &serverName,
                                                 bool readOnly, IndexBuildNotice indexBuild,
                                                 CheckpointPolicy checkpoints)
{
    sqlite3 *db = nullptr;
    // A reader (a subcommand) uses its connection from one thread alone: no lock around each call,
    // which at three calls a column was a sixth of reading a million rows.
    const int flags =
        readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return Failure{"cannot open the database " + path + ": " + message};
    }
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, serverName));
    try {
        setBusyWait(db);
        if (!readOnly) {
            {
                Statement wal(db, "PRAGMA journal_mode=WAL");
                if (!wal.step() || wal.text(0) != "wal")
                    throw std::runtime_error("the database cannot use write-ahead logging");
            }
            runFixed(db, "PRAGMA synchronous=FULL");
            runFixed(db, "PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit));
            store->migrate(indexBuild);
            store->prepareWrites();
#ifdef ROLVANE_FAULT_HOOKS
            // Tests only: checkpoints every few pages, so that a kill lands in one.
            if (const char *pages = std::getenv("ROLVANE_FAULT_CHECKPOINT_PAGES"); pages && *pages) {
                checkpoints.backlogPages = std::atoi(pages);
                checkpoints.catchUpPages = 4 * checkpoints.backlogPages;
            }
#endif
            store->checkpointer_ = std::make_unique<WalCheckpointer>(path, std::move(checkpoints));
            // Replaces SQLite's own checkpoints after a commit, which would run on this thread.
            sqlite3_wal_hook(db, &SqliteStore::walCommitted, store.get());
        } else {
            Statement version(db, "PRAGMA user_version");
            version.step();
            if (version.integer(0) != kSchemaVersion)
                throw std::runtime_error("not a role server database of schema version " +
                                         std::to_string(kSchemaVersion));
        }
    } catch (const std::exception &e) {
        return Failure{"database " + path + ": " + e.what()};
    }
    return std::unique_ptr<Store>(std::move(store));
}

SqliteStore::~SqliteStore()
{
    sqlite3_wal_hook(db_, nullptr, nullptr);
    checkpointer_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    savepoint_.reset();
    release_.reset();
    rollbackTo_.reset();
    selectRole_.reset();
    upsert_.reset();
    remove_.reset();
    audit_.reset();
    sqlite3_close(db_);
}

int SqliteStore::walCommitted(void *store, sqlite3 *, const char *, int logPages)
{
    static_cast<SqliteStore *>(store)->checkpointer_->committed(logPages);
    return SQLITE_OK;
}

WalCheckpointer::Stats SqliteStore::checkpointStats()
{
    return checkpointer_ ? checkpointer_->stats() : WalCheckpointer::Stats{};
}

void SqliteStore::migrate(const IndexBuildNotice &indexBuild)
{
    runFixed(db_, "BEGIN IMMEDIATE");
    try {
        Statement version(db_, "PRAGMA user_version");
        version.step();
        const long long current = version.integer(0);
        version.reset();
        if (current > kSchemaVersion)
            throw std::runtime_error("its schema version " + std::to_string(current) +
                                     " is newer than this server's " + std::to_string(kSchemaVersion));
        if (current < 1)
            for (auto sql : kSchemaV1)
                runFixed(db_, sql);
        if (current < 2)
            for (auto sql : kSchemaV2)
                runFixed(db_, sql);
        if (current < 3)
            for (auto sql : kSchemaV3)
                runFixed(db_, sql);
        if (current < 4) {
            const bool upgrade = current >= 1 && indexBuild;
            if (upgrade)
                indexBuild(false);
            for (auto sql : kSchemaV4)
                runFixed(db_, sql);
            if (upgrade)
                indexBuild(true);
        }
        runFixed(db_, "COMMIT");
    } catch (...) {
        runFixed(db_, "ROLLBACK");
        throw;
    }
}

void SqliteStore::prepareWrites()
{
    begin_ = std::make_unique<Statement>(db_, "BEGIN IMMEDIATE");
    commit_ = std::make_unique<Statement>(db_, "COMMIT");
    rollback_ = std::make_unique<Statement>(db_, "ROLLBACK");
    savepoint_ = std::make_unique<Statement>(db_, "SAVEPOINT request");
    release_ = std::make_unique<Statement>(db_, "RELEASE request");
    rollbackTo_ = std::make_unique<Statement>(db_, "ROLLBACK TO request");
    selectRole_ = std::make_unique<Statement>(db_, "SELECT role FROM assignments WHERE user_id = ?1");
    upsert_ = std::make_unique<Statement>(
        db_, "INSERT INTO assignments (user_id, role, updated_at, from_address) VALUES (?1, ?2, ?3, ?4)"
             " ON CONFLICT (user_id) DO UPDATE SET role = excluded.role,"
             " updated_at = excluded.updated_at, from_address = excluded.from_address");
    remove_ = std::make_unique<Statement>(db_, "DELETE FROM assignments WHERE user_id = ?1");
    audit_ = std::make_unique<Statement>(
        db_, "INSERT INTO audit (at, client_address, user_id, role_before, role_after, server)"
             " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
}

void SqliteStore::applyOne(const std::vector<Change> &changes, std::string_view at)
{
    for (const auto &change : changes)
        if (auto why = unstorable(change))
            throw std::runtime_error(*why);
    // Every text here outlives the statement's run, which resets it: SQLite need not copy them.
    constexpr auto inPlace = Statement::Copy::No;
    for (const auto &change : changes) {
        selectRole_->bind(1, change.userId, inPlace);
        std::optional<std::string> before;
        if (selectRole_->step())
            before = selectRole_->text(0);
        selectRole_->reset();
        std::optional<std::string> after;
        if (change.role == kNoRole) {
            remove_->bind(1, change.userId, inPlace).run();
        } else {
            after = change.role;
            upsert_->bind(1, change.userId, inPlace)
                .bind(2, change.role, inPlace)
                .bind(3, at, inPlace)
                .bind(4, change.address, inPlace)
                .run();
        }
        audit_->bind(1, at, inPlace)
            .bind(2, change.address, inPlace)
            .bind(3, change.userId, inPlace)
            .bindNullable(4, before, inPlace)
            .bindNullable(5, after, inPlace)
            .bind(6, serverName_, inPlace)
            .run();
    }
}

void SqliteStore::leaveTransaction()
{
    // A statement left mid-step can make ROLLBACK fail; reset them all first. If the connection is
    // still inside a transaction afterwards, every later BEGIN would fail: try once more, and
    // apply() checks again before its next BEGIN.
    for (auto *statement : {selectRole_.get(), upsert_.get(), remove_.get(), audit_.get()})
        statement->reset();
    for (int attempt = 0; attempt < 2 && !sqlite3_get_autocommit(db_); ++attempt) {
        try {
            rollback_->run();
        } catch (const std::exception &) {
            // Checked again by the loop and before the next transaction.
        }
    }
}

std::vector<std::optional<std::string>>
SqliteStore::apply(const std::vector<const std::vector<Change> *> &groups, std::string_view at)
{
    std::vector<std::optional<std::string>> errors(groups.size());
    const auto failAll = [&](const std::string &message) {
        for (auto &error : errors)
            error = message;
        return errors;
    };
    if (!sqlite3_get_autocommit(db_)) {
        leaveTransaction();
        if (!sqlite3_get_autocommit(db_))
            return failAll("the database connection is stuck in a transaction");
    }
    if (checkpointer_)
        checkpointer_->beforeWrite();
    try {
        begin_->run();
    } catch (const std::exception &e) {
        leaveTransaction();
        return failAll(std::string("cannot start a transaction: ") + e.what());
    }
    try {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // One savepoint per request, so that a request that fails takes only itself back.
            savepoint_->run();
            try {
                applyOne(*groups[i], at);
            } catch (const std::exception &e) {
                errors[i] = e.what();
                for (auto *statement : {selectRole_.get(), upsert_.get(), remove_.get(), audit_.get()})
                    statement->reset();
                // When undoing the request alone fails (a RAISE(ROLLBACK) in a trigger has already
                // undone the whole transaction), the batch fails whole, with both reasons.
                try {
                    rollbackTo_->run();
                } catch (const std::exception &undo) {
                    throw std::runtime_error(std::string(e.what()) +
                                             "; undoing the request failed: " + undo.what());
                }
            }
            release_->run();
        }
        commit_->run();
    } catch (const std::exception &e) {
        leaveTransaction();
        return failAll(e.what());
    }
    return errors;
}

Result<bool> SqliteStore::idle()
{
    std::error_code ec;
    const auto walSize =
        std::filesystem::file_size(sqlite3_filename_wal(sqlite3_db_filename(db_, "main")), ec);
    const int mode = !ec && walSize <= static_cast<std::uintmax_t>(kWalReserve) ? SQLITE_CHECKPOINT_RESTART
                                                                                : SQLITE_CHECKPOINT_TRUNCATE;
    int rc = SQLITE_OK;
    const auto checkpoint = [&] { rc = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr); };
    if (checkpointer_)
        checkpointer_->whileHeld(checkpoint);
    else
        checkpoint();
    if (rc != SQLITE_OK)
        return Failure{sqlite3_errmsg(db_)};
    return true;
}

Result<bool> SqliteStore::forEachAssignment(const std::function<void(const AssignmentRow &)> &visit)
{
    try {
        Statement rows(db_,
                       "SELECT user_id, role, updated_at, from_address FROM assignments ORDER BY user_id");
        while (rows.step())
            visit({*rows.view(0), *rows.view(1), *rows.view(2), *rows.view(3)});
    } catch (const std::exception &e) {
        return Failure{e.what()};
    }
    return true;
}

std::string SqliteStore::auditSql(const AuditFilter &filter)
{
    std::string sql =
        "SELECT id, at, client_address, user_id, server, role_before, role_after, note FROM audit";
    std::string where;
    const auto add = [&where](const char *condition) {
        where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
    };
    if (filter.userId)
        add("user_id = ?1");
    if (filter.since)
        add("at >= ?2");
    if (filter.until)
        add("at < ?3");
    // One statement, so one snapshot: the first row at or after the time is found in the same
    // state of the log as the rows before it, by reading from the log's start ("+at" keeps the
    // time index out: through it, every newer row would be read to find the lowest ID).
    if (filter.leadingBefore)
        add("id < coalesce((SELECT id FROM audit WHERE +at >= ?4 ORDER BY id LIMIT 1), 9223372036854775807)");
    return sql + where + (filter.filtered() ? " ORDER BY at, id" : " ORDER BY id");
}

Result<bool> SqliteStore::forEachAuditEntry(const AuditFilter &filter,
                                            const std::function<void(const AuditRow &)> &visit)
{
    try {
        Statement rows(db_, auditSql(filter));
        if (filter.userId)
            rows.bind(1, *filter.userId);
        if (filter.since)
            rows.bind(2, *filter.since);
        if (filter.until)
            rows.bind(3, *filter.until);
        if (filter.leadingBefore)
            rows.bind(4, *filter.leadingBefore);
        while (rows.step())
            visit({rows.integer(0), *rows.view(1), *rows.view(2), *rows.view(3), rows.view(4), rows.view(5),
                   rows.view(6), rows.view(7)});
    } catch (const std::exception &e) {
        return Failure{e.what()};
    }
    return true;
}

Result<bool> SqliteStore::removeArchived(const ArchivedRows &rows, const std::string &note,
                                         const std::string &address, std::string_view at)
{
    if (!sqlite3_get_autocommit(db_))
        leaveTransaction();
    try {
        begin_->run();
    } catch (const std::exception &e) {
        leaveTransaction();
        return Failure{std::string("cannot start a transaction: ") + e.what()};
    }
    try {
        // The account first: it takes the next ID while the archived rows still hold theirs, so
        // that no ID is ever given again, not even when the archive empties the log.
        Statement record(db_, "INSERT INTO audit (at, client_address, user_id, server, note)"
                              " VALUES (?1, ?2, '', ?3, ?4)");
        record.bind(1, at).bind(2, address).bind(3, serverName_).bind(4, note).run();
        // The guard is dropped and made again inside the transaction: no other connection ever
        // sees the log without it.
        runFixed(db_, "DROP TRIGGER audit_no_delete");
        Statement remove(db_, "DELETE FROM audit WHERE id BETWEEN ?1 AND ?2");
        remove.bindInteger(1, rows.firstId).bindInteger(2, rows.lastId).run();
        const long long removed = sqlite3_changes64(db_);
        if (removed != rows.count)
            throw std::runtime_error("the audit rows " + std::to_string(rows.firstId) + " to " +
                                     std::to_string(rows.lastId) + " are " + std::to_string(removed) +
                                     " now, not the " + std::to_string(rows.count) + " archived");
        runFixed(db_, kAuditNoDelete);
        commit_->run();
    } catch (const std::exception &e) {
        leaveTransaction();
        return Failure{e.what()};
    }
    return true;
}

} // namespace rolvane::server
