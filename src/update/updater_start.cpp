/*
 * Checks that the updater beside the given executable exists and can be run, then builds its shell
 * command and starts that detached, ending with a Failure that names the updater at the first step
 * that does not succeed.
 */
#include "update/updater_start.h"

namespace rolvane {

Result<StartedUpdater> startUpdater(std::string_view executablePath)
{
    const std::string updater = updaterPath(currentPlatform(), executablePath);
    switch (examineUpdater(updater)) {
    case UpdaterFile::Missing:
        return Failure{"The updater " + updater + " does not exist."};
    case UpdaterFile::NotExecutable:
        return Failure{"The updater " + updater + " is not an executable file."};
    case UpdaterFile::Executable:
        break;
    }
    auto command = systemShellCommand(updater);
    if (!command)
        return Failure{"The updater " + updater + " cannot be started through the shell: " + command.error() +
                       "."};
    auto shell = startDetached(command.value());
    if (!shell)
        return Failure{"The updater " + updater + " could not be started: " + shell.error()};
    // The id is the shell's, and success means just that the shell started.
    return StartedUpdater{updater, shell.value()};
}

} // namespace rolvane
