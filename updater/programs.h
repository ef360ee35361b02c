#pragma once
// The processes the updater deals with: the tool it waits for and the builds it starts for their
// health check.

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rolvane::updater {

// Starts `program` in its own session with null standard streams and `environment` added to
// ours; the process id.
Result<long> startProgram(const std::filesystem::path &program,
                          const std::vector<std::pair<std::string, std::string>> &environment);

// How a run starts the tool: startProgram itself, or (in a run elevated on Windows) a request to the
// user's run that asked for the elevation, so that the tool does not run as the administrator.
using ProgramStarter =
    std::function<Result<long>(const std::filesystem::path &program,
                               const std::vector<std::pair<std::string, std::string>> &environment)>;

// True while a process started by startProgram runs; reaps it once it has ended.
bool isRunning(long pid);
void killProcess(long pid);

// Processes other than this one whose executable lies inside `folder`.
std::vector<long> processesRunningFrom(const std::filesystem::path &folder);

} // namespace rolvane::updater
