#pragma once
// An administrator's word on updates: off altogether, or no build above a pinned one. The tool
// makes no update check when they are off; the updater refuses them and keeps to the pin.
// Linux reads /etc/rolvane/policy.json.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace rolvane {

struct UpdatePolicy {
    bool disabled = false;
    std::optional<std::int64_t> highestBuild;
};

// {"updates": "disabled"} or {"updates": "enabled", "highestBuild": 12}; both members optional.
// A policy that cannot be read is a failure: an administrator's intent is not guessed.
Result<UpdatePolicy> parsePolicy(std::string_view text);

// Where the policy file is looked for on Linux.
inline constexpr char linuxPolicyPath[] = "/etc/rolvane/policy.json";

// The policy in `path`: none (every update allowed) when the file does not exist.
Result<UpdatePolicy> readPolicyFile(const char *path);

// Windows keeps the policy under HKLM\Software\Policies\Rolvane, where Group Policy puts it: the
// string value Updates ("disabled" or "enabled") and the DWORD HighestBuild, both optional. No key
// is no policy; a value of another type or content is malformed.
inline constexpr wchar_t windowsPolicyKey[] = L"Software\\Policies\\Rolvane";
#ifdef _WIN32
Result<UpdatePolicy> readPolicyRegistry();
// Whether the tool leaves out its update check on Windows, as updatesDisabledBy does on Linux.
bool updatesDisabledByRegistry();
#endif

// Whether the tool leaves out its update check: only a readable policy that turns updates off
// does (a malformed one is the updater's to refuse, with a sentence).
bool updatesDisabledBy(const char *path);

} // namespace rolvane
