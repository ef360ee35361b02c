#include "update/update_policy.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace rolvane {

Result<UpdatePolicy> parsePolicy(std::string_view text)
{
    const Failure bad{"The administrator's update policy is malformed."};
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

Result<UpdatePolicy> readPolicyFile(const char *path)
{
    FILE *file = std::fopen(path, "rb");
    if (!file) {
        if (errno == ENOENT)
            return UpdatePolicy{};
        return Failure{"The administrator's update policy cannot be read."};
    }
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < 65536)
        text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return Failure{"The administrator's update policy cannot be read."};
    return parsePolicy(text);
}

bool updatesDisabledBy(const char *path)
{
    const auto policy = readPolicyFile(path);
    return policy && policy->disabled;
}

} // namespace rolvane
