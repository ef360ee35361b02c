#pragma once
// An administrator's word on updates: off altogether, or no build above a pinned one. Linux reads
// /etc/rolvane/policy.json, Windows HKLM\Software\Policies\Rolvane.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace rolvane::updater {

struct UpdatePolicy {
    bool disabled = false;
    std::optional<std::int64_t> highestBuild;
};

// {"updates": "disabled"} or {"updates": "enabled", "highestBuild": 12}; both members optional.
// A policy that cannot be read is a failure: an administrator's intent is not guessed.
Result<UpdatePolicy> parsePolicy(std::string_view text);

} // namespace rolvane::updater
