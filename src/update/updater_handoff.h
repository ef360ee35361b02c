#pragma once
// The hand-off to the updater installed beside the executable: started through the shell,
// detached and with its output going nowhere, so that it outlives the tool whatever it prints.

#include "core/result.h"

#include <QString>

namespace rolvane {

class UpdaterHandoff {
public:
    // Starts the updater of the installation that holds the executable and returns its path, or
    // says why it could not: the updater is missing or not executable, or the shell did not start.
    static Result<QString> start(const QString &executablePath);
    // The running executable's absolute path with links resolved.
    static QString runningExecutablePath();
};

} // namespace rolvane
