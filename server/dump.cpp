#include "dump.h"

#include "open_store.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace rolvane::server {
namespace {

using Json = nlohmann::ordered_json;

Json orNull(const std::optional<std::string> &text)
{
    return text ? Json(*text) : Json(nullptr);
}

std::unique_ptr<Store> openForReading(const std::string &dbPath)
{
    std::error_code ec;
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
    return finish(store->forEachAssignment([&](const AssignmentRow &row) {
        out << Json{{"user_id", row.userId},
                    {"role", row.role},
                    {"updated_at", row.updatedAt},
                    {"from_address", row.fromAddress}}
                   .dump(-1, ' ', false, Json::error_handler_t::replace)
            << '\n';
    }),
                  out);
}

std::string auditLine(const AuditRow &row)
{
    Json line{{"id", row.id},
              {"at", row.at},
              {"client_address", row.clientAddress},
              {"server", orNull(row.server)},
              {"user_id", row.userId},
              {"role_before", orNull(row.before)},
              {"role_after", orNull(row.after)}};
    if (row.note)
        line["note"] = *row.note;
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int printAudit(const std::string &dbPath, const AuditFilter &filter, std::ostream &out)
{
    auto store = openForReading(dbPath);
    if (!store)
        return 1;
    return finish(
        store->forEachAuditEntry(filter, [&](const AuditRow &row) { out << auditLine(row) << '\n'; }), out);
}

} // namespace rolvane::server
