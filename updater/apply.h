#pragma once
// Installing a verified release without ever leaving it half-installed: the new folder is
// unpacked beside the install, swapped in by two renames under a journal, and kept only when the
// new build reaches its first frame; otherwise the old folder comes back and is started. An
// interrupted run (a crash, kill -9) is finished or undone by the next one from the journal.

#include "core/result.h"
#include "programs.h"
#include "update_run.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace rolvane::updater {

struct ApplyConfig {
    std::filesystem::path installDir;
    std::filesystem::path stateDir; // the journal and the health marker live here
    std::string toolName;           // "rolvane" or "rolvane.exe"
    std::chrono::milliseconds toolExitTimeout{60000};
    std::chrono::milliseconds healthTimeout{30000};
    // Windows: the command line that finishes or undoes an interrupted swap, registered to run at
    // the next logon while the install folder may be missing. Empty: none.
    std::string repairCommand;
    // Starts the new build for its health check, and the old one after a rollback.
    ProgramStarter startTool = startProgram;
    // Called after each journaled step with its name; tests stop the process there.
    std::function<void(const std::string &step)> afterStep;
};

// The folders beside the install: the new build while it is unpacked, the old one while the new
// one proves itself.
std::filesystem::path newFolder(const std::filesystem::path &installDir);
std::filesystem::path oldFolder(const std::filesystem::path &installDir);

// Whether this process can change both the install folder and the folder that holds it (the swap
// renames the one inside the other).
bool installFolderChangeable(const std::filesystem::path &installDir);

// The refusal when the user cancels before the swap.
extern const char *const cancelledRefusal;

// Installs the archive of `build`, then starts it with ROLVANE_HEALTH_MARKER set. A build that
// writes no marker in time is replaced by the old one, which is started, and is remembered as
// failed. The state's highest accepted build is raised only for a build that started. A folder that
// cannot be changed or a filesystem without room for the unpacked build is refused before anything
// is written.
Result<bool> applyRelease(const ApplyConfig &config, const std::filesystem::path &archive, std::int64_t build,
                          Reporter &reporter);

// What an interrupted apply left: nothing, or a journal that is finished (the new build had
// started) or undone (every other step). Says which, for the log; empty when there was nothing.
Result<std::string> recoverInterruptedApply(const ApplyConfig &config);

} // namespace rolvane::updater
