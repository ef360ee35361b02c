#include "store.h"

#include "role_catalog.h"

#include <sqlite3.h>
#include <stdexcept>

namespace rolvane::server {
namespace {

void runFixed(sqlite3 *db, std::string_view sql)
{
    Statement(db, sql).run();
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

} // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string &path, bool readOnly)
{
    sqlite3 *db = nullptr;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return Failure{"cannot open the database " + path + ": " + message};
    }
    std::unique_ptr<Store> store(new Store(db));
    try {
        sqlite3_busy_timeout(db, 5000);
        if (!readOnly) {
            {
                Statement wal(db, "PRAGMA journal_mode=WAL");
                if (!wal.step() || wal.text(0) != "wal")
                    throw std::runtime_error("the database cannot use write-ahead logging");
            }
            runFixed(db, "PRAGMA synchronous=FULL");
            store->migrate();
            store->prepareWrites();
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
    return store;
}

Store::~Store()
{
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    selectRole_.reset();
    upsert_.reset();
    remove_.reset();
    audit_.reset();
    sqlite3_close(db_);
}

void Store::migrate()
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
        runFixed(db_, "COMMIT");
    } catch (...) {
        runFixed(db_, "ROLLBACK");
        throw;
    }
}

void Store::prepareWrites()
{
    begin_ = std::make_unique<Statement>(db_, "BEGIN IMMEDIATE");
    commit_ = std::make_unique<Statement>(db_, "COMMIT");
    rollback_ = std::make_unique<Statement>(db_, "ROLLBACK");
    selectRole_ = std::make_unique<Statement>(db_, "SELECT role FROM assignments WHERE user_id = ?1");
    upsert_ = std::make_unique<Statement>(
        db_, "INSERT INTO assignments (user_id, role, updated_at, from_address) VALUES (?1, ?2, ?3, ?4)"
             " ON CONFLICT (user_id) DO UPDATE SET role = excluded.role,"
             " updated_at = excluded.updated_at, from_address = excluded.from_address");
    remove_ = std::make_unique<Statement>(db_, "DELETE FROM assignments WHERE user_id = ?1");
    audit_ = std::make_unique<Statement>(
        db_, "INSERT INTO audit (at, client_address, user_id, role_before, role_after)"
             " VALUES (?1, ?2, ?3, ?4, ?5)");
}

Result<bool> Store::apply(const std::vector<Change> &changes, std::string_view at)
{
    try {
        begin_->run();
    } catch (const std::exception &e) {
        return Failure{std::string("cannot start a transaction: ") + e.what()};
    }
    try {
        for (const auto &change : changes) {
            selectRole_->bind(1, change.userId);
            std::optional<std::string> before;
            if (selectRole_->step())
                before = selectRole_->text(0);
            selectRole_->reset();
            std::optional<std::string> after;
            if (change.role == kNoRole) {
                remove_->bind(1, change.userId).run();
            } else {
                after = change.role;
                upsert_->bind(1, change.userId)
                    .bind(2, change.role)
                    .bind(3, at)
                    .bind(4, change.address)
                    .run();
            }
            audit_->bind(1, at)
                .bind(2, change.address)
                .bind(3, change.userId)
                .bindNullable(4, before)
                .bindNullable(5, after)
                .run();
        }
        commit_->run();
    } catch (const std::exception &e) {
        try {
            rollback_->run();
        } catch (const std::exception &) {
            // A failed COMMIT may already have rolled back; nothing is left to undo then.
        }
        return Failure{e.what()};
    }
    return true;
}

Result<bool> Store::forEachAssignment(const std::function<void(const AssignmentRow &)> &visit)
{
    try {
        Statement rows(db_,
                       "SELECT user_id, role, updated_at, from_address FROM assignments ORDER BY user_id");
        while (rows.step())
            visit({*rows.text(0), *rows.text(1), *rows.text(2), *rows.text(3)});
    } catch (const std::exception &e) {
        return Failure{e.what()};
    }
    return true;
}

Result<bool> Store::forEachAuditEntry(const std::function<void(const AuditRow &)> &visit)
{
    try {
        Statement rows(
            db_, "SELECT id, at, client_address, user_id, role_before, role_after FROM audit ORDER BY id");
        while (rows.step())
            visit({rows.integer(0), *rows.text(1), *rows.text(2), *rows.text(3), rows.text(4), rows.text(5)});
    } catch (const std::exception &e) {
        return Failure{e.what()};
    }
    return true;
}

} // namespace rolvane::server
