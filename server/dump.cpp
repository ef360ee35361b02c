/*
 * Streams a store's rows to an output stream as JSON lines. Each print function opens the store
 * and appends every row it is called back with to a LineBuffer, which passes full chunks to
 * StreamSink. The remainder is flushed before finish() turns the read's result into the exit
 * status.
 */
#include "dump.h"

#include "json_lines.h"
#include "open_store.h"

#include <cstdio>
#include <filesystem>

namespace rolvane::server {
namespace {

struct StreamSink {
    std::ostream &out;
    void operator()(std::string_view text) const
    {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
};

std::unique_ptr<Store> openForReading(const std::string &dbPath)
{
    std::error_code ec;
    // A Postgres connection string is no path, so it skips the file test. With ec, exists()
    // returns false on an error instead of throwing.
    if (!isPostgres(dbPath) && !std::filesystem::exists(dbPath, ec)) {
        std::fprintf(stderr, "rolvane-server: no database at %s\n", dbPath.c_str());
        return nullptr;
    }
    auto store = openStore(dbPath, "", true);
    if (!store) {
        std::fprintf(stderr, "rolvane-server: %s\n", store.error().c_str());
        return nullptr;
    }
    return std::move(store).value();
}

int finish(const Result<bool> &result, std::ostream &out)
{
    out.flush();
    if (!result) {
        std::fprintf(stderr, "rolvane-server: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int printAssignments(const std::string &dbPath, std::ostream &out)
{
    auto store = openForReading(dbPath);
    if (!store)
        return 1;
    LineBuffer lines(StreamSink{out});
    auto read = store->forEachAssignment([&](const AssignmentRow &row) {
        appendAssignmentLine(lines.text(), row);
        lines.lineDone();
    });
    // Hands on the rows still below the buffer's threshold, also after a failed read.
    lines.flush();
    return finish(read, out);
}

int printAudit(const std::string &dbPath, const AuditFilter &filter, std::ostream &out)
{
    auto store = openForReading(dbPath);
    if (!store)
        return 1;
    LineBuffer lines(StreamSink{out});
    auto read = store->forEachAuditEntry(filter, [&](const AuditRow &row) {
        appendAuditLine(lines.text(), row);
        lines.lineDone();
    });
    lines.flush();
    return finish(read, out);
}

} // namespace rolvane::server
