// The updater's launch on real processes, without Qt: a stand-in updater (test_updater, built
// beside this test) is installed in folders whose names the shell would otherwise read as
// operators, groups, escapes or variables, and started through the real launcher and the real
// shell (cmd.exe on Windows, /bin/sh elsewhere). It records how it was started; anything else the
// shell ran would leave a second record or a stray folder.

#include "update/updater_start.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace rolvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
const char kUpdaterName[] = "updater.exe";
const char kTestUpdater[] = "test_updater.exe";
#else
const char kUpdaterName[] = "updater";
const char kTestUpdater[] = "test_updater";
#endif

fs::path fromUtf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const fs::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

long long ownProcessId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return getpid();
#endif
}

void setEnvironment(const std::string &name, const std::string &value)
{
#ifdef _WIN32
    // The process's own block, which CreateProcessW hands on.
    ASSERT_TRUE(SetEnvironmentVariableW(fromUtf8(name).wstring().c_str(), fromUtf8(value).wstring().c_str()));
#else
    ASSERT_EQ(setenv(name.c_str(), value.c_str(), 1), 0);
#endif
}

std::set<std::string> listing(const fs::path &folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error))
        names.insert(utf8(entry.path().filename()));
    return names;
}

using Record = std::map<std::string, std::string>;

// test_updater writes a backslash as \\ and a line feed as \n.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<Record> readRecords(const fs::path &folder)
{
    std::vector<Record> out;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".txt")
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        Record record;
        std::string line;
        while (std::getline(file, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                record[line.substr(0, eq)] = unescaped(line.substr(eq + 1));
        }
        out.push_back(record);
    }
    return out;
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

constexpr int kStillRunning = -1;
constexpr int kEndedUnseen = -2;

// Waits for the shell to end and returns its exit status; kStillRunning when it did not end in
// time, kEndedUnseen when it had ended before it could be looked at (the launcher keeps no handle).
int waitForExit(StartedProcess process, std::chrono::milliseconds timeout)
{
#ifdef _WIN32
    const HANDLE handle =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(process.id));
    if (!handle)
        return GetLastError() == ERROR_INVALID_PARAMETER ? kEndedUnseen : kStillRunning;
    DWORD status = STILL_ACTIVE;
    const bool ended = WaitForSingleObject(handle, DWORD(timeout.count())) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(handle, &status);
    CloseHandle(handle);
    return ended ? int(status) : kStillRunning;
#else
    int status = 0;
    pid_t ended = 0;
    if (!waitFor([&] { return (ended = waitpid(pid_t(process.id), &status, WNOHANG)) != 0; }, timeout))
        return kStillRunning;
    if (ended != pid_t(process.id))
        return kEndedUnseen;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

// A file that the test holds open in a way a child could inherit (inheritable handle, descriptor
// without close-on-exec); the launch must not hand it on.
class Canary {
public:
    explicit Canary(const fs::path &path) : path_(path)
    {
#ifdef _WIN32
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle_ = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, CREATE_ALWAYS, 0, nullptr);
        setEnvironment("ROLVANE_TEST_CANARY_HANDLE",
                       std::to_string(reinterpret_cast<std::uintptr_t>(handle_)));
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        setEnvironment("ROLVANE_TEST_CANARY_FD", std::to_string(fd_));
#endif
    }
    ~Canary()
    {
#ifdef _WIN32
        CloseHandle(handle_);
#else
        ::close(fd_);
#endif
    }
    bool open() const
    {
#ifdef _WIN32
        return handle_ != INVALID_HANDLE_VALUE;
#else
        return fd_ >= 0;
#endif
    }
    // Whether the child's record shows it held the file.
    bool leakedInto(const Record &record) const
    {
        const std::string seen = record.count("canary") ? record.at("canary") : "";
        return seen.find(utf8(path_.filename())) != std::string::npos;
    }

private:
    fs::path path_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

#ifndef _WIN32
// While it lives, the test ignores SIGPIPE and blocks SIGUSR2, as a tool might; the updater must
// start with neither.
class SignalState {
public:
    SignalState()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &oldPipe_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    }
    ~SignalState()
    {
        sigaction(SIGPIPE, &oldPipe_, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }

private:
    struct sigaction oldPipe_ = {};
    sigset_t oldMask_;
};
#endif

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto self = runningExecutablePath();
        ASSERT_TRUE(self.ok()) << self.error();
        testUpdater = fromUtf8(self.value()).parent_path() / kTestUpdater;
        ASSERT_TRUE(fs::is_regular_file(testUpdater)) << utf8(testUpdater) << " is not built beside the test";

        static int counter = 0;
        root = fs::temp_directory_path() /
               ("rolvane-launch-" + std::to_string(ownProcessId()) + "-" + std::to_string(++counter));
        fs::remove_all(root);
        work = root / "work";
        ASSERT_TRUE(fs::create_directories(work));
        // Where a command that cmd.exe misread as "test_updater" would find one.
        fs::copy_file(testUpdater, work / kTestUpdater);
        previousDirectory = fs::current_path();
        fs::current_path(work);
    }

    void TearDown() override
    {
        fs::current_path(previousDirectory);
        std::error_code error;
        fs::remove_all(root, error);
    }

    // Installs the stand-in updater in root/<name>/updater/ and returns the tool's path there.
    fs::path install(const std::string &name)
    {
        const fs::path folder = root / "installs" / fromUtf8(name);
        fs::create_directories(folder / "updater");
        fs::copy_file(testUpdater, folder / "updater" / kUpdaterName);
        return folder / "rolvane.exe";
    }

    fs::path recordFolder(const std::string &caseName)
    {
        const fs::path folder = root / "records" / caseName;
        fs::create_directories(folder);
        setEnvironment("ROLVANE_TEST_RECORD", utf8(folder));
        return folder;
    }

    fs::path testUpdater, root, work, previousDirectory;
};

// The shell's command for the updater at this path, each argument in brackets: what a failed case
// shows, since a shell's status alone does not say what it was given.
std::string shellCommandText(const fs::path &updater)
{
    const auto command = systemShellCommand(utf8(updater));
    if (!command.ok())
        return "no command: " + command.error();
    std::string text = command.value().program;
    for (const auto &argument : command.value().arguments)
        text += " [" + argument + "]";
    return text;
}

// Folder names that hold what cmd.exe or sh would read as something else; each must reach the one
// updater inside it and nothing more.
std::vector<std::string> folderNames()
{
    std::vector<std::string> names = {
        "Tools App",
        "R&D",
        "Program Files (x86)",
        "%PATH%",
        "100%%",
        "%cd:~,%",
        "a^b",
        "x!PATH!y",
        "a;b,c=d",
        "Überprüfung",
        "日本",
        "it's",
        "a&mkdir pwned&",
        "x & test_updater &",
        "(k&)^%!",
    };
#ifndef _WIN32
    // Characters that no Windows file name holds.
    for (const char *name : {"$(mkdir pwned)", "`mkdir pwned`", "a'b;mkdir pwned;'", "q\"uote", "back\\slash",
                             "new\nline", "*?[", "| mkdir pwned >"})
        names.emplace_back(name);
#endif
    return names;
}

} // namespace

TEST_F(LaunchTest, EachFolderNameReachesItsUpdaterAndNothingElse)
{
    const Canary canary(root / "canary-file");
    ASSERT_TRUE(canary.open());
#ifndef _WIN32
    const SignalState signals;
#endif
    // One case a call, so that a failed assertion ends its own case only.
    const auto launch = [&](const std::string &name, const std::string &caseName) {
        SCOPED_TRACE(name);
        const fs::path executable = install(name);
        const fs::path installed = executable.parent_path();
        const fs::path recordDir = recordFolder(caseName);
        const auto workBefore = listing(work);

        const auto started = startUpdater(utf8(executable));
        ASSERT_TRUE(started.ok()) << started.error();
        EXPECT_EQ(started.value().path, utf8(installed / "updater" / kUpdaterName));
        // The shell runs what it was given to its end; its status is the updater's.
        const int status = waitForExit(started.value().shell, 60s);
        ASSERT_NE(status, kStillRunning) << "the shell did not end";
        if (status != kEndedUnseen) {
            EXPECT_EQ(status, 0) << shellCommandText(installed / "updater" / kUpdaterName);
        }
        const bool ran = waitFor([&] { return !readRecords(recordDir).empty(); }, 5s);
        EXPECT_EQ(listing(work), workBefore) << "a stray file in the working directory";
        EXPECT_EQ(listing(installed), std::set<std::string>{"updater"}) << "a stray file beside the updater";
        ASSERT_TRUE(ran) << "the updater did not run";

        const auto runs = readRecords(recordDir);
        ASSERT_EQ(runs.size(), 1u) << "more than the updater ran";
        const Record &record = runs.front();
        EXPECT_EQ(record.at("arguments"), "0");
        std::error_code error;
        EXPECT_TRUE(fs::equivalent(fromUtf8(record.at("self")), installed / "updater" / kUpdaterName, error))
            << record.at("self");
        EXPECT_TRUE(fs::equivalent(fromUtf8(record.at("cwd")), work, error)) << record.at("cwd");
        EXPECT_EQ(record.at("stdin"), "null");
        EXPECT_EQ(record.at("stdout"), "null");
        EXPECT_EQ(record.at("stderr"), "null");
        EXPECT_FALSE(canary.leakedInto(record)) << record.at("canary");
#ifdef _WIN32
        EXPECT_EQ(record.at("console-window"), "none");
        // A console of its own: what is typed or signalled in the tool's console does not reach it.
        const std::string attached = "," + record.at("console-processes") + ",";
        EXPECT_EQ(attached.find("," + std::to_string(ownProcessId()) + ","), std::string::npos) << attached;
#else
        EXPECT_EQ(record.at("session"), record.at("pid")) << "not the leader of a session of its own";
        EXPECT_NE(record.at("session"), std::to_string(getsid(0)));
        EXPECT_EQ(std::stoull(record.at("ignored-signals"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
            << record.at("ignored-signals");
        EXPECT_EQ(std::stoull(record.at("blocked-signals"), nullptr, 16), 0u) << record.at("blocked-signals");
#endif
    };
    const auto names = folderNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        launch(names[i], std::to_string(i));
}

TEST_F(LaunchTest, SaysWhyWhenTheUpdaterCannotRun)
{
    struct Case {
        const char *name;
        std::function<void(const fs::path &updater)> prepare;
        const char *reason;
    };
    const Case cases[] = {
        {"missing", [](const fs::path &) {}, "does not exist"},
        {"a folder", [](const fs::path &updater) { fs::create_directories(updater); },
         "not an executable file"},
#ifndef _WIN32
        {"no execute permission",
         [](const fs::path &updater) {
             fs::create_directories(updater.parent_path());
             std::ofstream(updater) << "#!/bin/sh\n";
             fs::permissions(updater, fs::perms::owner_read | fs::perms::owner_write);
         },
         "not an executable file"},
        {"a link to nothing",
         [](const fs::path &updater) {
             fs::create_directories(updater.parent_path());
             fs::create_symlink(updater.parent_path() / "gone", updater);
         },
         "does not exist"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / "installs" / c.name;
        const fs::path updater = folder / "updater" / kUpdaterName;
        c.prepare(updater);
        const fs::path recordDir = recordFolder(c.name);
        const auto started = startUpdater(utf8(folder / "rolvane.exe"));
        ASSERT_FALSE(started.ok());
        EXPECT_NE(started.error().find(utf8(updater)), std::string::npos) << started.error();
        EXPECT_NE(started.error().find(c.reason), std::string::npos) << started.error();
        EXPECT_TRUE(readRecords(recordDir).empty());
    }
}

TEST_F(LaunchTest, SaysWhyWhenTheShellCannotStart)
{
    const ShellCommand missing{utf8(root / "no such folder" / "sh"), {"-c", "true"}};
    const auto started = startDetached(missing);
    ASSERT_FALSE(started.ok());
    EXPECT_FALSE(started.error().empty());
}

TEST_F(LaunchTest, RunningExecutablePathIsThisTest)
{
    const auto self = runningExecutablePath();
    ASSERT_TRUE(self.ok()) << self.error();
    const fs::path path = fromUtf8(self.value());
    EXPECT_TRUE(path.is_absolute()) << self.value();
    EXPECT_EQ(utf8(path.stem()), "launch_tests");
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(self.value().rfind(R"(\\?\)", 0), std::string::npos) << "the file API's form, not the user's";
}
