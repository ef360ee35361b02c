#pragma once
// Where the updater keeps what it remembers and what it downloads: the user's local application
// data, never the install folder it replaces.

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rolvane::updater {

// Reads an environment variable; nullopt when unset. Tests give their own.
using Environment = std::function<std::optional<std::filesystem::path>(const char *name)>;
Environment processEnvironment();

enum class DirOs { Linux, Windows };

// Linux: $XDG_STATE_HOME/rolvane/updater, else ~/.local/state/rolvane/updater.
// Windows: %LOCALAPPDATA%\Rolvane\updater.
Result<std::filesystem::path> stateDir(DirOs os, const Environment &environment);
// Linux: $XDG_CACHE_HOME/rolvane/updater, else ~/.cache/rolvane/updater.
// Windows: %LOCALAPPDATA%\Rolvane\updater\staging.
Result<std::filesystem::path> stagingDir(DirOs os, const Environment &environment);

DirOs currentDirOs();

} // namespace rolvane::updater
