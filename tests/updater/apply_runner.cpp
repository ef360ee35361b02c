// Runs the updater's apply step as a process of its own, so that a test can kill it (SIGKILL;
// TerminateProcess with exit code 137 on Windows, as taskkill /f does) right after a chosen step and then
// check what a next run makes of it.
//   apply_runner apply   <install> <state> <archive> <build> <kill-step|-|cancel> <health-ms> <exit-ms>
//   apply_runner recover <install> <state>
//   ($APPLY_RUNNER_HELD_MS: how long a move waits for a file held open, instead of the updater's own)
//   apply_runner ask <pipe> <go-file> <out-file> <program>...   (Windows: once go-file exists, asks
//       the process serving <pipe> to start each program, writing "started" or "refused: <why>")
// Prints "ok", "refused: <sentence>" or what recovery did.

#include "apply.h"

#include "files.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#ifdef _WIN32
#include "starter.h"

#include <windows.h>

#include <chrono>
#include <thread>
#endif

namespace {

// Appends a status line to $APPLY_RUNNER_STATUS when it is set.
void tell(const std::string &sentence)
{
    if (const char *file = std::getenv("APPLY_RUNNER_STATUS"))
        std::ofstream(file, std::ios::app | std::ios::binary) << sentence << "\n";
}

// Shows nothing but the status lines; with `cancel` the user has pressed Cancel before the swap.
class Quiet final : public rolvane::updater::Reporter {
public:
    explicit Quiet(bool cancel) : cancel_(cancel) {}
    void status(const std::string &sentence) override { tell(sentence); }
    bool progress(std::uint64_t, std::uint64_t) override { return true; }
    bool cancelRequested() override { return cancel_; }
    bool beginSwap() override { return !cancel_; }

private:
    bool cancel_;
};

} // namespace

int main(int argc, char **argv)
{
    using namespace rolvane::updater;
    if (argc < 4)
        return 2;
    const std::string mode = argv[1];
#ifdef _WIN32
    if (mode == "ask" && argc >= 5) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(argv[3]) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ofstream out(argv[4], std::ios::binary);
        for (int i = 5; i < argc; ++i) {
            const auto started =
                startThroughPipe(std::filesystem::path(argv[2]).wstring(), StartRequest{argv[i], {}});
            out << (started ? "started" : "refused: " + started.error()) << "\n";
        }
        return 0;
    }
#endif
    ApplyConfig config;
    config.installDir = argv[2];
    config.stateDir = argv[3];
#ifdef _WIN32
    config.toolName = "rolvane.exe";
#else
    config.toolName = "rolvane";
#endif
#ifdef _WIN32
    // What the updater registers for the next logon: this runner, recovering this install.
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    config.repairCommand = "\"" + std::filesystem::path(std::wstring(self, length)).string() +
                           "\" recover \"" + argv[2] + "\" \"" + argv[3] + "\"";
#endif
    HeldFileWait held{heldFileLimit, tell};
    if (const char *limit = std::getenv("APPLY_RUNNER_HELD_MS"))
        held.limit = std::chrono::milliseconds(std::stoll(limit));
    setHeldFileWait(held);
    const auto recovered = recoverInterruptedApply(config);
    if (!recovered) {
        std::cout << "refused: " << recovered.error() << std::endl;
        return 1;
    }
    if (mode == "recover") {
        std::cout << (recovered.value().empty() ? "nothing" : recovered.value()) << std::endl;
        return 0;
    }
    if (argc != 9)
        return 2;
    const std::string killStep = argv[6];
    config.healthTimeout = std::chrono::milliseconds(std::stoll(argv[7]));
    config.toolExitTimeout = std::chrono::milliseconds(std::stoll(argv[8]));
    config.afterStep = [killStep](const std::string &step) {
        if (step == killStep) {
#ifdef _WIN32
            TerminateProcess(GetCurrentProcess(), 137);
#else
            std::raise(SIGKILL);
#endif
        }
    };
    Quiet quiet(killStep == "cancel");
    const auto applied = applyRelease(config, argv[4], std::stoll(argv[5]), quiet);
    if (!applied) {
        std::cout << "refused: " << applied.error() << std::endl;
        return 1;
    }
    std::cout << "ok" << std::endl;
    return 0;
}
