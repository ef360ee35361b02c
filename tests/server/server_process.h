#pragma once
// The real rolvane-server as a child process: started on 127.0.0.1 port 0, its port read from
// the line it prints, its stderr kept in a file.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rolvane::test {

// The server executable this test binary was built with.
std::string serverBinary();

class ServerProcess {
public:
    // Starts `rolvane-server args...` with stderr appended to logPath; throws when no port line
    // arrives.
    // `binary` replaces the server this test binary was built with (e.g. its fault-hook build).
    ServerProcess(const std::vector<std::string> &args, const std::string &logPath,
                  const std::string &binary = serverBinary());
    ~ServerProcess(); // SIGKILL when still running
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    std::uint16_t port() const { return port_; }
    // The next line the server prints on stdout (without its newline); empty when none comes.
    std::string readLine(std::chrono::milliseconds patience = std::chrono::seconds(30));
    // The port of the "metrics on ADDR:PORT" line that follows the listening line with --metrics.
    std::uint16_t metricsPort();
    pid_t pid() const { return pid_; }
    // SIGTERM and wait: the exit status, or 128 + signal, or -1 when it does not end in time.
    int terminate(std::chrono::seconds patience = std::chrono::seconds(30));
    void kill(); // SIGKILL and reap
    // Waits for the process to end by itself: as terminate() reports it.
    int wait(std::chrono::seconds patience);

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::uint16_t port_ = 0;
};

struct ToolRun {
    int status = -1;
    std::string out; // stdout
    std::string err; // stderr
};
// Runs rolvane-server with args to completion (the subcommands, --help, bad flags); a run still
// going after 30 s is killed. `binary` replaces the server this test binary was built with.
ToolRun runServerTool(const std::vector<std::string> &args, const std::string &binary = serverBinary());

} // namespace rolvane::test
