#pragma once
// Starting the updater installed beside the executable, without Qt: the checks of its file, the
// shell started detached with its standard streams on the null device, and the running
// executable's own path. Paths are UTF-8.

#include "core/result.h"
#include "update/updater_launch.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rolvane {

// A started process, by its id, for a caller that watches it (the tool does not).
struct StartedProcess {
    std::int64_t id;
};

struct StartedUpdater {
    std::string path;
    StartedProcess shell;
};

// Starts the updater of the installation that holds the executable (its absolute path with links
// resolved, in the platform's native form) through the system shell, and returns the updater's
// path, or says why it could not: the updater is missing, is not an executable file, has a path
// the shell could not take literally, or the shell did not start.
Result<StartedUpdater> startUpdater(std::string_view executablePath);

// Starts the command with standard input, output and error on the null device, in the caller's
// working directory and environment, detached so that it outlives the caller whatever it prints:
// on POSIX in a session of its own, with default signal handling and no other open descriptors;
// on Windows in a process group of its own, without a console window and inheriting no handle but
// the null device's.
Result<StartedProcess> startDetached(const ShellCommand &command);

// The system shell starting the updater at this path (on Windows, cmd.exe of the system directory).
Result<ShellCommand> systemShellCommand(std::string_view updaterPath);

enum class UpdaterFile { Missing, NotExecutable, Executable };

// What is at the path: nothing, something that cannot be run (a directory; on POSIX also a file
// without execute permission), or an executable file. Links are followed.
UpdaterFile examineUpdater(std::string_view path);

// The running executable's absolute path with links resolved, in the platform's native form.
Result<std::string> runningExecutablePath();

} // namespace rolvane
