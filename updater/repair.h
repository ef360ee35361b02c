#pragma once
// The one gap a swap by two renames leaves on Windows: killed between them, the updater leaves no
// install folder, and nothing starts it again. Before the first rename it registers itself to run
// once at the user's next logon (RunOnce) to finish or undo the swap, and unregisters when the
// install folder is whole again. Elsewhere the swap is one exchange and nothing is registered.

#include <filesystem>
#include <optional>
#include <string>

namespace rolvane::updater {

// Registers `command` (a command line) to run at the next logon for the install `installDir`.
bool registerRepair(const std::filesystem::path &installDir, const std::string &command);
void removeRepair(const std::filesystem::path &installDir);
// The registered command line, if any.
std::optional<std::string> registeredRepair(const std::filesystem::path &installDir);

} // namespace rolvane::updater
