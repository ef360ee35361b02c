#pragma once
// The SQLite store: WAL with synchronous=FULL, so a committed transaction survives a crash or a
// power cut. One machine only; several role servers share a PostgreSQL store instead.

#include "statement.h"
#include "store.h"
#include "wal_checkpointer.h"

struct sqlite3;

namespace rolvane::server {

class SqliteStore final : public Store {
public:
    static constexpr int kSchemaVersion = 4;
    // The write-ahead log is cut back to this size after a checkpoint.
    static constexpr long long kJournalSizeLimit = 16 * 1024 * 1024;
    // While writes pause, a log up to this size (about what SQLite's own checkpoints let it reach,
    // 1000 pages) keeps its file for the next commits to write over: a commit that overwrites costs
    // one flush of its pages, one that grows the file also a flush of the file's size. A larger log
    // is emptied.
    static constexpr long long kWalReserve = 5 * 1024 * 1024;

    // Creates the database and its schema when missing (not when read-only). A writable store
    // takes its checkpoints on a thread of its own (see WalCheckpointer).
    static Result<std::unique_ptr<Store>> open(const std::string &path, const std::string &serverName,
                                               bool readOnly, IndexBuildNotice indexBuild = {},
                                               CheckpointPolicy checkpoints = {});
    ~SqliteStore() override;

    using Store::apply;
    std::vector<std::optional<std::string>> apply(const std::vector<const std::vector<Change> *> &groups,
                                                  std::string_view at) override;
    // Copies the write-ahead log into the database, so that the next commit starts the log again
    // from its beginning; a log over kWalReserve is emptied, so a burst's log does not stay on disk
    // while the server idles.
    Result<bool> idle() override;

    Result<bool> forEachAssignment(const std::function<void(const AssignmentRow &)> &visit) override;
    using Store::forEachAuditEntry;
    Result<bool> forEachAuditEntry(const AuditFilter &filter,
                                   const std::function<void(const AuditRow &)> &visit) override;
    Result<bool> removeArchived(const ArchivedRows &rows, const std::string &note, const std::string &address,
                                std::string_view at) override;
    // The query forEachAuditEntry runs for the filter, its values bound from ?1 (user), ?2 (since),
    // ?3 (until), ?4 (leading before); for checking its plan.
    static std::string auditSql(const AuditFilter &filter);
    // The checkpointer's counts (all zero for a read-only store).
    WalCheckpointer::Stats checkpointStats();

private:
    SqliteStore(sqlite3 *db, std::string serverName) : db_(db), serverName_(std::move(serverName)) {}
    void migrate(const IndexBuildNotice &indexBuild);
    void prepareWrites();
    void applyOne(const std::vector<Change> &changes, std::string_view at);
    void leaveTransaction();
    static int walCommitted(void *store, sqlite3 *db, const char *name, int logPages);

    sqlite3 *db_;
    std::string serverName_;
    std::unique_ptr<Statement> begin_, commit_, rollback_, savepoint_, release_, rollbackTo_, selectRole_,
        upsert_, remove_, audit_;
    // Stopped and closed first, before the writer's connection.
    std::unique_ptr<WalCheckpointer> checkpointer_;
};

} // namespace rolvane::server
