/*
 * Starts the server binary with posix_spawn and talks to it through pipes and signals. The
 * ServerProcess constructor returns only once the child has printed its listening line, and later
 * lines are taken from the same pipe in the order they were printed. The child's pid is the shared
 * state: whichever of wait() and kill() reaps the child resets it to -1, which turns later kill()
 * and terminate() calls into no-ops. runServerTool instead collects both output streams to their
 * end under a 30-second watchdog.
 */
#include "server_process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace rolvane::test {
namespace {

// The pointers lead into the strings of `all`, so that vector must outlive the spawn call and stay
// unchanged until then.
std::vector<char *> argvOf(std::vector<std::string> &all)
{
    std::vector<char *> argv;
    for (auto &arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Reads what the descriptor delivers until EOF.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; another error ends the text like EOF does.
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return text;
    }
}

} // namespace

std::string serverBinary()
{
    return ROLVANE_SERVER_BINARY;
}

ServerProcess::ServerProcess(const std::vector<std::string> &args, const std::string &logPath,
                             const std::string &binary)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made on descriptor 1 loses the close-on-exec flag, while the pipe's own ends keep
    // it. Once the parent closes its write end too, the child's exit shows up as EOF.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argvOf(all);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdoutFd_ = out[0];
    if (rc != 0)
        throw std::runtime_error("cannot start " + all[0]);

    // The first stdout line names the port; a loaded CI machine gets a generous wait.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reading one byte at a time leaves everything after the newline in the pipe for readLine().
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{stdoutFd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c;
        if (::read(stdoutFd_, &c, 1) != 1)
            break;
        line += c;
    }
    // The last colon is the one before the port, also for IPv6: "listening on [::]:4100" gives
    // 4100.
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        // A constructor that throws runs no destructor, so the child must be stopped and reaped
        // here.
        kill();
        throw std::runtime_error("the server printed no listening line (got \"" + line + "\")");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

std::string ServerProcess::readLine(std::chrono::milliseconds patience)
{
    std::string line;
    // One deadline covers the whole line, and a line cut off by it or by EOF is dropped.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{stdoutFd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char c;
        if (::read(stdoutFd_, &c, 1) != 1)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
}

// Consumes the next unread line, so call it once, before any readLine().
std::uint16_t ServerProcess::metricsPort()
{
    const std::string line = readLine();
    const auto colon = line.rfind(':');
    if (line.rfind("metrics on ", 0) != 0 || colon == std::string::npos)
        throw std::runtime_error("the server printed no metrics line (got \"" + line + "\")");
    return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

ServerProcess::~ServerProcess()
{
    kill();
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
}

// On a time-out the child keeps running and pid_ stays set, so it can still be killed.
int ServerProcess::wait(std::chrono::seconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child ended by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int ServerProcess::terminate(std::chrono::seconds patience)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    const int status = wait(patience);
    // The time-out still reports -1, though the child is dead and reaped afterwards.
    if (status == -1)
        kill();
    return status;
}

void ServerProcess::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

ToolRun runServerTool(const std::vector<std::string> &args, const std::string &binary)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argvOf(all);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ToolRun run;
    if (rc == 0) {
        // A run that should have ended but serves instead (a file it should have refused) is
        // stopped, so that the test fails at once rather than at its time-out.
        std::mutex mutex;
        std::condition_variable ended;
        bool readAllOutput = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            // Killing the child closes its pipe ends, which lets both readers reach EOF.
            if (!ended.wait_for(lock, std::chrono::seconds(30), [&] { return readAllOutput; }))
                ::kill(pid, SIGKILL); // not reaped yet, so still this child
        });
        // Both pipes are drained at once: a child blocked on a full stderr pipe would never close
        // stdout.
        std::thread errReader([&] { run.err = readAll(err[0]); });
        run.out = readAll(out[0]);
        errReader.join();
        {
            std::lock_guard lock(mutex);
            readAllOutput = true;
        }
        ended.notify_one();
        // Joined before waitpid, because a reaped pid could be reused and the watchdog would then
        // signal another process.
        watchdog.join();
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

} // namespace rolvane::test
