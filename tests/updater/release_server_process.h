#pragma once
// The loopback HTTPS release server (release_server.py, with the test CA's server certificate) as a
// child process of a native test. POSIX only: under wine the server runs beside the test instead.

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace rolvane::updater::test {

// Starts `python3 script www certDir/server.pem certDir/server.key log` and reads the port it
// prints: the base URL ("https://127.0.0.1:PORT/"), or empty when it did not start. `pid` is the
// child's, for stopReleaseServer, whatever the outcome.
inline std::string startReleaseServer(const std::string &script, const std::string &certDir,
                                      const std::filesystem::path &www, const std::filesystem::path &log,
                                      pid_t &pid)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string wwwText = www.string(), logText = log.string(), cert = certDir + "/server.pem",
                      key = certDir + "/server.key";
    const char *argv[] = {"python3",   script.c_str(),  wwwText.c_str(), cert.c_str(),
                          key.c_str(), logText.c_str(), nullptr};
    const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string port;
    char c;
    while (spawned == 0 && read(out[0], &c, 1) == 1 && c != '\n')
        port += c;
    close(out[0]);
    if (spawned != 0)
        pid = 0;
    return port.empty() ? std::string() : "https://127.0.0.1:" + port + "/";
}

inline void stopReleaseServer(pid_t &pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = 0;
}

} // namespace rolvane::updater::test
