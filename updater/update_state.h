#pragma once
// What this machine remembers between runs of the updater: the highest build it has accepted
// (an older one offered later is a rollback) and the builds that failed to start after their install
// (not installed again). Kept in the state folder as JSON, written atomically.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <set>

namespace rolvane::updater {

struct UpdateState {
    std::int64_t highestAccepted = 0;
    std::set<std::int64_t> failedBuilds;
};

// The state in `dir`; an empty state when none has been written. An unreadable or altered file is
// a failure rather than a fresh start, which would forget the highest accepted build.
Result<UpdateState> loadUpdateState(const std::filesystem::path &dir);
Result<bool> saveUpdateState(const std::filesystem::path &dir, const UpdateState &state);

} // namespace rolvane::updater
