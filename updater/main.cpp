// The updater, started by the tool with no arguments from <install>/updater/: finishes or undoes
// an interrupted installation, checks the signed manifest, downloads and verifies the release and
// installs it; each step and each refusal goes to its log in the state folder and to stderr, and on
// Windows to its window.

#include "apply.h"
#include "files.h"
#include "local_dirs.h"
#include "programs.h"
#include "update/update_policy.h"
#include "update_run.h"
#include "update_state.h"
#include "updater/build_config.h"
#ifdef _WIN32
#include "starter.h"
#include "window.h"
#endif

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

using namespace rolvane::updater;
namespace fs = std::filesystem;

class LogReporter final : public Reporter {
public:
    explicit LogReporter(const fs::path &logFile) : log_(logFile, std::ios::app) {}
    void status(const std::string &sentence) override
    {
        const std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        log_ << stamp << ' ' << sentence << std::endl;
        std::cerr << sentence << std::endl;
    }
    bool progress(std::uint64_t received, std::uint64_t total) override
    {
        // A line per tenth, not per callback.
        const std::uint64_t tenth = total ? received * 10 / total : 0;
        if (tenth != lastTenth_) {
            lastTenth_ = tenth;
            std::cerr << "Downloaded " << received << " of " << total << " bytes." << std::endl;
        }
        return true;
    }

private:
    std::ofstream log_;
    std::uint64_t lastTenth_ = 0;
};

std::optional<fs::path> ownPath()
{
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return std::nullopt;
    buffer.resize(length);
    return fs::path(buffer);
#else
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return self;
#endif
}

#ifdef _WIN32
// The command line that finishes or undoes a swap at the next logon.
std::string repairCommand(const fs::path &self, const fs::path &installDir)
{
    return "\"" + displayPath(self) + "\" --repair \"" + displayPath(installDir) + "\"";
}

// The folder after `option` when the updater was started with exactly that option and a folder.
std::optional<fs::path> folderArgument(const wchar_t *option)
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::optional<fs::path> folder;
    if (arguments && count == 3 && std::wstring(arguments[1]) == option)
        folder = fs::path(arguments[2]);
    LocalFree(arguments);
    return folder;
}

struct ElevatedArguments {
    fs::path installDir;
    std::wstring starterPipe; // empty when the run that asked could make none
};

// `--elevated "<install>" [--starter <pipe>]`: the run as an administrator that runElevated asks for.
std::optional<ElevatedArguments> elevatedArguments()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::optional<ElevatedArguments> found;
    if (arguments && (count == 3 || (count == 5 && std::wstring(arguments[3]) == L"--starter")) &&
        std::wstring(arguments[1]) == L"--elevated")
        found = ElevatedArguments{fs::path(arguments[2]), count == 5 ? arguments[4] : L""};
    LocalFree(arguments);
    return found;
}

// Runs this program again as an administrator (the system asks the user) with the install folder,
// and waits for it, meanwhile starting the programs it asks for as this user: its exit code, or why
// it did not run (declined, or it could not start).
rolvane::Result<int> runElevated(const fs::path &self, const fs::path &installDir, Reporter &reporter)
{
    const auto starter = StarterPipe::create(installDir);
    std::wstring parameters = L"--elevated \"" + installDir.wstring() + L"\"";
    if (starter)
        parameters += L" --starter " + starter.value()->name();
    else
        reporter.status(starter.error());
    const std::wstring program = self.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    bool declined = false;
#ifdef ROLVANE_UPDATER_FOR_TEST
    // The tests' build only: wine runs a program started with "runas" without asking, so the
    // tests decline here, as a user does at the prompt.
    if (const auto elevation = processEnvironment()("ROLVANE_UPDATER_TEST_ELEVATION");
        elevation && elevation->string() == "declined") {
        SetLastError(ERROR_CANCELLED);
        declined = true;
    }
#endif
    if (declined || !ShellExecuteExW(&info) || !info.hProcess)
        return rolvane::Failure{GetLastError() == ERROR_CANCELLED
                                    ? "The administrator's permission was not given."
                                    : "The updater could not run as an administrator."};
    if (starter)
        starter.value()->serveUntilExit(info.hProcess);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return int(code);
}

// How the elevated run starts the tool: through the run that asked for the elevation, so that it
// runs as the user; when that run is gone (killed) or cannot, as the administrator, rather than
// leave no tool running.
ProgramStarter throughStarter(const std::wstring &pipe, Reporter &reporter)
{
    return [pipe, &reporter](const fs::path &program,
                             const std::vector<std::pair<std::string, std::string>> &environment) {
        const auto started = pipe.empty() ? rolvane::Result<long>(rolvane::Failure{"it passed no pipe"})
                                          : startThroughPipe(pipe, {program, environment});
        if (started)
            return started;
        reporter.status("The updater that asked for an administrator's permission does not start " +
                        displayPath(program) + " as the user (" + started.error() +
                        "), so it runs as the administrator.");
        return startProgram(program, environment);
    };
}
#endif

// Whether the tests take the install folder as one this run cannot change. The tests' build only:
// wine runs every program as an administrator and honours neither a read-only attribute nor an ACL
// on a folder, so the tests name the folder, and say whether an elevated run can change it.
bool testTakesAsUnchangeable([[maybe_unused]] const fs::path &installDir, [[maybe_unused]] bool elevated)
{
#ifdef ROLVANE_UPDATER_FOR_TEST
    const auto environment = processEnvironment();
    const auto unchangeable = environment("ROLVANE_UPDATER_TEST_UNCHANGEABLE");
    const auto elevation = environment("ROLVANE_UPDATER_TEST_ELEVATION");
    return unchangeable && *unchangeable == installDir &&
           (!elevated || (elevation && elevation->string() == "unchangeable"));
#else
    return false;
#endif
}

// While it lives, a file or folder held open by another program is told in the reporter's status.
class HeldFilesToldTo {
public:
    explicit HeldFilesToldTo(Reporter &reporter)
    {
        setHeldFileWait(
            {heldFileLimit, [&reporter](const std::string &sentence) { reporter.status(sentence); }});
    }
    ~HeldFilesToldTo() { setHeldFileWait({}); }
    HeldFilesToldTo(const HeldFilesToldTo &) = delete;
    HeldFilesToldTo &operator=(const HeldFilesToldTo &) = delete;
};

int work(UpdateConfig config, Reporter &reporter, bool elevated, const ProgramStarter &startTool)
{
    const HeldFilesToldTo told(reporter);
    const auto environment = processEnvironment();
    const std::string toolName = currentDirOs() == DirOs::Windows ? "rolvane.exe" : "rolvane";
    // An install under Program Files is changed only by an administrator: the updater asks once to
    // run as one, passing the install folder on, and waits for that run, which shows and logs what
    // it does.
    if (testTakesAsUnchangeable(config.installDir, elevated) || !installFolderChangeable(config.installDir)) {
#ifdef _WIN32
        const auto self = ownPath();
        if (!elevated && self) {
            reporter.status("Changing " + displayPath(config.installDir) +
                            " needs an administrator's permission; the updater asks for it.");
            const auto code = runElevated(*self, config.installDir, reporter);
            if (code) {
                // The tool, which ended to make way, comes back as this user, not as the
                // administrator.
                if (code.value() != 0 && processesRunningFrom(config.installDir).empty())
                    startProgram(config.installDir / toolName, {});
                return code.value();
            }
            reporter.status(code.error());
        }
#endif
        reporter.status("The install folder " + displayPath(config.installDir) +
                        " cannot be changed, so the update was not installed.");
        if (!elevated)
            startProgram(config.installDir / toolName, {});
        return 1;
    }

    config.manifestUrl = manifestUrl;
#ifdef ROLVANE_UPDATER_FOR_TEST
    // The tests' build of this program only: their loopback release server.
    config.manifestUrl = environment("ROLVANE_TEST_MANIFEST_URL").value_or("").string();
#endif
    config.releaseKey = releasePublicKey;
#ifdef _WIN32
    config.readPolicy = rolvane::readPolicyRegistry;
#else
    config.policyFile = rolvane::linuxPolicyPath;
#endif
    config.now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ApplyConfig apply;
    apply.installDir = config.installDir;
    apply.stateDir = config.stateDir;
    apply.startTool = startTool;
#ifdef _WIN32
    apply.toolName = "rolvane.exe";
    if (const auto self = ownPath())
        apply.repairCommand = repairCommand(*self, apply.installDir);
#else
    apply.toolName = "rolvane";
#endif

    if (const auto recovered = recoverInterruptedApply(apply); !recovered) {
        reporter.status(recovered.error());
        return 1;
    } else if (!recovered.value().empty()) {
        reporter.status(recovered.value());
    }

    std::error_code error;
#ifdef ROLVANE_UPDATER_FOR_TEST
    const auto transport = makeTransport(environment("ROLVANE_TEST_CA_FILE").value_or(""));
#else
    const auto transport = makeTransport({});
#endif
    const auto staged = checkAndStage(config, *transport, reporter);
    if (!staged) {
        reporter.status(staged.error() + " Nothing was installed.");
        // The tool ended to make way for the update; it comes back as it was (after an elevated run,
        // started by the run that asked for it).
        if (!elevated)
            startProgram(config.installDir / apply.toolName, {});
        return 1;
    }
    if (!staged->release.notes.empty())
        reporter.status("Build " + std::to_string(staged->release.build) + ": " + staged->release.notes);
    const auto applied = applyRelease(apply, staged->archive, staged->release.build, reporter);
    // The verified archive stays staged while it may still be installed (the disk was too full, the
    // tool did not end, the user cancelled); once installed or failed at its start it is of no more use.
    const auto remembered = loadUpdateState(config.stateDir);
    if (applied || (remembered && remembered.value().failedBuilds.contains(staged->release.build)))
        fs::remove(staged->archive, error);
    if (!applied) {
        reporter.status(applied.error());
        // Refused or cancelled before the swap: the tool comes back as it was, unless it still runs
        // or a rollback has started it. An elevated run leaves that to the run that asked for it, so
        // that the tool does not come back as the administrator.
        if (!elevated && processesRunningFrom(config.installDir).empty())
            startProgram(config.installDir / apply.toolName, {});
        return 1;
    }
    reporter.status("Build " + std::to_string(staged->release.build) + " is installed and running.");
    return 0;
}

int run()
{
    const auto environment = processEnvironment();
    const auto stateFolder = stateDir(currentDirOs(), environment);
    const auto stagingFolder = stagingDir(currentDirOs(), environment);
    if (!stateFolder || !stagingFolder) {
        std::cerr << (stateFolder ? stagingFolder.error() : stateFolder.error()) << std::endl;
        return 1;
    }
    std::error_code error;
    fs::create_directories(stateFolder.value(), error);
    LogReporter reporter(stateFolder.value() / "updater.log");

    // <install>/updater/updater: the install folder is its parent's parent.
    const auto self = ownPath();
    if (!self) {
        reporter.status("The updater cannot find its own path.");
        return 1;
    }
    UpdateConfig config;
    config.installDir = self->parent_path().parent_path();
    config.stateDir = stateFolder.value();
    config.stagingDir = stagingFolder.value();
#ifdef _WIN32
    // Run at logon, registered by a swap that did not finish: the install is put right and the tool
    // started, as the update would have done.
    if (const auto install = folderArgument(L"--repair")) {
        const HeldFilesToldTo told(reporter);
        ApplyConfig apply;
        apply.installDir = *install;
        apply.stateDir = config.stateDir;
        apply.toolName = "rolvane.exe";
        apply.repairCommand = repairCommand(*self, *install);
        const auto recovered = recoverInterruptedApply(apply);
        if (!recovered) {
            reporter.status(recovered.error());
            return 1;
        }
        if (!recovered.value().empty())
            reporter.status(recovered.value());
        if (processesRunningFrom(apply.installDir).empty())
            startProgram(apply.installDir / apply.toolName, {});
        return 0;
    }
    // Windows keeps a running program's folder from being renamed: the updater goes on from a copy
    // of itself in the state folder, told where the install is.
    const auto elevatedFor = elevatedArguments();
    if (elevatedFor) {
        config.installDir = elevatedFor->installDir;
    } else if (const auto install = environment("ROLVANE_UPDATER_INSTALL")) {
        config.installDir = *install;
        // The console this copy inherited is served by a console host that runs in the working
        // folder of the tool's shell, often the install folder, which cannot be renamed while it
        // runs; the copy leaves it (the log keeps every line).
        FreeConsole();
    } else {
        const fs::path copy = stateFolder.value() / "updater-run.exe";
        fs::copy_file(*self, copy, fs::copy_options::overwrite_existing, error);
        const auto started =
            error ? rolvane::Result<long>(rolvane::Failure{"copy"})
                  : startProgram(copy, {{"ROLVANE_UPDATER_INSTALL", displayPath(config.installDir)}});
        if (!started) {
            reporter.status("The updater cannot start its copy in " + displayPath(stateFolder.value()) + ".");
            return 1;
        }
        return 0;
    }
#endif
#ifdef _WIN32
    const bool elevated = elevatedFor.has_value();
    const auto starterOf = [&](Reporter &shown) {
        return elevated ? throughStarter(elevatedFor->starterPipe, shown) : ProgramStarter(startProgram);
    };
    // The window, unless asked to keep to the log and stderr (the tests, a scripted run).
    if (!environment("ROLVANE_UPDATER_NO_WINDOW"))
        return runInWindow([&](Reporter &shown) { return work(config, shown, elevated, starterOf(shown)); },
                           reporter);
    return work(config, reporter, elevated, starterOf(reporter));
#else
    return work(config, reporter, false, startProgram);
#endif
}

} // namespace

int main()
{
    return run();
}
