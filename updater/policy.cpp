/*
 * Reads the policy's JSON into an UpdatePolicy, where a missing member keeps its default and
 * unknown members are ignored.
 */
#include "policy.h"

#include <nlohmann/json.hpp>

namespace rolvane::updater {

Result<UpdatePolicy> parsePolicy(std::string_view text)
{
    const Failure bad{"The administrator's update policy is malformed."};
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next test.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return bad;
    UpdatePolicy policy;
    if (const auto updates = json.find("updates"); updates != json.end()) {
        if (*updates == "disabled")
            policy.disabled = true;
        else if (*updates != "enabled")
            return bad;
    }
    if (const auto highest = json.find("highestBuild"); highest != json.end()) {
        if (!highest->is_number_integer())
            return bad;
        policy.highestBuild = highest->get<std::int64_t>();
    }
    return policy;
}

} // namespace rolvane::updater
