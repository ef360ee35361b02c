#include "pg_store.h"

#include "log.h"
#include "role_catalog.h"

#include <charconv>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>

namespace rolvane::server {
namespace {

struct ResultDeleter {
    void operator()(PGresult *result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message on one line, so that it fits a log line and a reply.
std::string trimmed(const char *message)
{
    std::string text;
    for (const char *c = message ? message : ""; *c; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == '\r' || *c == ' ';
        if (!space)
            text += *c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? "unknown error" : text;
}

std::string errorOf(pg_conn *conn, const PGresult *result)
{
    if (result && *PQresultErrorMessage(result))
        return trimmed(PQresultErrorMessage(result));
    return trimmed(PQerrorMessage(conn));
}

// The database's notices and warnings (NOTICE: relation ... already exists, skipping) go into the
// server's log, one line each, instead of raw onto stderr.
void logNotice(void *, const PGresult *notice)
{
    const char *level = PQresultErrorField(notice, PG_DIAG_SEVERITY);
    const char *text = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    logLine("database notice level=" + quoted(level ? level : "NOTICE") +
            " text=" + quoted(text ? std::string(text) : trimmed(PQresultErrorMessage(notice))));
}

// Whether bytes (or the peer's close) wait on the socket, without waiting.
bool readable(int socket)
{
    pollfd p{socket, POLLIN, 0};
    return socket >= 0 && ::poll(&p, 1, 0) > 0;
}

std::string sqlState(const PGresult *result)
{
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

// One statement without parameters; the error text on failure.
std::optional<std::string> run(pg_conn *conn, const char *sql)
{
    PgResult result(PQexec(conn, sql));
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return std::nullopt;
    return errorOf(conn, result.get());
}

// A key of the advisory lock that serializes schema changes between servers starting together.
constexpr const char *kSchemaLock = "SELECT pg_advisory_xact_lock(7239512718420337)";

// Version 1: the tables, triggers that keep the audit log append-only, and the function that
// applies a batch.
//
// rolvane_apply takes the batch flattened: change i is (p_users[i], p_roles[i], p_addresses[i]),
// a NULL role removes, and request g ends at change p_ends[g]. Each request runs in a block of its
// own (a subtransaction), so a request that fails is undone alone and is returned with its error.
// Deadlocks and serialization failures are raised out, undoing the batch for the caller to retry.
//
// "before" must be the role this transaction replaces even when another server changes the same
// user at the same moment. An existing row is locked with FOR UPDATE (which waits for a concurrent
// change and then sees its result); a missing row is claimed by inserting it, since a concurrent
// insert of the same key waits on ours (FOR UPDATE locks nothing where no row exists yet). When
// the insert finds the key taken after all, the row exists now: lock it again. Statements in a
// volatile function see what committed before them, so each attempt sees the latest state.
constexpr const char *kSchemaV1[] = {
    "CREATE TABLE assignments (user_id text PRIMARY KEY, role text NOT NULL,"
    " updated_at text NOT NULL, from_address text NOT NULL)",
    "CREATE TABLE audit (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, at text NOT NULL,"
    " client_address text NOT NULL, user_id text NOT NULL, server text, role_before text, role_after text)",
    "CREATE FUNCTION rolvane_audit_append_only() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN RAISE EXCEPTION 'the audit log is append-only'; END $$",
    "CREATE TRIGGER audit_no_change BEFORE UPDATE OR DELETE ON audit"
    " FOR EACH ROW EXECUTE FUNCTION rolvane_audit_append_only()",
    "CREATE TRIGGER audit_no_truncate BEFORE TRUNCATE ON audit"
    " FOR EACH STATEMENT EXECUTE FUNCTION rolvane_audit_append_only()",
    R"(CREATE FUNCTION rolvane_apply(p_users text[], p_roles text[], p_addresses text[], p_ends integer[],
    p_at text, p_server text) RETURNS TABLE (failed_request integer, failure text) LANGUAGE plpgsql AS $$
DECLARE
    v_first integer := 1;
    v_before text;
    v_inserted boolean;
    v_claims integer;
BEGIN
    FOR g IN 1 .. coalesce(array_length(p_ends, 1), 0) LOOP
        BEGIN
            FOR i IN v_first .. p_ends[g] LOOP
                v_claims := 0;
                LOOP
                    SELECT a.role INTO v_before FROM assignments a WHERE a.user_id = p_users[i] FOR UPDATE;
                    v_inserted := false;
                    EXIT WHEN FOUND;
                    INSERT INTO assignments AS a (user_id, role, updated_at, from_address)
                        VALUES (p_users[i], coalesce(p_roles[i], ''), p_at, p_addresses[i])
                        ON CONFLICT (user_id) DO NOTHING;
                    GET DIAGNOSTICS v_claims = ROW_COUNT;
                    v_inserted := v_claims = 1;
                    EXIT WHEN v_inserted;
                END LOOP;
                IF v_inserted THEN
                    v_before := NULL;
                END IF;
                IF p_roles[i] IS NULL THEN
                    DELETE FROM assignments a WHERE a.user_id = p_users[i];
                ELSIF NOT v_inserted THEN
                    UPDATE assignments a SET role = p_roles[i], updated_at = p_at, from_address = p_addresses[i]
                        WHERE a.user_id = p_users[i];
                END IF;
                INSERT INTO audit (at, client_address, user_id, server, role_before, role_after)
                    VALUES (p_at, p_addresses[i], p_users[i], p_server, v_before, p_roles[i]);
            END LOOP;
        EXCEPTION
            WHEN deadlock_detected OR serialization_failure THEN
                RAISE;
            WHEN OTHERS THEN
                failed_request := g;
                failure := SQLERRM;
                RETURN NEXT;
        END;
        v_first := p_ends[g] + 1;
    END LOOP;
END $$)",
};

// Version 2: the audit log answers by user and by time from an index (times compare bytewise, as
// their fixed form sorts), a row may carry a note (an archive's account of the rows it removed),
// and the append-only guard lets a transaction that sets rolvane.archiving remove rows.
constexpr const char *kSchemaV2[] = {
    "ALTER TABLE audit ADD COLUMN note text",
    "CREATE INDEX audit_user_at ON audit (user_id, at COLLATE \"C\", id)",
    "CREATE INDEX audit_at ON audit (at COLLATE \"C\", id)",
    "CREATE OR REPLACE FUNCTION rolvane_audit_append_only() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    " IF TG_OP = 'DELETE' AND current_setting('rolvane.archiving', true) = 'on' THEN RETURN OLD; END IF;"
    " RAISE EXCEPTION 'the audit log is append-only';"
    " END $$",
};

// The statement of each batch; run outside an explicit transaction, it commits before the reply.
constexpr const char *kApply = "SELECT failed_request, failure FROM rolvane_apply($1::text[], $2::text[],"
                               " $3::text[], $4::integer[], $5, $6)";

// An array literal element: quoted, with its quotes and backslashes escaped.
void appendElement(std::string &array, std::string_view text)
{
    array += array.size() > 1 ? ",\"" : "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            array += '\\';
        array += c;
    }
    array += '"';
}

} // namespace

Result<std::unique_ptr<Store>> PgStore::open(const std::string &uri, const std::string &serverName,
                                             bool readOnly, IndexBuildNotice indexBuild)
{
    // Parsed first: libpq's own parse errors quote the string, which may hold the password.
    const auto shown = postgresShown(uri);
    if (!shown)
        return Failure{"--db: " + shown.error()};
    std::unique_ptr<PgStore> store(new PgStore(uri, serverName, readOnly));
    if (auto connected = store->connect(!readOnly, indexBuild); !connected)
        return Failure{"database " + shown.value() + ": " + connected.error()};
    return std::unique_ptr<Store>(std::move(store));
}

PgStore::~PgStore()
{
    disconnect();
}

void PgStore::disconnect()
{
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

bool PgStore::lost() const
{
    return !conn_ || PQstatus(conn_) != CONNECTION_OK;
}

bool PgStore::alive()
{
    // Between batches the database sends nothing unasked but its reason for closing, then the close.
    for (int reads = 0; reads < 4 && !lost() && readable(PQsocket(conn_)); ++reads)
        PQconsumeInput(conn_);
    return !lost();
}

Result<bool> PgStore::connect(bool migrate, const IndexBuildNotice &indexBuild)
{
    disconnect();
    // Defaults that bound how long an unreachable or hung database can hold requests; the URI
    // comes after them, so it may override each (libpq keeps the last value of a key).
    const char *keys[] = {"connect_timeout",  "keepalives",
                          "keepalives_idle",  "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout",
                          "options",          "fallback_application_name",
                          "dbname",           nullptr};
    const char *values[] = {
        "5",          "1",    "10", "3", "3", "15000", "-c statement_timeout=15000", "rolvane-server",
        uri_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_)
        return Failure{"out of memory"};
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string message = trimmed(PQerrorMessage(conn_));
        disconnect();
        return Failure{"cannot connect: " + message};
    }
    // Errors reach clients and the log: the message alone, without the database's process IDs
    // and statement text.
    PQsetErrorVerbosity(conn_, PQERRORS_TERSE);
    PQsetNoticeReceiver(conn_, &logNotice, nullptr);
    const auto fail = [&](const std::string &message) -> Result<bool> {
        disconnect();
        return Failure{message};
    };
    // An assignment is acknowledged only once its commit is on disk, whatever the database's or
    // the role's defaults are; the locking in rolvane_apply is written for read committed.
    for (const char *sql :
         {"SET synchronous_commit = on", "SET default_transaction_isolation = 'read committed'",
          "SET client_encoding = 'UTF8'"})
        if (auto error = run(conn_, sql))
            return fail(*error);
    if (readOnly_)
        if (auto error = run(conn_, "SET default_transaction_read_only = on"))
            return fail(*error);

    if (migrate) {
        if (auto error = run(conn_, "BEGIN"))
            return fail(*error);
        const auto rollback = [&](const std::string &message) {
            run(conn_, "ROLLBACK");
            return fail(message);
        };
        for (const char *sql :
             {kSchemaLock, "CREATE TABLE IF NOT EXISTS rolvane_schema (version integer NOT NULL)"})
            if (auto error = run(conn_, sql))
                return rollback(*error);
        PgResult version(PQexec(conn_, "SELECT coalesce(max(version), 0) FROM rolvane_schema"));
        if (PQresultStatus(version.get()) != PGRES_TUPLES_OK)
            return rollback(errorOf(conn_, version.get()));
        const int current = std::atoi(PQgetvalue(version.get(), 0, 0));
        if (current > kSchemaVersion)
            return rollback("its schema version " + std::to_string(current) +
                            " is newer than this server's " + std::to_string(kSchemaVersion));
        if (current < 1) {
            for (const char *sql : kSchemaV1)
                if (auto error = run(conn_, sql))
                    return rollback("cannot create the schema: " + *error);
            if (auto error = run(conn_, "INSERT INTO rolvane_schema VALUES (1)"))
                return rollback(*error);
        }
        if (current < 2) {
            const bool upgrade = current >= 1 && indexBuild;
            if (upgrade)
                indexBuild(false);
            // The session's statement time-out guards requests, not this once-only index build: on a
            // large audit log it would roll the upgrade back at every start.
            if (auto error = run(conn_, "SET LOCAL statement_timeout = 0"))
                return rollback(*error);
            for (const char *sql : kSchemaV2)
                if (auto error = run(conn_, sql))
                    return rollback("cannot upgrade the schema: " + *error);
            if (upgrade)
                indexBuild(true);
            if (auto error = run(conn_, "INSERT INTO rolvane_schema VALUES (2)"))
                return rollback(*error);
        }
        if (auto error = run(conn_, "COMMIT"))
            return fail(*error);
    } else {
        PgResult version(PQexec(conn_, "SELECT max(version) FROM rolvane_schema"));
        if (PQresultStatus(version.get()) != PGRES_TUPLES_OK ||
            std::atoi(PQgetvalue(version.get(), 0, 0)) != kSchemaVersion)
            return fail("not a role server database of schema version " + std::to_string(kSchemaVersion) +
                        " (" + errorOf(conn_, version.get()) + ")");
    }
    if (!readOnly_) {
        PgResult prepared(PQprepare(conn_, "apply", kApply, 6, nullptr));
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
            return fail(errorOf(conn_, prepared.get()));
    }
    return true;
}

Result<bool> PgStore::reconnect()
{
    // Another server may have created the schema meanwhile, or the database was restored: the
    // same checks as at the start, without creating anything.
    return connect(false);
}

std::vector<std::optional<std::string>> PgStore::apply(const std::vector<const std::vector<Change> *> &groups,
                                                       std::string_view at)
{
    std::vector<std::optional<std::string>> errors(groups.size());
    const auto failAll = [&](const std::string &message) {
        for (auto &error : errors)
            error = message;
        return errors;
    };
    // A connection that the database closed while idle (a restart, an administrator) is seen here
    // before anything is sent: one attempt to connect again, so the batch need not fail. Between
    // batches the database sends nothing unasked but its reason for closing, then the close.
    for (int reads = 0; reads < 4 && !lost() && readable(PQsocket(conn_)); ++reads)
        PQconsumeInput(conn_);
    if (lost()) {
        if (auto connected = reconnect(); !connected) {
            logLine("cannot reach the database: " + connected.error());
            return failAll("the database is unreachable");
        }
        logLine("connected to the database again");
    }

    // Requests that cannot be stored fail alone, before anything is sent.
    std::string users = "{", roles = "{", addresses = "{", ends = "{";
    std::vector<std::size_t> sent; // index into groups of each request sent
    std::size_t count = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const auto &change : *groups[g])
            if (!errors[g])
                errors[g] = unstorable(change);
        if (errors[g])
            continue;
        for (const auto &change : *groups[g]) {
            appendElement(users, change.userId);
            if (change.role == kNoRole)
                roles += roles.size() > 1 ? ",NULL" : "NULL";
            else
                appendElement(roles, change.role);
            appendElement(addresses, change.address);
        }
        count += groups[g]->size();
        if (ends.size() > 1)
            ends += ',';
        ends += std::to_string(count);
        sent.push_back(g);
    }
    if (sent.empty())
        return errors;
    users += '}';
    roles += '}';
    addresses += '}';
    ends += '}';
    const std::string atText(at);
    const char *params[] = {users.c_str(), roles.c_str(),  addresses.c_str(),
                            ends.c_str(),  atText.c_str(), serverName_.c_str()};

    for (int attempt = 1;; ++attempt) {
        PgResult result(PQexecPrepared(conn_, "apply", 6, params, nullptr, nullptr, 0));
        if (PQstatus(conn_) != CONNECTION_OK) {
            // The reply did not arrive, so the commit may or may not have happened: an error, since
            // an acknowledgement must mean stored.
            const std::string message = errorOf(conn_, result.get());
            for (auto g : sent)
                errors[g] = "the database connection was lost, the outcome is unknown: " + message;
            return errors;
        }
        if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(result.get()); ++row) {
                const int request = std::atoi(PQgetvalue(result.get(), row, 0));
                if (request >= 1 && static_cast<std::size_t>(request) <= sent.size())
                    errors[sent[static_cast<std::size_t>(request) - 1]] = PQgetvalue(result.get(), row, 1);
            }
            return errors;
        }
        const std::string state = sqlState(result.get());
        const bool retry = state == "40P01" || state == "40001";
        if (retry && attempt < kMaxAttempts) {
            logLine("the batch of " + std::to_string(sent.size()) +
                    " requests runs again after: " + errorOf(conn_, result.get()));
            continue;
        }
        const std::string message =
            errorOf(conn_, result.get()) + (retry ? " (" + std::to_string(attempt) + " attempts)" : "");
        for (auto g : sent)
            errors[g] = message;
        return errors;
    }
}

Result<bool>
PgStore::forEachRow(const std::string &sql, const std::vector<std::string> &values, int columns,
                    const std::function<void(const std::vector<std::optional<std::string_view>> &)> &visit)
{
    if (lost())
        return Failure{"the database is unreachable"};
    std::vector<const char *> params;
    for (const auto &value : values)
        params.push_back(value.c_str());
    // Row by row, so a long audit log is never held in memory whole.
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                           nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(conn_))
        return Failure{trimmed(PQerrorMessage(conn_))};
    std::optional<std::string> error;
    // Views into each row's result, which lives until the row has been visited.
    std::vector<std::optional<std::string_view>> row(static_cast<std::size_t>(columns));
    while (PgResult result{PQgetResult(conn_)}) {
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_SINGLE_TUPLE) {
            if (error || PQnfields(result.get()) != columns)
                continue;
            for (int c = 0; c < columns; ++c)
                row[static_cast<std::size_t>(c)] =
                    PQgetisnull(result.get(), 0, c)
                        ? std::nullopt
                        : std::optional<std::string_view>(
                              std::in_place, PQgetvalue(result.get(), 0, c),
                              static_cast<std::size_t>(PQgetlength(result.get(), 0, c)));
            visit(row);
        } else if (status != PGRES_TUPLES_OK && !error) {
            error = errorOf(conn_, result.get());
        }
    }
    if (error)
        return Failure{*error};
    return true;
}

Result<bool> PgStore::forEachAssignment(const std::function<void(const AssignmentRow &)> &visit)
{
    return forEachRow(
        "SELECT user_id, role, updated_at, from_address FROM assignments ORDER BY user_id COLLATE \"C\"", {},
        4, [&](const auto &row) {
            visit({*row[0], *row[1], *row[2], *row[3]});
        });
}

std::string PgStore::auditSql(const AuditFilter &filter, std::vector<std::string> *values)
{
    std::string where;
    std::vector<std::string> bound;
    const auto add = [&](const std::string &condition, const std::string &value) {
        bound.push_back(value);
        auto text = condition;
        text.replace(text.find('?'), 1, "$" + std::to_string(bound.size()));
        where += (where.empty() ? " WHERE " : " AND ") + text;
    };
    if (filter.userId)
        add("user_id = ?", *filter.userId);
    if (filter.since)
        add("at COLLATE \"C\" >= ?", *filter.since);
    if (filter.until)
        add("at COLLATE \"C\" < ?", *filter.until);
    // One statement, so one snapshot: the first row at or after the time is found in the same
    // state of the log as the rows before it.
    if (filter.leadingBefore)
        add("id < coalesce((SELECT id FROM audit WHERE at COLLATE \"C\" >= ? ORDER BY id LIMIT 1),"
            " 9223372036854775807)",
            *filter.leadingBefore);
    if (values)
        *values = bound;
    return "SELECT id, at, client_address, user_id, server, role_before, role_after, note FROM audit" +
           where + (filter.filtered() ? " ORDER BY at COLLATE \"C\", id" : " ORDER BY id");
}

Result<bool> PgStore::forEachAuditEntry(const AuditFilter &filter,
                                        const std::function<void(const AuditRow &)> &visit)
{
    std::vector<std::string> values;
    const std::string sql = auditSql(filter, &values);
    return forEachRow(sql, values, 8, [&](const auto &row) {
        long long id = 0;
        std::from_chars(row[0]->data(), row[0]->data() + row[0]->size(), id);
        visit({id, *row[1], *row[2], *row[3], row[4], row[5], row[6], row[7]});
    });
}

Result<bool> PgStore::removeArchived(const ArchivedRows &rows, const std::string &note,
                                     const std::string &address, std::string_view at)
{
    if (lost())
        return Failure{"the database is unreachable"};
    if (auto error = run(conn_, "BEGIN"))
        return Failure{*error};
    const auto rollback = [&](const std::string &message) -> Result<bool> {
        run(conn_, "ROLLBACK");
        return Failure{message};
    };
    // The guard lets this transaction alone remove rows (SET LOCAL ends with it). Inserts by the
    // servers take no lock that these deletions hold, so they do not wait.
    if (auto error = run(conn_, "SET LOCAL rolvane.archiving = 'on'"))
        return rollback(*error);
    const std::string first = std::to_string(rows.firstId), last = std::to_string(rows.lastId);
    const char *range[] = {first.c_str(), last.c_str()};
    PgResult removed(PQexecParams(conn_, "DELETE FROM audit WHERE id BETWEEN $1 AND $2", 2, nullptr, range,
                                  nullptr, nullptr, 0));
    if (PQresultStatus(removed.get()) != PGRES_COMMAND_OK)
        return rollback(errorOf(conn_, removed.get()));
    const long long count = std::atoll(PQcmdTuples(removed.get()));
    if (count != rows.count)
        return rollback("the audit rows " + first + " to " + last + " are " + std::to_string(count) +
                        " now, not the " + std::to_string(rows.count) + " archived");
    const std::string atText(at);
    const char *record[] = {atText.c_str(), address.c_str(), serverName_.c_str(), note.c_str()};
    PgResult inserted(PQexecParams(conn_,
                                   "INSERT INTO audit (at, client_address, user_id, server, note)"
                                   " VALUES ($1, $2, '', $3, $4)",
                                   4, nullptr, record, nullptr, nullptr, 0));
    if (PQresultStatus(inserted.get()) != PGRES_COMMAND_OK)
        return rollback(errorOf(conn_, inserted.get()));
    PgResult committed(PQexec(conn_, "COMMIT"));
    if (PQresultStatus(committed.get()) != PGRES_COMMAND_OK)
        return Failure{"the commit's outcome is unknown: " + errorOf(conn_, committed.get())};
    return true;
}

} // namespace rolvane::server
