#include "wire/requests.h"

#include <nlohmann/json.hpp>

namespace rolvane {
namespace {

// Malformed UTF-8 cannot come from the screen, but a caller's bytes must never throw here.
std::string dumpCompact(const nlohmann::ordered_json &j)
{
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string rolesRequestText()
{
    nlohmann::ordered_json j;
    j["NetCode"] = kNetCodeRoles;
    return dumpCompact(j);
}

std::string assignmentRequestText(const Assignment &assignment)
{
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    for (const auto &[userId, role] : assignment)
        payload[userId] = role;
    nlohmann::ordered_json j;
    j["NetCode"] = kNetCodeAssign;
    j["payload"] = std::move(payload);
    return dumpCompact(j);
}

std::string errorObjectText(std::string_view description)
{
    nlohmann::ordered_json j;
    j["error"] = std::string(description);
    return dumpCompact(j);
}

} // namespace rolvane
