// Where the updater lies and the shell command that starts it, on every platform's branch.

#include "update/updater_launch.h"

#include <gtest/gtest.h>

using namespace rolvane;

namespace {

struct LaunchCase {
    Platform platform;
    std::string executable;
    std::string updater;
    ShellCommand command;
};

} // namespace

namespace rolvane {
void PrintTo(const ShellCommand &c, std::ostream *os)
{
    *os << c.program;
    for (const auto &a : c.arguments)
        *os << " [" << a << ']';
}
} // namespace rolvane

TEST(UpdaterLaunch, PathAndShellCommandPerPlatform)
{
    const LaunchCase cases[] = {
        {Platform::Windows,
         R"(C:\Tools\App\app.exe)",
         R"(C:\Tools\App\updater\updater.exe)",
         {"cmd.exe", {"/c", R"(C:\Tools\App\updater\updater.exe)"}}},
        {Platform::Windows,
         R"(C:\Program Files\Tool\tool.exe)",
         R"(C:\Program Files\Tool\updater\updater.exe)",
         {"cmd.exe", {"/c", R"("C:\Program Files\Tool\updater\updater.exe")"}}},
        {Platform::Windows,
         R"(C:\app.exe)",
         R"(C:\updater\updater.exe)",
         {"cmd.exe", {"/c", R"(C:\updater\updater.exe)"}}},
        {Platform::Windows,
         R"(\\server\share\it's\a.exe)",
         R"(\\server\share\it's\updater\updater.exe)",
         {"cmd.exe", {"/c", R"(\\server\share\it's\updater\updater.exe)"}}},
        {Platform::Linux,
         "/opt/tool/app",
         "/opt/tool/updater/updater",
         {"/bin/sh", {"-c", "'exec' '/opt/tool/updater/updater'"}}},
        {Platform::Linux,
         "/opt/it's/app",
         "/opt/it's/updater/updater",
         {"/bin/sh", {"-c", R"('exec' '/opt/it'"'"'s/updater/updater')"}}},
        {Platform::Linux, "/app", "/updater/updater", {"/bin/sh", {"-c", "'exec' '/updater/updater'"}}},
        {Platform::Linux,
         "/home/a b/$HOME `x` \"q\"/app",
         "/home/a b/$HOME `x` \"q\"/updater/updater",
         {"/bin/sh", {"-c", "'exec' '/home/a b/$HOME `x` \"q\"/updater/updater'"}}},
        // The Windows separator is not one on Linux.
        {Platform::Linux,
         R"(/opt/a\b/app)",
         R"(/opt/a\b/updater/updater)",
         {"/bin/sh", {"-c", R"('exec' '/opt/a\b/updater/updater')"}}},
        {Platform::Other,
         "/opt/tool/app",
         "/opt/tool/updater/updater.exe",
         {"/bin/sh", {"-c", "'/opt/tool/updater/updater.exe'"}}},
        {Platform::Other,
         "/opt/it's/app",
         "/opt/it's/updater/updater.exe",
         {"/bin/sh", {"-c", R"('/opt/it'"'"'s/updater/updater.exe')"}}},
        {Platform::Other, "/app", "/updater/updater.exe", {"/bin/sh", {"-c", "'/updater/updater.exe'"}}},
    };
    for (const auto &c : cases) {
        const std::string updater = updaterPath(c.platform, c.executable);
        EXPECT_EQ(updater, c.updater) << c.executable;
        EXPECT_EQ(shellCommand(c.platform, updater), c.command) << c.executable;
    }
}

TEST(UpdaterLaunch, WindowsCommandLineQuoting)
{
    struct Case {
        const char *text;
        const char *quoted;
    };
    const Case cases[] = {
        {R"(C:\a\b.exe)", R"(C:\a\b.exe)"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\b c)", R"("a\\b c")"},
        {"it's", "it's"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(windowsQuoted(c.text), c.quoted) << c.text;
}

TEST(UpdaterLaunch, ShellQuotingKeepsEveryCharacterLiteral)
{
    EXPECT_EQ(singleQuoted(""), "''");
    EXPECT_EQ(singleQuoted("'"), R"(''"'"'')");
    EXPECT_EQ(singleQuoted("a''b"), R"('a'"'"''"'"'b')");
    EXPECT_EQ(singleQuoted("$(rm -rf ~); `x` \\ \" *"), "'$(rm -rf ~); `x` \\ \" *'");
}
