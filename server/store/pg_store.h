#pragma once
// The PostgreSQL store, for several role servers that share one list of assignments and one audit
// log. libpq does the connecting, authentication (environment, password file) and TLS (sslmode).
// A batch of requests is one call of a function in the database, run as its own transaction:
// one round trip per commit, whose reply arrives only after the commit is durable.

#include "store.h"

struct pg_conn;

namespace rolvane::server {

class PgStore final : public Store {
public:
    static constexpr int kSchemaVersion = 2;
    // Deadlocks and serialization failures between servers undo the whole batch; it runs again
    // up to this many times in all.
    static constexpr int kMaxAttempts = 5;

    static Result<std::unique_ptr<Store>> open(const std::string &uri, const std::string &serverName,
                                               bool readOnly, IndexBuildNotice indexBuild = {});
    ~PgStore() override;

    using Store::apply;
    std::vector<std::optional<std::string>> apply(const std::vector<const std::vector<Change> *> &groups,
                                                  std::string_view at) override;
    bool lost() const override;
    bool alive() override;
    Result<bool> reconnect() override;

    Result<bool> forEachAssignment(const std::function<void(const AssignmentRow &)> &visit) override;
    using Store::forEachAuditEntry;
    Result<bool> forEachAuditEntry(const AuditFilter &filter,
                                   const std::function<void(const AuditRow &)> &visit) override;
    Result<bool> removeArchived(const ArchivedRows &rows, const std::string &note, const std::string &address,
                                std::string_view at) override;
    // The query forEachAuditEntry runs for the filter and its values ($1 on), for checking its plan.
    static std::string auditSql(const AuditFilter &filter, std::vector<std::string> *values = nullptr);

private:
    PgStore(std::string uri, std::string serverName, bool readOnly)
        : uri_(std::move(uri)), serverName_(std::move(serverName)), readOnly_(readOnly)
    {
    }
    // Connects and readies the session; with migrate, creates or upgrades the schema first.
    Result<bool> connect(bool migrate, const IndexBuildNotice &indexBuild = {});
    void disconnect();
    Result<bool>
    forEachRow(const std::string &sql, const std::vector<std::string> &values, int columns,
               const std::function<void(const std::vector<std::optional<std::string_view>> &)> &visit);

    std::string uri_, serverName_;
    bool readOnly_;
    pg_conn *conn_ = nullptr;
};

} // namespace rolvane::server
