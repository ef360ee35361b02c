// The POSIX side of starting the updater: posix_spawn of /bin/sh.

#include "update/updater_start.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace rolvane {

namespace {

std::string errorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Runs the function when the scope ends, on every way out.
template <typename F> struct AtScopeEnd {
    F f;
    ~AtScopeEnd() { f(); }
};
template <typename F> AtScopeEnd(F) -> AtScopeEnd<F>;

} // namespace

Result<StartedProcess> startDetached(const ShellCommand &command)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command.program.c_str()));
    for (const auto &argument : command.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions))
        return Failure{errorText(error)};
    const AtScopeEnd destroyActions{[&] { posix_spawn_file_actions_destroy(&actions); }};
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes))
        return Failure{errorText(error)};
    const AtScopeEnd destroyAttributes{[&] { posix_spawnattr_destroy(&attributes); }};

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    // A session of its own: no hang-up or signal meant for the tool's terminal reaches it.
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
    const int steps[] = {
        // Nothing reads the updater's output and nothing writes to it: a pipe to the tool would
        // kill it at its first write after the tool has gone.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0),
        posix_spawn_file_actions_adddup2(&actions, 1, 2),
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // A descriptor opened without close-on-exec would otherwise live as long as the updater.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3),
#endif
        // Signals that the tool ignores or blocks would stay so across exec.
        posix_spawnattr_setsigmask(&attributes, &none),
        posix_spawnattr_setsigdefault(&attributes, &all),
        posix_spawnattr_setflags(&attributes, flags),
    };
    for (const int error : steps)
        if (error != 0)
            return Failure{errorText(error)};

    pid_t pid = 0;
    // The child is the tool's until the tool exits (750 ms later), then init's.
    if (const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ))
        return Failure{errorText(error)};
    return StartedProcess{pid};
}

Result<ShellCommand> systemShellCommand(std::string_view updaterPath)
{
    return shellCommand(currentPlatform(), updaterPath, {});
}

UpdaterFile examineUpdater(std::string_view path)
{
    // No file name holds a NUL; the C string would name another file.
    if (path.find('\0') != std::string_view::npos)
        return UpdaterFile::Missing;
    const std::string name(path);
    std::error_code error;
    const auto status = std::filesystem::status(name, error);
    if (!std::filesystem::exists(status))
        return UpdaterFile::Missing;
    if (!std::filesystem::is_regular_file(status))
        return UpdaterFile::NotExecutable;
    // With the effective ids, as exec will check.
    if (faccessat(AT_FDCWD, name.c_str(), X_OK, AT_EACCESS) != 0)
        return UpdaterFile::NotExecutable;
    return UpdaterFile::Executable;
}

Result<std::string> runningExecutablePath()
{
#ifdef __linux__
    std::error_code error;
    const auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error)
        return Failure{"The running executable's path could not be read: " + error.message()};
    return path.string();
#else
    return Failure{"The running executable's path is not known on this platform."};
#endif
}

} // namespace rolvane
