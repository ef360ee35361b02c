// The tool's side of the health check: the real window (the tool's test build, offscreen) writes
// the marker that ROLVANE_HEALTH_MARKER names once it has shown its first frame.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Starts the program named by ROLVANE_TOOL with this process's environment plus three entries,
// then polls for the marker file for up to 60 seconds. It notes what it saw, kills the child and
// removes the folder, and states its expectations last, so that a failed expectation leaves
// neither process nor folder behind.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FirstFrame, TheToolWritesTheHealthMarker)
{
    const fs::path dir =
        fs::temp_directory_path() / ("rolvane-marker-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const fs::path marker = dir / "started-10";
    std::vector<std::string> entries;
    for (char **e = environ; *e; ++e)
        entries.emplace_back(*e);
    entries.push_back("QT_QPA_PLATFORM=offscreen");
    entries.push_back("QT_QUICK_BACKEND=software");
    entries.push_back("ROLVANE_HEALTH_MARKER=" + marker.string());
    std::vector<char *> envp;
    for (auto &entry : entries)
        envp.push_back(entry.data());
    // posix_spawn reads the array up to this null pointer. The other pointers lead into the
    // strings of entries, which must not grow or change from here on.
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
    char program[] = ROLVANE_TOOL;
    char *argv[] = {program, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const bool written = fs::exists(marker);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child has not ended, so a tool that writes the
    // marker and then exits still fails the test.
    const bool stillRunning = waitpid(pid, &status, WNOHANG) == 0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    EXPECT_TRUE(written);
    EXPECT_TRUE(stillRunning) << "the tool ended instead of showing its window";
}

} // namespace
