/*
 * Reads the update policy from a JSON file or, on Windows, from the registry into the same
 * UpdatePolicy, and answers whether it turns updates off. The readers keep three outcomes apart:
 * no policy, which is a default UpdatePolicy, a readable one, and a failure. The two yes-or-no
 * functions answer false on a failure.
 */
#include "update/update_policy.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace rolvane {

Result<UpdatePolicy> parsePolicy(std::string_view text)
{
    const Failure bad{"The administrator's update policy is malformed."};
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // A parse error gives a discarded value, which is no object either, so this also refuses empty
    // and broken text.
    if (!json.is_object())
        return bad;
    UpdatePolicy policy;
    if (const auto updates = json.find("updates"); updates != json.end()) {
        // A value that is not a string equals neither word and is refused.
        if (*updates == "disabled")
            policy.disabled = true;
        else if (*updates != "enabled")
            return bad;
    }
    if (const auto highest = json.find("highestBuild"); highest != json.end()) {
        // 12 passes, while 12.0 and "12" are refused.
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
    // Stops after 16 buffers of 4096 bytes, 65536 in all, which bounds the memory; what follows is
    // not parsed.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < 65536)
        text.append(buffer, got);
    // Asked before fclose, after which the stream may not be used.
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

#ifdef _WIN32
Result<UpdatePolicy> readPolicyRegistry()
{
    const Failure bad{"The administrator's update policy is malformed."};
    HKEY key = nullptr;
    // The 64-bit view: where an administrator's tools write it, whatever the reader's bitness.
    const LSTATUS opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, windowsPolicyKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (opened == ERROR_FILE_NOT_FOUND)
        return UpdatePolicy{};
    if (opened != ERROR_SUCCESS)
        return Failure{"The administrator's update policy cannot be read."};
    UpdatePolicy policy;
    // Serves only to carry a failure: it is a copy made before the values are read, so success
    // returns `policy`. Errors are noted here, not returned at once, so that the key gets closed.
    Result<UpdatePolicy> outcome = policy;
    wchar_t text[64];
    DWORD type = 0;
    DWORD size = sizeof text;
    LSTATUS got = RegQueryValueExW(key, L"Updates", nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
    if (got == ERROR_SUCCESS) {
        // `size` counts bytes, and a stored string may lack its NUL: "enabled" with one is 16
        // bytes, so 8 characters, cut to 7 below.
        const std::wstring value(text, size / sizeof(wchar_t));
        const std::wstring trimmed = value.substr(0, value.find(L'\0'));
        if (type != REG_SZ || (trimmed != L"disabled" && trimmed != L"enabled"))
            outcome = bad;
        else
            policy.disabled = trimmed == L"disabled";
    } else if (got != ERROR_FILE_NOT_FOUND) {
        outcome = bad;
    }
    DWORD highest = 0;
    // The first query overwrote `size`, so it is set again for the DWORD.
    size = sizeof highest;
    got = RegQueryValueExW(key, L"HighestBuild", nullptr, &type, reinterpret_cast<BYTE *>(&highest), &size);
    if (got == ERROR_SUCCESS && type == REG_DWORD)
        policy.highestBuild = std::int64_t(highest);
    else if (got != ERROR_FILE_NOT_FOUND)
        outcome = bad;
    RegCloseKey(key);
    if (!outcome)
        return outcome;
    return policy;
}

bool updatesDisabledByRegistry()
{
    const auto policy = readPolicyRegistry();
    return policy && policy->disabled;
}
#endif

} // namespace rolvane
