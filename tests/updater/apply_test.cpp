// Installing a release for real: the apply step runs as its own process (apply_runner) on a
// folder of stand-in builds (fake_tool), is killed with SIGKILL after each journaled step, and the
// install must always hold one whole build that starts.

#include "apply.h"
#include "files.h"
#include "programs.h"
#include "repair.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#ifdef _WIN32
#include "starter.h"

#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitFor;

struct Outcome {
    bool killed = false;
    int code = -1;
    std::string out;
};

#ifdef _WIN32
constexpr char toolName[] = "rolvane.exe";
// The runner's exit code when it is terminated after a step, as taskkill /f would.
constexpr DWORD killedCode = 137;

std::wstring widen(const std::string &text)
{
    return fs::path(text).wstring();
}

// Runs a command line to its end with `extra` added to the environment, as Windows runs a RunOnce
// entry; its standard output.
Outcome runLine(std::wstring commandLine, const std::vector<std::string> &extra = {})
{
    Outcome outcome;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return outcome;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring block;
    if (wchar_t *ours = GetEnvironmentStringsW()) {
        for (const wchar_t *entry = ours; *entry; entry += wcslen(entry) + 1)
            block += std::wstring(entry) + L'\0';
        FreeEnvironmentStringsW(ours);
    }
    for (const auto &entry : extra)
        block += widen(entry) + L'\0';
    block += L'\0';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    const bool spawned = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info);
    CloseHandle(writeEnd);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
        outcome.out.append(buffer, got);
    CloseHandle(readEnd);
    if (!spawned)
        return outcome;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    outcome.killed = code == killedCode;
    outcome.code = int(code);
    while (!outcome.out.empty() && (outcome.out.back() == '\n' || outcome.out.back() == '\r'))
        outcome.out.pop_back();
    return outcome;
}

// Runs a program to its end with `extra` added to the environment; its standard output.
Outcome run(const std::vector<std::string> &arguments, const std::vector<std::string> &extra = {})
{
    std::wstring commandLine;
    for (const auto &argument : arguments)
        commandLine += (commandLine.empty() ? L"\"" : L" \"") + widen(argument) + L"\"";
    return runLine(commandLine, extra);
}
#else
constexpr char toolName[] = "rolvane";

// Runs a program to its end with `extra` added to the environment; its standard output.
Outcome run(const std::vector<std::string> &arguments, const std::vector<std::string> &extra = {})
{
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0); // only the dup2 copy reaches the child
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char *> argv, envp;
    for (const auto &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    for (char **e = environ; *e; ++e)
        envp.push_back(*e);
    for (const auto &entry : extra)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        outcome.out.append(buffer, std::size_t(got));
    close(pipeFds[0]);
    if (spawned != 0)
        return outcome;
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!outcome.out.empty() && outcome.out.back() == '\n')
        outcome.out.pop_back();
    return outcome;
}
#endif

std::string readText(const fs::path &path)
{
    return readWholeFile(path).value().value_or("<none>");
}

void writeText(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class Apply : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("rolvane-apply-" + std::to_string(std::random_device()()));
        install_ = dir_ / "Rolvane";
        state_ = dir_ / "state";
        log_ = dir_ / "started.log";
        makeBuild(install_, 9);
    }
    void TearDown() override
    {
        for (const long pid : processesRunningFrom(dir_))
            killProcess(pid);
        fs::remove_all(dir_);
    }

    // A whole build: the stand-in tool, its build number, a data file and an updater folder.
    static void makeBuild(const fs::path &folder, int build, const std::string &flag = {})
    {
        fs::create_directories(folder / "updater");
        fs::copy_file(ROLVANE_FAKE_TOOL, folder / toolName, fs::copy_options::overwrite_existing);
        writeText(folder / "build.txt", std::to_string(build) + "\n");
        writeText(folder / "data" / "roles.txt", "data of build " + std::to_string(build) + "\n");
        writeText(folder / "updater" / "updater", "updater of build " + std::to_string(build) + "\n");
        if (!flag.empty())
            writeText(folder / flag, "");
    }

    // Build 10 as a release archive, made with tar as scripts/release makes it (on Windows by the
    // build, beside this test: wine has no tar to run).
    // `padding` bytes of incompressible data in data/padding.bin make the build that much larger.
    fs::path release(const std::string &flag = {}, std::size_t padding = 0)
    {
#ifdef _WIN32
        (void)padding;
        return fs::path(ROLVANE_RELEASE_ARCHIVES) /
               (flag.empty() ? "rolvane-10.tar.gz" : "rolvane-10-" + flag + ".tar.gz");
#endif
        const fs::path folder = dir_ / "release-10";
        fs::remove_all(folder);
        makeBuild(folder, 10, flag);
        if (padding > 0) {
            std::mt19937 random(padding);
            std::string bytes(padding, '\0');
            for (auto &byte : bytes)
                byte = char(random());
            writeText(folder / "data" / "padding.bin", bytes);
        }
        const fs::path archive = dir_ / "rolvane-10.tar.gz";
        const auto made =
            run({"/bin/tar", "--format=ustar", "-czf", archive.string(), "-C", folder.string(), "."});
        EXPECT_EQ(made.code, 0);
        return archive;
    }

    // `asUser`: started through `setpriv` as that user (Linux, as root), for folders it may not change.
    Outcome apply(const fs::path &archive, const std::string &killStep = "-",
                  const std::string &healthMs = "20000", const std::string &exitMs = "20000",
                  const std::vector<std::string> &asUser = {})
    {
        std::vector<std::string> arguments = asUser;
        for (const auto &argument :
             {std::string(ROLVANE_APPLY_RUNNER), std::string("apply"), install_.string(), state_.string(),
              archive.string(), std::string("10"), killStep, healthMs, exitMs})
            arguments.push_back(argument);
        return run(arguments, {"FAKE_TOOL_LOG=" + log_.string()});
    }
    Outcome recover()
    {
        return run({ROLVANE_APPLY_RUNNER, "recover", install_.string(), state_.string()},
                   {"FAKE_TOOL_LOG=" + log_.string()});
    }

    // The install holds one whole build, the given one, and nothing is left beside it.
    void expectInstalled(int build, bool cleanBeside = true)
    {
        const std::string number = std::to_string(build);
        EXPECT_EQ(readText(install_ / "build.txt"), number + "\n");
        EXPECT_EQ(readText(install_ / "data" / "roles.txt"), "data of build " + number + "\n");
        EXPECT_EQ(readText(install_ / "updater" / "updater"), "updater of build " + number + "\n");
        if (cleanBeside) {
            EXPECT_FALSE(fs::exists(newFolder(install_)));
            EXPECT_FALSE(fs::exists(oldFolder(install_)));
            EXPECT_FALSE(fs::exists(fs::path(install_.string() + ".undo")));
        }
    }
    // Starts the installed tool as a user would and returns the build it says it is.
    std::string startInstalled()
    {
        fs::remove(log_);
        const auto started = run({(install_ / toolName).string()}, {"FAKE_TOOL_LOG=" + log_.string()});
        EXPECT_EQ(started.code, 0);
        return readText(log_);
    }
    std::string lastStarted() const
    {
        std::ifstream in(log_);
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last;
    }

    fs::path dir_, install_, state_, log_;
};

TEST_F(Apply, AGoodBuildIsInstalledStartedAndAccepted)
{
    const auto outcome = apply(release());
    EXPECT_EQ(outcome.out, "ok");
    expectInstalled(10);
    EXPECT_EQ(lastStarted(), "10");
    EXPECT_EQ(readText(state_ / "state.json"), "{\"failedBuilds\":[],\"highestAccepted\":10}\n");
    EXPECT_FALSE(fs::exists(state_ / "apply.json"));
}

TEST_F(Apply, CancelledBeforeTheSwapInstallsNothing)
{
    const auto outcome = apply(release(), "cancel");
    EXPECT_EQ(outcome.out, "refused: The update was cancelled, so it was not installed.");
    expectInstalled(9);
    EXPECT_FALSE(fs::exists(state_ / "apply.json"));
}

TEST_F(Apply, ABuildThatNeverReachesItsFirstFrameIsRolledBack)
{
    const auto outcome = apply(release("never-starts"), "-", "1500");
    EXPECT_EQ(outcome.out, "refused: Build 10 did not start within 1 seconds, so build 9 was put back.");
    expectInstalled(9);
    // The old build is started again in its place; the hung new one is gone.
    ASSERT_TRUE(waitFor([&] { return lastStarted() == "9"; }));
    EXPECT_TRUE(processesRunningFrom(dir_).empty());
    EXPECT_EQ(readText(state_ / "state.json"), "{\"failedBuilds\":[10],\"highestAccepted\":0}\n");
}

TEST_F(Apply, KilledAfterEachStepLeavesAStartableToolThatTheNextRunCompletes)
{
    const struct {
        const char *step;
        int afterKill; // the build the install holds right after the kill (0: none)
        int afterRecover;
        const char *recovered;
    } cases[] = {
        {"unpacking", 9, 9, "was undone."},
        {"unpacked", 9, 9, "was undone."},
        {"swapping", 9, 9, "was undone."},
#ifdef _WIN32
        // No exchange on Windows: between its two renames the install folder is missing until the
        // next run of the updater puts the old build back.
        {"old-moved", 0, 9, "was undone."},
#else
        {"exchanged", 10, 9, "was undone."},
#endif
        {"swapped", 10, 9, "was undone."},
        {"healthy", 10, 10, "was finished."},
    };
    const auto archive = release();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(install_);
        fs::remove_all(newFolder(install_));
        fs::remove_all(oldFolder(install_));
        fs::remove_all(state_);
        makeBuild(install_, 9);

        const auto killed = apply(archive, c.step);
        ASSERT_TRUE(killed.killed) << killed.out;
        ASSERT_TRUE(fs::exists(state_ / "apply.json"));
        if (c.afterKill == 0) {
            EXPECT_FALSE(fs::exists(install_));
        } else {
            expectInstalled(c.afterKill, false);
            EXPECT_EQ(startInstalled(), std::to_string(c.afterKill) + "\n");
        }

        const auto recovered = recover();
        EXPECT_NE(recovered.out.find(c.recovered), std::string::npos) << recovered.out;
        expectInstalled(c.afterRecover);
        EXPECT_FALSE(fs::exists(state_ / "apply.json"));
        EXPECT_EQ(startInstalled(), std::to_string(c.afterRecover) + "\n");
        // A second recovery finds nothing left to do.
        EXPECT_EQ(recover().out, "nothing");
    }
}

#ifdef _WIN32
// Killed between the two renames, the updater leaves no install folder; the entry it registered
// before the first one runs at the next logon and brings back a tool that starts. A swap that
// completes, or one undone, leaves no entry behind.
TEST_F(Apply, KilledBetweenTheRenamesTheRepairAtLogonRestoresTheInstall)
{
    const auto archive = release();
    const auto killed = apply(archive, "old-moved");
    ASSERT_TRUE(killed.killed) << killed.out;
    ASSERT_FALSE(fs::exists(install_));
    const auto command = registeredRepair(install_);
    ASSERT_TRUE(command);
    const auto repaired = runLine(widen(*command), {"FAKE_TOOL_LOG=" + log_.string()});
    EXPECT_NE(repaired.out.find("was undone."), std::string::npos) << repaired.out;
    expectInstalled(9);
    EXPECT_EQ(startInstalled(), "9\n");
    EXPECT_FALSE(registeredRepair(install_));

    EXPECT_EQ(apply(archive).out, "ok");
    expectInstalled(10);
    EXPECT_FALSE(registeredRepair(install_));
}
#endif

#ifdef _WIN32
// The pipe through which an elevated run has the tool started as the user: it answers the process
// it serves alone, and starts only what lies inside the install folder.
TEST_F(Apply, TheStarterPipeServesItsClientAloneAndOnlyTheInstall)
{
    auto pipe = StarterPipe::create(install_);
    ASSERT_TRUE(pipe) << pipe.error();
    const std::string name = fs::path(pipe.value()->name()).string();
    const fs::path go = dir_ / "go", out = dir_ / "answers.txt";
    const fs::path outside = dir_ / "Rolvane-other" / toolName;
    makeBuild(outside.parent_path(), 8);
    std::wstring commandLine;
    for (const std::string &argument :
         {std::string(ROLVANE_APPLY_RUNNER), std::string("ask"), name, go.string(), out.string(),
          (install_ / toolName).string(), outside.string(),
          (install_ / ".." / "Rolvane-other" / toolName).string()})
        commandLine += (commandLine.empty() ? L"\"" : L" \"") + fs::path(argument).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION client{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &client));
    CloseHandle(client.hThread);
    SetEnvironmentVariableW(L"FAKE_TOOL_LOG", log_.wstring().c_str());
    std::thread server([&] { pipe.value()->serveUntilExit(client.hProcess); });

    // This process is not the one served: it is dropped unanswered, and nothing starts.
    const auto impostor = startThroughPipe(pipe.value()->name(), StartRequest{install_ / toolName, {}});
    EXPECT_FALSE(impostor);
    writeText(go, "");
    WaitForSingleObject(client.hProcess, 60000);
    server.join();
    CloseHandle(client.hProcess);
    SetEnvironmentVariableW(L"FAKE_TOOL_LOG", nullptr);

    const std::string answers = readText(out);
    EXPECT_EQ(answers.substr(0, answers.find('\n')), "started") << answers;
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 3) << answers;
    EXPECT_EQ(answers.find("started", 1), std::string::npos) << answers;
    EXPECT_NE(answers.find("is not inside the install folder"), std::string::npos) << answers;
    // Build 9 started once, by the client's request; never build 8 beside it.
    EXPECT_TRUE(waitFor([&] { return readText(log_) == "9\n"; })) << readText(log_);
}
#endif

TEST_F(Apply, WaitsForTheRunningToolThenGoesOn)
{
    const auto archive = release();
    writeText(install_ / "stays", "");
    const auto tool = startProgram(install_ / toolName, {});
    ASSERT_TRUE(tool);
    ASSERT_TRUE(waitFor([&] { return !processesRunningFrom(install_).empty(); }));

    std::thread ender([&] {
        // The updater has unpacked and now waits for the tool: the tool ends.
        waitFor([&] { return readText(state_ / "apply.json").find("\"unpacked\"") != std::string::npos; });
        std::this_thread::sleep_for(300ms); // a few of the updater's polls pass while the tool still runs
        expectInstalled(9, false);
        killProcess(tool.value());
    });
    const auto outcome = apply(archive);
    ender.join();
    EXPECT_EQ(outcome.out, "ok");
    expectInstalled(10);
}

TEST_F(Apply, GivesUpWhenTheToolDoesNotEnd)
{
    const auto archive = release();
    writeText(install_ / "stays", "");
    const auto tool = startProgram(install_ / toolName, {});
    ASSERT_TRUE(tool);
    ASSERT_TRUE(waitFor([&] { return !processesRunningFrom(install_).empty(); }));
    const auto outcome = apply(archive, "-", "20000", "500");
    killProcess(tool.value());
    EXPECT_EQ(outcome.out, "refused: Rolvane is still running, so the update was not installed.");
    expectInstalled(9);
    EXPECT_FALSE(fs::exists(state_ / "apply.json"));
}

// Another program holding a file or folder open for a moment (an antivirus scanning, the search
// indexer, an Explorer window on the folder), without FILE_SHARE_DELETE: on Windows the moves wait
// for it up to their limit and say once what they wait for, then give up as before. Linux renames
// regardless of holders, so there nothing waits and nothing is said.
class HeldOpen : public Apply {
protected:
    void SetUp() override
    {
        Apply::SetUp();
        status_ = dir_ / "status.log";
    }
    void TearDown() override
    {
        letGo();
        Apply::TearDown();
    }
    // A holder on `path` (a real process of its own); it lets go once the status lines hold
    // `releaseWhen`, or when the test lets go.
    void hold(const fs::path &path, const std::string &releaseWhen)
    {
        const fs::path ready = dir_ / "holding";
        fs::remove(ready);
        const auto started = startProgram(ROLVANE_FILE_HOLDER, {{"HOLD_PATH", path.string()},
                                                                {"HOLD_READY", ready.string()},
                                                                {"HOLD_WATCH", status_.string()},
                                                                {"HOLD_NEEDLE", releaseWhen},
                                                                {"HOLD_LIMIT_MS", "20000"}});
        ASSERT_TRUE(started) << started.error();
        holder_ = started.value();
        ASSERT_TRUE(waitFor([&] { return fs::exists(ready) || !isRunning(holder_); }));
        ASSERT_TRUE(fs::exists(ready)) << "the holder could not open " << path.string();
    }
    void letGo()
    {
        if (holder_ == 0)
            return;
        std::ofstream(status_, std::ios::app | std::ios::binary) << "let go\n";
        EXPECT_TRUE(waitFor([&] { return !isRunning(holder_); }));
        holder_ = 0;
    }
    // How many status lines say that `what` is held.
    long toldHeld(const std::string &what)
    {
        std::ifstream in(status_);
        long count = 0;
        for (std::string line; std::getline(in, line);)
            count += line == what + " is held open by another program; waiting.";
        return count;
    }

    fs::path status_;
    long holder_ = 0;
};

#ifdef _WIN32
constexpr bool holdersStopMoves = true;
#else
constexpr bool holdersStopMoves = false;
#endif
constexpr char waitingSentence[] = "is held open by another program; waiting.";

TEST_F(HeldOpen, TheSwapWaitsForAHolderAndGivesUpPastItsLimit)
{
    const auto archive = release();
    const struct {
        const char *name;
        // Inside the install folder; "." is the folder itself. (Windows also refuses to rename a
        // folder while a file inside it is held so; wine does not, so no case here holds one.)
        const char *held;
        bool letGoWhenTold; // else held past the limit
    } cases[] = {
        {"an Explorer window on the folder, closed once the updater waits", ".", true},
        {"the folder held past the limit", ".", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        fs::remove_all(state_);
        fs::remove(status_);
        makeBuild(install_, 9);
        hold(install_ / c.held, c.letGoWhenTold ? waitingSentence : "never");
        const auto outcome = run({ROLVANE_APPLY_RUNNER, "apply", install_.string(), state_.string(),
                                  archive.string(), "10", "-", "20000", "20000"},
                                 {"FAKE_TOOL_LOG=" + log_.string(), "APPLY_RUNNER_STATUS=" + status_.string(),
                                  "APPLY_RUNNER_HELD_MS=1000"});
        letGo();
        const std::string installNamed = "The install folder " + install_.string();
        if (!holdersStopMoves || c.letGoWhenTold) {
            EXPECT_EQ(outcome.out, "ok");
            expectInstalled(10);
        } else {
            EXPECT_EQ(outcome.out,
                      "refused: " + installNamed + " cannot be changed, so the update was not installed.");
            expectInstalled(9);
        }
        EXPECT_FALSE(fs::exists(state_ / "apply.json"));
        EXPECT_EQ(toldHeld(installNamed), holdersStopMoves ? 1 : 0) << readText(status_);
    }
}

// A swap killed half-way, undone by the next run while another program holds the old build's folder:
// the move back waits for it, and the old build is whole in place.
TEST_F(HeldOpen, TheUndoOfAnInterruptedSwapWaitsForAHolder)
{
#ifdef _WIN32
    const char *const step = "old-moved";
    const fs::path held = oldFolder(install_);
#else
    const char *const step = "exchanged";
    const fs::path held = newFolder(install_);
#endif
    const auto killed = apply(release(), step);
    ASSERT_TRUE(killed.killed) << killed.out;
    hold(held, waitingSentence);
    const auto recovered = run({ROLVANE_APPLY_RUNNER, "recover", install_.string(), state_.string()},
                               {"APPLY_RUNNER_STATUS=" + status_.string(), "APPLY_RUNNER_HELD_MS=5000"});
    letGo();
    EXPECT_NE(recovered.out.find("was undone."), std::string::npos) << recovered.out;
    expectInstalled(9);
    EXPECT_FALSE(fs::exists(state_ / "apply.json"));
    EXPECT_EQ(toldHeld("The folder " + held.string()), holdersStopMoves ? 1 : 0) << readText(status_);
}

// The updater's journal and record of accepted builds, replaced while a reader holds them (with
// FILE_SHARE_READ | FILE_SHARE_WRITE, as a viewer or a scanner opens a file): the write waits and
// succeeds once the reader lets go; held past the limit, it fails with the old content whole.
TEST_F(HeldOpen, AFileReplacedWhileAReaderHoldsItWaitsForIt)
{
    const struct {
        const char *file;
        bool letGoWhenTold;
    } cases[] = {{"apply.json", true}, {"state.json", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove(status_);
        const fs::path file = state_ / c.file;
        writeText(file, "old\n");
        hold(file, c.letGoWhenTold ? waitingSentence : "never");
        setHeldFileWait({300ms, [&](const std::string &sentence) {
                             std::ofstream(status_, std::ios::app | std::ios::binary) << sentence << "\n";
                         }});
        const auto written = writeFileAtomically(file, "new\n");
        setHeldFileWait({});
        letGo();
        if (!holdersStopMoves || c.letGoWhenTold) {
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(readText(file), "new\n");
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), "The file " + file.string() + " cannot be written.");
            EXPECT_EQ(readText(file), "old\n");
        }
        EXPECT_FALSE(fs::exists(state_ / (std::string(c.file) + ".new")));
        EXPECT_EQ(toldHeld("The file " + file.string()), holdersStopMoves ? 1 : 0) << readText(status_);
    }
}

#ifdef __linux__
// Linux elevates nothing: a folder this user cannot change is refused before the journal, the
// install as it was. Root is not stopped by mode bits, so as root the runner is started as nobody.
TEST_F(Apply, AnInstallFolderThisUserCannotChangeIsRefused)
{
    const bool asRoot = geteuid() == 0;
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", "--"};
    const auto archive = release();
    const struct {
        const char *name;
        bool parentLocked; // else the install folder itself is
    } cases[] = {{"the folder that holds the install", true}, {"the install folder itself", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_ = dir_ / "apps" / "Rolvane";
        fs::remove_all(dir_ / "apps");
        makeBuild(install_, 9);
        const fs::path locked = c.parentLocked ? install_.parent_path() : install_;
        // Whoever runs the step may change every other folder on the way.
        for (const fs::path &open : {dir_, install_.parent_path(), install_})
            if (open != locked)
                fs::permissions(open, fs::perms::all);
        if (!asRoot)
            fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);

        const auto outcome =
            apply(archive, "-", "20000", "20000", asRoot ? nobody : std::vector<std::string>{});
        if (!asRoot)
            fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(outcome.out, "refused: The install folder " + install_.string() +
                                   " cannot be changed, so the update was not installed.");
        expectInstalled(9);
        EXPECT_FALSE(fs::exists(state_ / "apply.json"));
    }
}

// The install on a small filesystem of its own (a tmpfs, mountable as root): a build that fits is
// installed; one that does not is refused before a byte is unpacked, where unpacking regardless
// would have run into a full disk half-way.
TEST_F(Apply, ABuildTooLargeForTheDiskIsRefusedBeforeUnpacking)
{
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (it takes root): " << std::strerror(errno);
    const struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};

    const struct {
        const char *name;
        std::size_t padding;
        const char *outcome;
    } cases[] = {
        {"fits", 2 * 1024 * 1024, "ok"},
        {"larger than the filesystem's room", 28 * 1024 * 1024,
         "refused: There is not enough disk space to install build 10 ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_ = small / "Rolvane";
        fs::remove_all(install_);
        fs::remove_all(state_);
        makeBuild(install_, 9);
        const auto archive = release({}, c.padding);
        const auto outcome = apply(archive);
        EXPECT_TRUE(outcome.out.starts_with(c.outcome)) << outcome.out;
        if (outcome.out == "ok") {
            expectInstalled(10);
            continue;
        }
        expectInstalled(9);
        EXPECT_FALSE(fs::exists(state_ / "apply.json"));
        EXPECT_TRUE(fs::exists(archive)) << "the verified archive is kept for a run with more room";
    }
}
#endif

} // namespace
} // namespace rolvane::updater
