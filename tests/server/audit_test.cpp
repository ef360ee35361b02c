// The audit log at length: the audit subcommand's filters by user and time, the index that answers
// them, and audit-archive moving the oldest rows into a file while a live server goes on writing.
// Built twice, for the SQLite and the PostgreSQL store.

#include "server_fixture.h"
#include "sha256.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <zlib.h>

#ifdef ROLVANE_TEST_POSTGRES
#include "store/pg_store.h"
#include <libpq-fe.h>
#else
#include "store/sqlite_store.h"
#include <sqlite3.h>
#endif

namespace rolvane::test {
namespace {

using Json = nlohmann::json;

// Expects one complete JSON document on each line. A final newline adds no extra row and empty
// text gives an empty vector, which the cases without matches rely on; a blank line in the middle
// would make Json::parse throw.
std::vector<Json> lines(const std::string &text)
{
    std::vector<Json> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        rows.push_back(Json::parse(line));
    return rows;
}

// Binary mode keeps the compressed bytes as they are on disk, which both gunzip and the digest
// check need. A file that cannot be opened gives an empty string, and gunzip then throws on it
// instead of returning no rows.
std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The whole of a gzip file, decompressed; throws when it is not one complete gzip stream.
std::string gunzip(const std::string &bytes)
{
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 makes inflate accept the gzip wrapper only, so a
    // bare zlib or raw deflate stream fails here.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        throw std::runtime_error("inflateInit2");
    // zlib declares next_in without const by default but only reads through it, so casting the
    // const away does not let the input change.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    // Each round refills the same buffer and appends only what inflate produced: 40,000 bytes of
    // output arrive as 16,384, 16,384 and 7,232. Input that ends early makes inflate return
    // Z_BUF_ERROR once it can make no more progress, so a truncated file leaves the loop instead
    // of spinning in it.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    // Z_STREAM_END means that the gzip trailer was reached and its checksum matched. Input left
    // over after it is refused too, so a second gzip member or stray bytes behind the first stream
    // count as an error.
    if (rc != Z_STREAM_END || stream.avail_in != 0)
        throw std::runtime_error("not one complete gzip stream");
    return out;
}

// The same instant with an offset of two hours, as an operator east or west of UTC writes it:
// 2026-03-01T12:34:56.789Z as 2026-03-01 14:34:56.789+02:00 (or -02:00 early in the day).
std::string withOffset(const std::string &utc)
{
    // Characters 11 and 12 hold the hour, and the ten from 13 on hold the rest, such as
    // ":34:56.789". Hour 12 becomes 10 with -02:00 and hour 1 becomes 3 with +02:00. Choosing the
    // direction by the hour keeps the shifted time on the same date, so the date can be copied
    // unchanged.
    const int hour = std::stoi(utc.substr(11, 2));
    char shown[16];
    std::snprintf(shown, sizeof shown, "%02d", hour >= 2 ? hour - 2 : hour + 2);
    return utc.substr(0, 10) + " " + shown + utc.substr(13, 10) + (hour >= 2 ? "-02:00" : "+02:00");
}

// Adds to the server fixture the two steps these tests share: filling the log through real
// requests, and running a subcommand on the same store that the server has open.
class AuditTest : public ServerFixture {
protected:
    // Assignments through the server, user i % users each, one request each.
    void assign(int count, int users)
    {
        // Requests go one after another and each reply is checked before the next is sent, so the
        // rows are written in the order of i. ASSERT_EQ returns from this helper only, not from
        // the calling test, which is why callers that depend on the count check the size of the
        // log afterwards.
        for (int i = 0; i < count; ++i) {
            const std::string user = std::to_string(i % users) + "@steam";
            const std::string role = kRoles[static_cast<std::size_t>(i) % kRoles.size()];
            ASSERT_EQ(requestReply(port(), assignmentJson(user, role)),
                      R"({"payload":{")" + user + R"(":")" + role + R"("}})");
        }
    }
    ToolRun tool(std::vector<std::string> args)
    {
        // The subcommand's name must stay first, so the store goes in right behind it: {"audit",
        // "--user", "x"} becomes audit --db PATH --user x. The list must hold at least the
        // subcommand, because begin() + 1 does not exist in an empty one.
        args.insert(args.begin() + 1, {"--db", dbPath});
        return runServerTool(args);
    }
};

TEST_F(AuditTest, FiltersByUserAndTimeAnswerWhatTheWholeLogHolds)
{
    startServer({"--rate", "0"});
    assign(40, 4);
    const auto all = audit();
    ASSERT_EQ(all.size(), 40u);
    // Both bounds are times that rows of the log really have, so the rows at the boundary tell an
    // inclusive bound from an exclusive one: row 10 must be in the answer to --since early, and
    // row 30 must be missing from the answer to --until late.
    const std::string early = all[10]["at"], late = all[30]["at"];
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<bool(const Json &)> wanted;
    };
    // Each case pairs the flags with a predicate that picks the same rows from the unfiltered log.
    // The predicates compare times as text, which gives the order of the instants because the
    // times have one fixed-width form in UTC. The lambdas hold early and late by reference, so the
    // table must not outlive this test's scope.
    const std::vector<Case> cases{
        {"one user", {"--user", "1@steam"}, [](const Json &r) { return r["user_id"] == "1@steam"; }},
        {"the provider in any case",
         {"--user", "2@STEAM"},
         [](const Json &r) { return r["user_id"] == "2@steam"; }},
        {"since is inclusive", {"--since", early}, [&](const Json &r) { return r["at"] >= early; }},
        {"until is exclusive", {"--until", late}, [&](const Json &r) { return r["at"] < late; }},
        {"a span",
         {"--since", early, "--until", late},
         [&](const Json &r) { return r["at"] >= early && r["at"] < late; }},
        {"a user in a span",
         {"--user", "3@steam", "--since", early, "--until", late},
         [&](const Json &r) { return r["user_id"] == "3@steam" && r["at"] >= early && r["at"] < late; }},
        {"an offset is the same instant",
         {"--since", withOffset(early)},
         [&](const Json &r) { return r["at"] >= early; }},
        {"a date alone is its midnight, UTC",
         {"--since", early.substr(0, 10)},
         [&](const Json &r) { return r["at"] >= early.substr(0, 10) + "T00:00:00.000Z"; }},
        {"a user with no rows", {"--user", "9@discord"}, [](const Json &) { return false; }},
        {"a span before everything",
         {"--since", "2001-01-01", "--until", "2001-01-02T00:00"},
         [](const Json &) { return false; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"audit"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<Json> expected;
        // The expected rows come from the log read before the loop, so a filter is measured
        // against the subcommand's own unfiltered output. Where no row is wanted, the run must
        // still exit with 0 and print nothing.
        std::copy_if(all.begin(), all.end(), std::back_inserter(expected), c.wanted);
        // Filtered rows come in time order, then in the order written.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Json &a, const Json &b) { return a["at"] < b["at"]; });
        EXPECT_EQ(lines(run.out), expected);
    }
}

TEST_F(AuditTest, BadFiltersAndArchiveFlagsAreRefusedWithTheReason)
{
    const std::string file = dir + "/a.jsonl.gz";
    // Each case gives the arguments and a part of the message that must reach stderr. Two need
    // working out: 0000-01-01T00:30+01:00 is 23:30 UTC on the day before, which falls outside the
    // years allowed, and 2026-03-01 up to 2026-03-01T00:00Z is an empty span, since both name the
    // same midnight.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"audit", "--since", "yesterday"}, "--since needs a time like 2026-03-01"},
        {{"audit", "--since", "2026-02-30"}, "no such day"},
        {{"audit", "--until", "2026-13-01"}, "no such month"},
        {{"audit", "--until", "2026-03-01T24:00"}, "no such time of day"},
        {{"audit", "--since", "2026-03-01T12:00:00.1234Z"}, "1 to 3 digits"},
        {{"audit", "--since", "2026-03-01T12:00+2"}, "an offset is +HH:MM"},
        {{"audit", "--since", "2026-03-01T12:00Zulu"}, "not \"2026-03-01T12:00Zulu\""},
        {{"audit", "--since", "0000-01-01T00:30+01:00"}, "outside the years 0000 to 9999"},
        {{"audit", "--user", "7656"}, "--user needs a user ID"},
        {{"audit", "--user", "7656@myspace"}, "--user needs a user ID"},
        {{"audit", "--since", "2026-03-02", "--until", "2026-03-01"}, "--until must be later than --since"},
        {{"audit", "--since", "2026-03-01", "--until", "2026-03-01T00:00Z"},
         "--until must be later than --since"},
        {{"audit", "--before", "2026-03-01"}, "unknown flag for this subcommand"},
        {{"audit-archive", "--to", file}, "audit-archive needs --before TIME"},
        {{"audit-archive", "--before", "2026-03-01"}, "audit-archive needs --to FILE"},
        {{"audit-archive", "--before", "2026-03-32", "--to", file}, "no such day"},
        {{"audit-archive", "--before", "2026-03-01", "--to", file, "--user", "1@steam"},
         "unknown flag for this subcommand"},
    };
    for (const auto &[args, message] : cases) {
        // Indexes 1 and 2 exist because every case has at least three arguments; a shorter case
        // added to the table would read past the end of its vector here.
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        const auto run = tool(args);
        // Status 2 marks a command line that was refused, as against the 1 that
        // ArchiveNeverOverwritesAFile expects when the flags are good but the work cannot be done.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Several refused archive runs named this file, so its absence shows that the flags are
    // checked before the output is created.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The plan the database makes for each filter's query, on a log of many rows.
std::string planFor(const std::string &db, const rolvane::server::AuditFilter &filter)
{
#ifdef ROLVANE_TEST_POSTGRES
    std::vector<std::string> values;
    const std::string sql = "EXPLAIN " + rolvane::server::PgStore::auditSql(filter, &values);
    // The pointers in params refer to the strings that auditSql put into values, so values must
    // not change or go away until PQexecParams has returned.
    std::vector<const char *> params;
    for (const auto &value : values)
        params.push_back(value.c_str());
    PGconn *conn = PQconnectdb(db.c_str());
    PGresult *result = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                    params.data(), nullptr, nullptr, 0);
    // On failure the error text takes the place of the plan. No index name is then found in it,
    // and the failed expectation prints the reason.
    std::string plan = PQresultStatus(result) == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(result);
    for (int row = 0; row < PQntuples(result); ++row)
        plan += std::string(PQgetvalue(result, row, 0)) + "\n";
    PQclear(result);
    PQfinish(conn);
    return plan;
#else
    sqlite3 *conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    const std::string sql = "EXPLAIN QUERY PLAN " + rolvane::server::SqliteStore::auditSql(filter);
    std::string plan;
    // A statement that fails to prepare leaves stmt null and puts SQLite's message into the plan.
    // The loop below tests stmt for that reason, and the caller's failed expectation shows the
    // message.
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        plan = sqlite3_errmsg(conn);
    // The parameter numbers belong to the filters, not to their order of appearance: since is
    // always number 2 and until number 3, even when no user is given. The SQL from auditSql has to
    // number them the same way.
    if (filter.userId)
        sqlite3_bind_text(stmt, 1, filter.userId->c_str(), -1, SQLITE_TRANSIENT);
    if (filter.since)
        sqlite3_bind_text(stmt, 2, filter.since->c_str(), -1, SQLITE_TRANSIENT);
    if (filter.until)
        sqlite3_bind_text(stmt, 3, filter.until->c_str(), -1, SQLITE_TRANSIENT);
    // EXPLAIN QUERY PLAN returns the columns id, parent, an unused one and detail; index 3 is the
    // detail text that names the index used.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        plan += std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3))) + "\n";
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return plan;
#endif
}

// 20,000 rows over 5,000 users, a minute apart from 2026-01-01, written by SQL.
std::string fillSql()
{
#ifdef ROLVANE_TEST_POSTGRES
    // Row n lies n minutes after midnight on 2026-01-01, so the last, 20,000, falls on 2026-01-14
    // at 21:20, and each user has four rows. ANALYZE gives the planner statistics for the new
    // rows; without them its choice between an index and a sequential scan would rest on guesses.
    return "INSERT INTO audit (at, client_address, user_id, server)"
           " SELECT to_char(timestamp '2026-01-01' + n * interval '1 minute', "
           "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),"
           " '10.0.0.1', (n % 5000) || '@steam', 'fill' FROM generate_series(1, 20000) n;"
           "ANALYZE audit";
#else
    // Gives the same rows as the PostgreSQL statement: i runs from 1 to 20,000 and %f prints
    // seconds with three decimals, so the first time is 2026-01-01T00:01:00.000Z. The text must
    // have the form the filters use, because the times are compared as text.
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
           " INSERT INTO audit (at, client_address, user_id, server)"
           " SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes'), '10.0.0.1',"
           " (i % 5000) || '@steam', 'fill' FROM n";
#endif
}

// Returns an empty string on success and the database's message on failure, so that callers can
// compare with "" and have the reason printed.
std::string runSql(const std::string &db, const std::string &sql)
{
#ifdef ROLVANE_TEST_POSTGRES
    return pgSql(db, sql);
#else
    sqlite3 *conn = nullptr;
    sqlite3_open(db.c_str(), &conn);
    char *error = nullptr;
    sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases the buffer that sqlite3_exec allocated
    // for it.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(conn);
    return message;
#endif
}

TEST_F(AuditTest, AnIndexAnswersEveryFilterInItsOrder)
{
    std::vector<std::pair<std::string, std::string>> stores{{"a new store", dbPath}};
#ifndef ROLVANE_TEST_POSTGRES
    // A store of the schema before the index, which the server's start migrates.
    const std::string old = dir + "/old.db";
    // The tables are made by hand and user_version is set to 3, so the server's start has a
    // migration to do. The rows are added before that start, which means that the migration must
    // index rows that already exist, not only those written later.
    ASSERT_EQ(runSql(old,
                     "CREATE TABLE assignments (user_id TEXT PRIMARY KEY NOT NULL, role TEXT NOT NULL,"
                     " updated_at TEXT NOT NULL, from_address TEXT NOT NULL) WITHOUT ROWID;"
                     "CREATE TABLE audit (id INTEGER PRIMARY KEY, at TEXT NOT NULL, client_address TEXT NOT "
                     "NULL, user_id TEXT NOT NULL, role_before TEXT, role_after TEXT, server TEXT);"
                     "PRAGMA user_version = 3;"),
              "");
    ASSERT_EQ(runSql(old, fillSql()), "");
    stores.emplace_back("a store migrated from schema 3", old);
#endif
    for (const auto &[name, db] : stores) {
        SCOPED_TRACE(name);
        ServerProcess started({"--listen", "127.0.0.1:0", "--db", db, "--roles", rolesPath}, logPath, binary);
        // The new store gets its rows only now, because the INSERT needs the audit table that the
        // server's start provides. The old store was filled above, before its migration.
        if (name == "a new store") {
            ASSERT_EQ(runSql(db, fillSql()), "");
        }
        EXPECT_EQ(started.terminate(), 0);
        using Filter = rolvane::server::AuditFilter;
        // The fields set are the user, since and until; the fourth stays empty. Each filter picks
        // a small part of the log, so that an index is worth using: since keeps the last 81 rows,
        // until the first 179, the span 60, and user 17 in a span just rows 5017 and 10017.
        const std::vector<std::tuple<const char *, Filter, const char *>> cases{
            {"user", Filter{"17@steam", {}, {}, {}}, "audit_user_at"},
            {"since", Filter{{}, "2026-01-14T20:00:00.000Z", {}, {}}, "audit_at"},
            {"until", Filter{{}, {}, "2026-01-01T03:00:00.000Z", {}}, "audit_at"},
            {"span", Filter{{}, "2026-01-05T00:00:00.000Z", "2026-01-05T01:00:00.000Z", {}}, "audit_at"},
            {"user in a span", Filter{"17@steam", "2026-01-02T00:00:00.000Z", "2026-01-09T00:00:00.000Z", {}},
             "audit_user_at"},
        };
        for (const auto &[filterName, filter, index] : cases) {
            SCOPED_TRACE(filterName);
            const std::string plan = planFor(db, filter);
            // The space after the name demands that the index name ends there, so a longer name
            // that merely begins with the expected one does not pass.
            EXPECT_NE(plan.find(std::string(index) + " "), std::string::npos) << plan;
#ifdef ROLVANE_TEST_POSTGRES
            // PostgreSQL may sort what the index found, in its own bounded memory (spilling to
            // disk); the subcommand reads the rows one at a time either way.
            EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
#else
            // SQLite names a TEMP B-TREE in the plan when it must collect and sort rows before
            // returning them. Its absence shows that the index yields them already in the order
            // asked for.
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "rows stream in the index's order\n"
                                                                   << plan;
            // SCAN stands for a walk over the whole table or index, while SEARCH uses the filter
            // to jump to the matching range.
            EXPECT_EQ(plan.find("SCAN audit"), std::string::npos) << plan;
#endif
        }
    }
}

// Assignments from their own address until stopped; every reply must be the stored one.
class Writer {
public:
    explicit Writer(std::uint16_t port)
        : thread_([this, port] {
              // The flag is looked at only between requests, so a request under way is finished
              // and judged before the thread ends. The 50 users, 1000@discord to 1049@discord,
              // differ from those of assign, which are all on steam.
              for (int i = 0; !stop_; ++i) {
                  const std::string user = std::to_string(1000 + i % 50) + "@discord";
                  std::string reply;
                  try {
                      reply = requestReply(port, assignmentJson(user, "Admin"), "127.0.0.2");
                  } catch (const std::exception &e) {
                      // The exception's text becomes the reply and is recorded as a failure below.
                      // An exception leaving the thread's function would end the whole test
                      // program through std::terminate.
                      reply = e.what();
                  }
                  if (reply == R"({"payload":{")" + user + R"(":"Admin"}})") {
                      ++stored_;
                  } else {
                      std::lock_guard lock(mutex_);
                      failures_.push_back(reply);
                  }
              }
          })
    {
    }
    ~Writer() { stop(); }
    void stop()
    {
        // May be called more than once: after the first join the thread is no longer joinable, so
        // the destructor's call does nothing when the test has stopped the writer itself.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool storesMore(int more)
    {
        // Counts from the number stored at the moment of the call, so earlier successes do not
        // satisfy it. A failure also ends the wait, and the second look at failures() then turns
        // the result into false.
        const int target = stored_ + more;
        return eventually([&] { return stored_ >= target || !failures().empty(); }) && failures().empty();
    }
    std::vector<std::string> failures()
    {
        // Returns a copy made under the lock, so the caller can examine it while the thread may
        // still be adding to the original.
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> stored_{0};
    std::mutex mutex_;
    std::vector<std::string> failures_;
    // Must stay the last member. Members are initialised in the order of declaration and the
    // thread starts running at once, so the flag, the counter, the mutex and the vector it uses
    // have to exist before it.
    std::thread thread_;
};

TEST_F(AuditTest, ArchiveMovesTheOldRowsIntoTheFileWhileTheServerServes)
{
    startServer({"--rate", "0"});
    assign(150, 7);
    const auto before = audit();
    ASSERT_EQ(before.size(), 150u);
    // The rows before the time of row 100: its own time may be shared by a few rows before it.
    const std::string cut = before[100]["at"];
    // Takes rows from the front of the log up to the first one at or after the cut, so older is a
    // prefix of before. The later checks depend on that: they find the rows to be kept by skipping
    // older.size() rows.
    std::vector<Json> older;
    for (const auto &row : before) {
        if (row["at"] >= cut)
            break;
        older.push_back(row);
    }
    // Row 100 could share its time with all the rows before it, which would leave nothing to
    // archive; front() and back() below need at least one row.
    ASSERT_GE(older.size(), 1u);

    const std::string file = dir + "/audit-1.jsonl.gz";
    ToolRun run;
    {
        // Both clients live in this block, so they are stopped on every way out of it, including a
        // failed ASSERT. The progress demanded before the archive run shows that the server is
        // under load when the run starts, and the progress after it that the run did not leave the
        // server blocked.
        RoleListWatcher watcher(port());
        Writer writer(port());
        ASSERT_TRUE(watcher.answersMore(2));
        ASSERT_TRUE(writer.storesMore(5));
        run = tool({"audit-archive", "--before", cut, "--to", file});
        EXPECT_TRUE(writer.storesMore(5));
        EXPECT_TRUE(watcher.answersMore(2));
        // The writer must be finished before the log is read again below: rows still arriving
        // would make the two later readings differ for reasons that have nothing to do with the
        // archive.
        writer.stop();
        EXPECT_EQ(writer.failures(), std::vector<std::string>{});
        EXPECT_EQ(watcher.failures(), std::vector<std::string>{});
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("archived " + std::to_string(older.size()) + " audit rows"), std::string::npos)
        << run.out;

    // The file holds exactly the removed rows, as the audit subcommand printed them.
    const std::string bytes = fileBytes(file);
    EXPECT_EQ(lines(gunzip(bytes)), older);
    // Masking with all permission bits checks the whole mode, so the file must be 0600 exactly:
    // readable and writable for its owner, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The log keeps every other row unchanged, and one row that accounts for the removal.
    const auto after = audit();
    std::vector<Json> kept, records;
    // The row that accounts for the removal is recognised by "audit-archive" in the place of a
    // client address; the other rows are assignments from assign or from the writer.
    for (const auto &row : after)
        (row["client_address"] == "audit-archive" ? records : kept).push_back(row);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<Json> keptBefore(before.begin() + static_cast<std::ptrdiff_t>(older.size()),
                                       before.end());
    ASSERT_GE(kept.size(), keptBefore.size());
    // Only the leading part of kept is compared, because the writer's rows follow the remaining
    // rows of the first 150 and their number varies from run to run.
    EXPECT_EQ(std::vector<Json>(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keptBefore.size())),
              keptBefore);
    // The note is a string column that itself holds JSON, so it is parsed a second time before its
    // fields can be checked.
    const auto note = Json::parse(records[0]["note"].get<std::string>());
    EXPECT_EQ(note["archived"], older.size());
    EXPECT_EQ(note["first_id"], older.front()["id"]);
    EXPECT_EQ(note["last_id"], older.back()["id"]);
    EXPECT_EQ(note["first_at"], older.front()["at"]);
    EXPECT_EQ(note["last_at"], older.back()["at"]);
    EXPECT_EQ(note["before"], cut);
    EXPECT_EQ(note["file"], std::filesystem::absolute(file).string());
    // The digest covers the compressed file as it lies on disk, not the text inside, so it can be
    // checked without unpacking.
    EXPECT_EQ(note["sha256"], updater::sha256Hex(bytes));
    EXPECT_EQ(records[0]["user_id"], "");
    EXPECT_EQ(records[0]["role_before"], nullptr);
    EXPECT_EQ(records[0]["role_after"], nullptr);
    EXPECT_GT(records[0]["id"], before.back()["id"]);

    // Nothing older is left: a second run finds nothing and makes no file.
    const std::string second = dir + "/audit-2.jsonl.gz";
    const auto again = tool({"audit-archive", "--before", cut, "--to", second});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("nothing archived"), std::string::npos) << again.out;
    EXPECT_FALSE(std::filesystem::exists(second));
    // The log is unchanged to the last row, so a run that finds nothing adds no record of itself
    // either.
    EXPECT_EQ(audit(), after);
}

TEST_F(AuditTest, ArchiveNeverOverwritesAFile)
{
    startServer();
    assign(5, 2);
    const auto before = audit();
    const std::string file = dir + "/kept.jsonl.gz";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool looks at it.
    std::ofstream(file) << "an earlier archive";
    // The time lies far in the future, so every row qualifies and the existing file is the only
    // thing that can stop the run. Both the file and the log must come out of it untouched.
    const auto run = tool({"audit-archive", "--before", "2999-01-01", "--to", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("exists: an archive is never overwritten"), std::string::npos) << run.err;
    EXPECT_EQ(fileBytes(file), "an earlier archive");
    EXPECT_EQ(audit(), before);
}

// Values a row may hold that a JSON writer can get wrong. Those marked byteOnly are kept by SQLite
// alone: PostgreSQL refuses text that is not UTF-8, and NUL bytes.
struct HostileValue {
    const char *name;
    // A std::string carries its own length, so a value may contain a NUL byte that a C string
    // would end at.
    std::string text;
    bool byteOnly = false;
};

std::vector<HostileValue> hostileValues()
{
    std::string controls;
    // Starts at 1 because PostgreSQL cannot take NUL; that byte has its own entry, marked
    // byteOnly, in the list below.
    for (char c = 1; c < 0x20; ++c)
        controls += c;
    controls += '\x7f';
    // Longer than the output's buffer once escaped: every other byte doubles.
    std::string longText;
    while (longText.size() < 300'000)
        longText += "\"\\\xC3\xA9\x01/ab";
    // One literal is split before an "e" because a hex escape takes in every hex digit that
    // follows it. The NUL entry passes its length of 3, since the constructor would otherwise stop
    // at the NUL.
    return {
        {"plain", "Admin"},
        {"empty", ""},
        {"quotes and backslashes", R"(a"b\c\\"\"d\)"},
        {"a slash and markup", "</script><a href=\"x\">&amp;"},
        {"every control character and DEL", controls},
        {"a line's end in the middle", "one\r\ntwo\nthree\u2028four\u2029"},
        {"C1 controls and non-characters", "\xC2\x80\xC2\x9F\xEF\xBF\xBE\xEF\xBF\xBF"},
        {"accents and CJK", "Gr\xC3\xBC\xC3\x9F"
                            "e \xE6\x97\xA5\xE6\x9C\xAC"},
        {"non-BMP: emoji, a musical sign, the last code point",
         "\xF0\x9F\x98\x80\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF"},
        {"a long string of everything", longText},
        {"a NUL byte", std::string("a\0b", 3), true},
        {"a continuation byte alone", "a\x80z", true},
        {"a sequence cut short by ASCII", "a\xE2\x82z", true},
        {"a sequence cut short at the end", "abc\xF0\x9F\x98", true},
        {"overlong forms", "\xC0\xAF\xE0\x80\xAF\xC1\xBF", true},
        {"a surrogate", "\xED\xA0\x80\xED\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", true},
        {"bytes never in UTF-8", "\xFF\xFE\xF8", true},
        {"a bad byte inside a sequence", "\xE2\x28\xA1\xF0\x90\x28\xBC", true},
    };
}

using OrderedJson = nlohmann::ordered_json;

// A row as nlohmann writes it, which is what the subcommands have always printed.
std::string nlohmannLine(const OrderedJson &row)
{
    // The arguments ask for compact output, non-ASCII characters as they are, and U+FFFD for
    // invalid UTF-8 where dump would throw by default. The ordered type keeps keys in the order
    // they were added; plain Json would sort them, and the byte comparison would fail.
    return row.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

OrderedJson orNull(const std::optional<std::string> &text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Runs an INSERT ... RETURNING id with the values bound as they are (nullopt as NULL); the ID, or
// -1 with the reason in error.
long long insertRow(const std::string &db, const std::string &sql,
                    const std::vector<std::optional<std::string>> &values, std::string &error)
{
    long long id = -1;
#ifdef ROLVANE_TEST_POSTGRES
    PGconn *conn = PQconnectdb(db.c_str());
    std::vector<const char *> params;
    std::vector<int> lengths;
    for (const auto &value : values) {
        // A null pointer stands for SQL NULL, so an empty string remains distinct from a missing
        // value.
        params.push_back(value ? value->c_str() : nullptr);
        lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    }
    PGresult *result = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                    params.data(), lengths.data(), nullptr, 0);
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
        id = std::atoll(PQgetvalue(result, 0, 0));
    else
        error = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
#else
    sqlite3 *conn = nullptr;
    sqlite3_open(db.c_str(), &conn);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // SQLite numbers parameters from 1. The length is passed explicitly so that a NUL
            // inside the value does not cut it short, and SQLITE_TRANSIENT makes SQLite take its
            // own copy.
            const int index = static_cast<int>(i) + 1;
            if (values[i])
                sqlite3_bind_text(stmt, index, values[i]->data(), static_cast<int>(values[i]->size()),
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(stmt, index);
        }
        if (sqlite3_step(stmt) == SQLITE_ROW)
            id = sqlite3_column_int64(stmt, 0);
    }
    // Covers a failed prepare as well as a failed step. The message has to be fetched before the
    // statement is finalised and the connection closed, because it belongs to the connection.
    if (id < 0)
        error = sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
#endif
    return id;
}

// Rows holding every hostile value in every column, written by SQL past the server's own checks,
// come out of assignments, audit (whole and filtered) and audit-archive as the bytes nlohmann
// writes for the same rows.
TEST_F(AuditTest, HostileValuesArePrintedAsNlohmannPrintsThem)
{
    {
        // Started and stopped only so that the store gets its tables; the rows are then inserted
        // directly, with no server running.
        ServerProcess started({"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath}, logPath,
                              binary);
        ASSERT_EQ(started.terminate(), 0);
    }
#ifdef ROLVANE_TEST_POSTGRES
    const std::string ph[] = {"$1", "$2", "$3", "$4", "$5", "$6", "$7", "$8"};
#else
    const std::string ph[] = {"?1", "?2", "?3", "?4", "?5", "?6", "?7", "?8"};
#endif
    std::map<std::string, std::string> assignments; // by user ID, the order printed
    std::string audit;
    int n = 0;
    for (const auto &value : hostileValues()) {
#ifdef ROLVANE_TEST_POSTGRES
        if (value.byteOnly)
            continue;
#endif
        SCOPED_TRACE(value.name);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%03d@steam", n);
        // Indexed columns take the value unless it is too long for PostgreSQL's indexes.
        const std::string keyed = value.text.size() < 1000 ? value.text : "";
        // The three-digit number in front makes each user ID unique and lets the IDs sort in the
        // order of insertion, whatever bytes follow.
        const std::string user = prefix + keyed;
        std::string error;
        ASSERT_GE(insertRow(dbPath,
                            "INSERT INTO assignments (user_id, role, updated_at, from_address) VALUES (" +
                                ph[0] + ", " + ph[1] + ", " + ph[2] + ", " + ph[3] + ") RETURNING 1",
                            {user, value.text, value.text, value.text}, error),
                  0)
            << error;
        assignments[user] = nlohmannLine(OrderedJson{{"user_id", user},
                                                     {"role", value.text},
                                                     {"updated_at", value.text},
                                                     {"from_address", value.text}});

        // Each optional column is NULL in some row and the value in the others.
        std::snprintf(prefix, sizeof prefix, "2026-01-01T00:00:%02d.000Z", n % 60);
        const std::string at = prefix + keyed;
        // Row n lacks the column for which n % 4 equals k: row 1 has no server, row 2 no
        // role_before, row 3 no role_after, and row 0 has all three. The note follows another
        // rhythm and is present in odd rows only.
        const auto sometimes = [&](int k) { return n % 4 == k ? std::nullopt : std::optional(value.text); };
        const std::optional<std::string> by = sometimes(1), before = sometimes(2), after = sometimes(3),
                                         note = n % 2 ? std::optional(value.text) : std::nullopt;
        const long long id = insertRow(dbPath,
                                       "INSERT INTO audit (at, client_address, user_id, server, role_before,"
                                       " role_after, note) VALUES (" +
                                           ph[0] + ", " + ph[1] + ", " + ph[2] + ", " + ph[3] + ", " + ph[4] +
                                           ", " + ph[5] + ", " + ph[6] + ") RETURNING id",
                                       {at, value.text, user, by, before, after, note}, error);
        ASSERT_GE(id, 0) << error;
        // The order of the keys is part of what is tested, since whole lines are compared as
        // bytes. The three optional columns are printed as null when missing, whereas note is
        // added only if it has a value.
        OrderedJson row{{"id", id},
                        {"at", at},
                        {"client_address", value.text},
                        {"server", orNull(by)},
                        {"user_id", user},
                        {"role_before", orNull(before)},
                        {"role_after", orNull(after)}};
        if (note)
            row["note"] = *note;
        audit += nlohmannLine(row);
        ++n;
    }
    std::string expectedAssignments;
    for (const auto &[user, line] : assignments)
        expectedAssignments += line;

    const auto printed = tool({"assignments"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, expectedAssignments);
    // The whole log in ID order, and through the time index (the times rise with the IDs).
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"audit"}, std::vector<std::string>{"audit", "--since", "2026-01-01"}}) {
        SCOPED_TRACE(args.back());
        const auto run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, audit);
    }
    const std::string file = dir + "/hostile.jsonl.gz";
    // Comes last because it empties the log that the runs above have to print.
    const auto archived = tool({"audit-archive", "--before", "2999-01-01", "--to", file});
    ASSERT_EQ(archived.status, 0) << archived.err;
    EXPECT_EQ(gunzip(fileBytes(file)), audit);
}

#ifdef ROLVANE_SERVER_FAULTS_BINARY
// Killed once the file is on disk but before the removal: the rows stay, the file holds all of
// them, and the next run (to another file) archives them again.
TEST_F(AuditTest, AnArchiveKilledBeforeTheRemovalLeavesTheRowsToArchiveAgain)
{
    startServer();
    assign(20, 3);
    const auto before = audit();
    const std::string killedFile = dir + "/killed.jsonl.gz", againFile = dir + "/again.jsonl.gz";
    ::setenv("ROLVANE_FAULT_ARCHIVE_KILL", "1", 1);
    // The child process inherits the variable, and it is removed right after the run so that later
    // tools in this process do not get it. The call spells out --db itself because the tool()
    // helper takes no other binary.
    const auto killed =
        runServerTool({"audit-archive", "--db", dbPath, "--before", "2999-01-01", "--to", killedFile},
                      ROLVANE_SERVER_FAULTS_BINARY);
    ::unsetenv("ROLVANE_FAULT_ARCHIVE_KILL");
    // Death by a signal is reported as 128 plus its number, so SIGKILL, which is 9, gives 137.
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    // gunzip throws on an incomplete stream, so this also proves that the whole file had been
    // written before the process died.
    EXPECT_EQ(lines(gunzip(fileBytes(killedFile))), before);
    EXPECT_EQ(audit(), before);

    const auto again = tool({"audit-archive", "--before", "2999-01-01", "--to", againFile});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines(gunzip(fileBytes(againFile))), before);
    const auto after = audit();
    // Every earlier row is gone, and what remains is the single record of the second run; the
    // killed run left none.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["client_address"], "audit-archive");
    // A plain INTEGER PRIMARY KEY in SQLite takes the largest ID present plus one, which would
    // begin again at 1 in an emptied table. The comparison with the last archived ID would catch
    // that.
    EXPECT_GT(after[0]["id"], before.back()["id"])
        << "an ID is never given twice, even when the log was emptied";
}
#endif

} // namespace
} // namespace rolvane::test
