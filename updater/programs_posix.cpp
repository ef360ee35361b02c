/*
 * Starts, watches, kills and finds processes through POSIX calls and Linux's /proc. A started
 * program is a child of this process, so its id stays taken after it ends until isRunning or
 * killProcess reaps it. The search by folder also finds processes that were not started here.
 */
#include "programs.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace rolvane::updater {
namespace fs = std::filesystem;

Result<long> startProgram(const fs::path &program,
                          const std::vector<std::pair<std::string, std::string>> &environment)
{
    std::vector<std::string> entries;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        // The "=" keeps a name from matching a longer one that begins with it, such as PATH and
        // PATH_X.
        for (const auto &[name, value] : environment)
            replaced = replaced || entry.starts_with(name + "=");
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto &[name, value] : environment)
        entries.push_back(name + "=" + value);
    // These pointers lead into the strings of `entries`, which must not change or grow before the
    // spawn.
    std::vector<char *> envp;
    for (auto &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of the updater's (its log, a pipe to whoever started it) is kept open by the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own detaches the program from the updater's terminal and process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string path = program.string();
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0)
        return Failure{"The program " + path + " cannot be started."};
    return long(pid);
}

bool isRunning(long pid)
{
    int status = 0;
    // WNOHANG makes this return at once: 0 while the child runs, its id once it has ended and been
    // reaped.
    const pid_t got = waitpid(pid_t(pid), &status, WNOHANG);
    if (got == 0)
        return true;
    if (got < 0 && errno == ECHILD) // not our child (any more): ask the kernel
        return kill(pid_t(pid), 0) == 0;
    return false;
}

void killProcess(long pid)
{
    kill(pid_t(pid), SIGKILL);
    // Waits until a killed child is gone, so no zombie remains. For a process that is not a child
    // it returns at once.
    waitpid(pid_t(pid), nullptr, 0);
}

std::vector<long> processesRunningFrom(const fs::path &folder)
{
    std::vector<long> found;
    std::error_code error;
    // The kernel's exe links hold resolved paths, so the folder is resolved too. The closing slash
    // keeps /opt/app from matching /opt/app2.
    const auto inside = fs::weakly_canonical(folder, error).string() + "/";
    const long self = long(getpid());
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::atol(name.c_str());
        if (pid == self)
            continue;
        std::error_code linkError;
        const auto exe = fs::read_symlink(entry.path() / "exe", linkError).string();
        // A process that has ended meanwhile, or whose link may not be read, is skipped.
        if (!linkError && exe.starts_with(inside))
            found.push_back(pid);
    }
    return found;
}

} // namespace rolvane::updater
