#include "apply.h"

#include "archive.h"
#include "files.h"
#include "programs.h"
#include "repair.h"
#include "update_state.h"

#include <nlohmann/json.hpp>

#include <thread>

#ifdef __linux__
#include <cstdio>
#include <fcntl.h>
#endif

namespace rolvane::updater {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

fs::path sibling(const fs::path &installDir, const char *suffix)
{
    auto path = installDir;
    path += suffix;
    return path;
}

// Swaps two folders atomically where the system offers it (Linux's renameat2 RENAME_EXCHANGE).
bool exchangeFolders(const fs::path &a, const fs::path &b)
{
#ifdef __linux__
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Where a build that is being undone waits while the old one moves back (no exchange).
fs::path undoFolder(const fs::path &installDir)
{
    return sibling(installDir, ".undo");
}

fs::path journalPath(const ApplyConfig &config)
{
    return config.stateDir / "apply.json";
}

Result<bool> writeJournal(const ApplyConfig &config, std::int64_t from, std::int64_t build, const char *phase)
{
    const nlohmann::json journal = {
        {"from", from}, {"build", build}, {"install", displayPath(config.installDir)}, {"phase", phase}};
    auto written = writeFileAtomically(journalPath(config), journal.dump() + "\n");
    if (written && config.afterStep)
        config.afterStep(phase);
    return written;
}

void removeJournal(const ApplyConfig &config)
{
    std::error_code error;
    fs::remove(journalPath(config), error);
}

bool holdsBuild(const fs::path &folder, std::int64_t build)
{
    const auto found = readInstalledBuild(folder);
    return found && found.value() == build;
}

// Puts the folder of build `from` back in place, whatever step the swap reached: the old build may
// be in the install folder still, beside it as .new (just exchanged) or as .old.
Result<bool> undoSwap(const ApplyConfig &config, std::int64_t from)
{
    std::error_code error;
    if (!holdsBuild(config.installDir, from)) {
        for (const fs::path &place : {oldFolder(config.installDir), newFolder(config.installDir)}) {
            if (!holdsBuild(place, from))
                continue;
            if (!exchangeFolders(place, config.installDir)) {
                if (!config.repairCommand.empty())
                    registerRepair(config.installDir, config.repairCommand);
                // Without an exchange a folder cannot be renamed onto another: the build that
                // failed moves aside first (a run killed in between finds the install missing and
                // the old build still beside it, and goes on from there).
                if (fs::exists(config.installDir)) {
                    fs::remove_all(undoFolder(config.installDir), error);
                    moveWaitingForHolders(config.installDir, undoFolder(config.installDir),
                                          "The install folder " + displayPath(config.installDir));
                }
                const bool movedBack =
                    moveWaitingForHolders(place, config.installDir, "The folder " + displayPath(place));
                if (!config.repairCommand.empty() && movedBack)
                    removeRepair(config.installDir);
                if (!movedBack)
                    return Failure{"The previous build cannot be moved back from " + displayPath(place) +
                                   "."};
            }
            break;
        }
        if (!holdsBuild(config.installDir, from))
            return Failure{"The previous build is not found beside " + displayPath(config.installDir) + "."};
    }
    fs::remove_all(newFolder(config.installDir), error);
    fs::remove_all(oldFolder(config.installDir), error);
    fs::remove_all(undoFolder(config.installDir), error);
    return true;
}

Result<bool> finish(const ApplyConfig &config, std::int64_t build)
{
    const auto loaded = loadUpdateState(config.stateDir);
    if (!loaded)
        return Failure{loaded.error()};
    UpdateState state = loaded.value();
    state.highestAccepted = std::max(state.highestAccepted, build);
    if (auto saved = saveUpdateState(config.stateDir, state); !saved)
        return saved;
    std::error_code error;
    fs::remove_all(oldFolder(config.installDir), error);
    fs::remove_all(newFolder(config.installDir), error);
    removeJournal(config);
    return true;
}

// Whether the unpacked build fits beside the install, checked before the journal: nothing has
// changed yet, so a refusal has nothing to undo.
Result<bool> checkRoomToUnpack(const ApplyConfig &config, const fs::path &archive, std::int64_t build)
{
    const auto needed = unpackedSize(archive);
    if (!needed)
        return Failure{needed.error()};
    const auto available = freeSpace(config.installDir);
    if (available &&
        (available.value() < diskSpaceMargin || available.value() - diskSpaceMargin < needed.value()))
        return Failure{"There is not enough disk space to install build " + std::to_string(build) + " (" +
                       std::to_string(needed.value()) + " bytes needed beside " +
                       displayPath(config.installDir) + "), so the update was not installed."};
    return true;
}

} // namespace

bool installFolderChangeable(const fs::path &installDir)
{
    return canChangeFolder(installDir) && canChangeFolder(installDir.parent_path());
}

const char *const cancelledRefusal = "The update was cancelled, so it was not installed.";

fs::path newFolder(const fs::path &installDir)
{
    return sibling(installDir, ".new");
}
fs::path oldFolder(const fs::path &installDir)
{
    return sibling(installDir, ".old");
}

Result<std::string> recoverInterruptedApply(const ApplyConfig &config)
{
    const auto text = readWholeFile(journalPath(config));
    if (!text)
        return Failure{text.error()};
    if (!text.value())
        return std::string();
    const auto journal = nlohmann::json::parse(*text.value(), nullptr, false);
    if (!journal.is_object() || !journal.contains("build") || !journal["build"].is_number_integer() ||
        !journal.contains("phase") || !journal["phase"].is_string())
        return Failure{"The updater's journal " + displayPath(journalPath(config)) + " is unreadable."};
    const auto build = journal["build"].get<std::int64_t>();
    const auto from = journal.value("from", std::int64_t(0));
    if (journal["phase"] == "healthy") {
        if (auto done = finish(config, build); !done)
            return Failure{done.error()};
        return "The interrupted installation of build " + std::to_string(build) + " was finished.";
    }
    if (auto undone = undoSwap(config, from); !undone)
        return Failure{undone.error()};
    removeJournal(config);
    return "The interrupted installation of build " + std::to_string(build) + " was undone.";
}

Result<bool> applyRelease(const ApplyConfig &config, const fs::path &archive, std::int64_t build,
                          Reporter &reporter)
{
    std::error_code error;
    const fs::path fresh = newFolder(config.installDir);
    const fs::path old = oldFolder(config.installDir);
    const auto installed = readInstalledBuild(config.installDir);
    if (!installed)
        return Failure{installed.error()};

    if (!installFolderChangeable(config.installDir))
        return Failure{"The install folder " + displayPath(config.installDir) +
                       " cannot be changed, so the update was not installed."};
    if (auto room = checkRoomToUnpack(config, archive, build); !room)
        return room;

    reporter.status("Unpacking build " + std::to_string(build) + ".");
    if (auto written = writeJournal(config, installed.value(), build, "unpacking"); !written)
        return written;
    fs::remove_all(fresh, error);
    if (auto unpacked = unpackRelease(archive, fresh); !unpacked) {
        undoSwap(config, installed.value());
        removeJournal(config);
        if (unpacked.error().find("cannot be") != std::string::npos)
            return Failure{"The install folder's parent cannot be written, so the update was not installed."};
        return unpacked;
    }
    const auto unpackedBuild = readInstalledBuild(fresh);
    if (!unpackedBuild || unpackedBuild.value() != build) {
        undoSwap(config, installed.value());
        removeJournal(config);
        return Failure{"The release archive does not hold the signed build " + std::to_string(build) + "."};
    }
    // The installer's own uninstaller is no release file: Windows' list of installed programs runs
    // it from the install folder, so it stays with the install.
    for (const char *installerFile : {"Uninstall.exe"}) {
        if (fs::is_regular_file(config.installDir / installerFile, error) &&
            !fs::exists(fresh / installerFile, error))
            fs::copy_file(config.installDir / installerFile, fresh / installerFile, error);
    }
    if (auto written = writeJournal(config, installed.value(), build, "unpacked"); !written)
        return written;

    // The tool ends 750 ms after it started the updater; its files are free once it has gone.
    reporter.status("Waiting for Rolvane to close.");
    const auto waitUntil = std::chrono::steady_clock::now() + config.toolExitTimeout;
    while (!processesRunningFrom(config.installDir).empty()) {
        if (reporter.cancelRequested()) {
            undoSwap(config, installed.value());
            removeJournal(config);
            return Failure{cancelledRefusal};
        }
        if (std::chrono::steady_clock::now() >= waitUntil) {
            undoSwap(config, installed.value());
            removeJournal(config);
            return Failure{"Rolvane is still running, so the update was not installed."};
        }
        std::this_thread::sleep_for(50ms);
    }

    if (!reporter.beginSwap()) {
        undoSwap(config, installed.value());
        removeJournal(config);
        return Failure{cancelledRefusal};
    }
    reporter.status("Installing build " + std::to_string(build) + ".");
    if (auto written = writeJournal(config, installed.value(), build, "swapping"); !written)
        return written;
    // Where the system can, the two folders change places in one step, so that the install folder
    // is never missing; elsewhere the old one moves aside first. On Windows each rename waits a
    // moment for another program (an antivirus scanning the new files, an Explorer window on the
    // folder) that holds one open.
    const std::string installNamed = "The install folder " + displayPath(config.installDir);
    const std::string freshNamed = "The new build's folder " + displayPath(fresh);
    fs::remove_all(old, error);
    bool moved = true;
    if (exchangeFolders(fresh, config.installDir)) {
        if (config.afterStep)
            config.afterStep("exchanged");
        moved = moveWaitingForHolders(fresh, old, freshNamed);
    } else {
        // Until the second rename the install folder is missing: should this process die in between,
        // the next logon puts things right.
        if (!config.repairCommand.empty())
            registerRepair(config.installDir, config.repairCommand);
        if (!moveWaitingForHolders(config.installDir, old, installNamed)) {
            undoSwap(config, installed.value());
            removeJournal(config);
            removeRepair(config.installDir);
            return Failure{"The install folder " + displayPath(config.installDir) +
                           " cannot be changed, so the update was not installed."};
        }
        if (config.afterStep)
            config.afterStep("old-moved");
        moved = moveWaitingForHolders(fresh, config.installDir, freshNamed);
    }
    if (!moved) {
        undoSwap(config, installed.value());
        removeJournal(config);
        removeRepair(config.installDir);
        return Failure{"The new build cannot be moved into " + displayPath(config.installDir) + "."};
    }
    if (auto written = writeJournal(config, installed.value(), build, "swapped"); !written)
        return written;
    if (!config.repairCommand.empty())
        removeRepair(config.installDir);

    reporter.status("Starting build " + std::to_string(build) + ".");
    const fs::path marker = config.stateDir / ("started-" + std::to_string(build));
    fs::remove(marker, error);
    const auto started = config.startTool(config.installDir / config.toolName,
                                          {{"ROLVANE_HEALTH_MARKER", displayPath(marker)}});
    bool healthy = false;
    if (started) {
        const auto giveUp = std::chrono::steady_clock::now() + config.healthTimeout;
        while (!(healthy = fs::exists(marker, error)) && std::chrono::steady_clock::now() < giveUp &&
               isRunning(started.value()))
            std::this_thread::sleep_for(50ms);
        healthy = healthy || fs::exists(marker, error);
    }
    fs::remove(marker, error);
    if (healthy) {
        if (auto written = writeJournal(config, installed.value(), build, "healthy"); !written)
            return written;
        return finish(config, build);
    }

    // The new build did not come up: the old one goes back, and this build is not offered again.
    if (started)
        killProcess(started.value());
    if (auto undone = undoSwap(config, installed.value()); !undone)
        return undone;
    if (const auto loaded = loadUpdateState(config.stateDir)) {
        UpdateState state = loaded.value();
        state.failedBuilds.insert(build);
        saveUpdateState(config.stateDir, state);
    }
    removeJournal(config);
    if (config.afterStep)
        config.afterStep("rolled-back");
    config.startTool(config.installDir / config.toolName, {});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config.healthTimeout).count();
    return Failure{"Build " + std::to_string(build) + " did not start within " + std::to_string(seconds) +
                   " seconds, so build " + std::to_string(installed.value()) + " was put back."};
}

} // namespace rolvane::updater
