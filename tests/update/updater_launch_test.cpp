// Where the updater lies and the shell command that starts it, on every platform's branch.

#include "update/updater_launch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace rolvane;
using namespace std::string_literals;

namespace {

// One row of the per-platform table: `executable` goes in, `updater` is the path expected from it,
// and `command` is the shell command expected for that path. Rows are brace-initialised by
// position, so reordering the fields changes what the two adjacent strings mean without a compile
// error.
struct LaunchCase {
    Platform platform;
    std::string executable;
    std::string updater;
    ShellCommand command;
};

// cmd.exe's switches in front of every Windows command.
const std::vector<std::string> kCmd = {"/d", "/e:on", "/v:off", "/s", "/c"};
// Has no trailing backslash, so the expected `cmd.exe` path shows that shellCommand puts the
// separator in.
const char kSystem[] = R"(C:\Windows\system32)";

// Builds the expected Windows command. `command` must already carry both pairs of quotes, because
// it is appended unchanged as the one argument after `/c`.
ShellCommand cmd(std::string command)
{
    ShellCommand out{R"(C:\Windows\system32\cmd.exe)", kCmd};
    out.arguments.push_back(std::move(command));
    return out;
}

} // namespace

namespace rolvane {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in ShellCommand's
// own namespace; in the unnamed one above it would not be found.
void PrintTo(const ShellCommand &c, std::ostream *os)
{
    *os << c.program;
    // The brackets show where each argument starts and ends, so a failure tells one argument with
    // a space from two.
    for (const auto &a : c.arguments)
        *os << " [" << a << ']';
}
} // namespace rolvane

// Runs the two steps as a chain: the executable's path gives the updater's path, and that result,
// not the table's copy, goes into the shell command.
TEST(UpdaterLaunch, PathAndShellCommandPerPlatform)
{
    // The platforms differ in two ways besides the separator. Linux expects no `.exe` suffix and
    // puts `exec` in front, so the updater replaces the shell process; Other expects the suffix
    // and no `exec`. An executable directly under the root must not give a doubled separator:
    // `/app` becomes `/updater/updater`.
    const LaunchCase cases[] = {
        {Platform::Windows, R"(C:\Tools\App\app.exe)", R"(C:\Tools\App\updater\updater.exe)",
         cmd(R"(""C:\Tools\App\updater\updater.exe"")")},
        {Platform::Windows, R"(C:\Program Files\Tool\tool.exe)",
         R"(C:\Program Files\Tool\updater\updater.exe)",
         cmd(R"(""C:\Program Files\Tool\updater\updater.exe"")")},
        {Platform::Windows, R"(C:\app.exe)", R"(C:\updater\updater.exe)",
         cmd(R"(""C:\updater\updater.exe"")")},
        {Platform::Windows, R"(\\server\share\it's\a.exe)", R"(\\server\share\it's\updater\updater.exe)",
         cmd(R"(""\\server\share\it's\updater\updater.exe"")")},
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
        // The system directory is passed on every platform, yet the expected Linux and Other
        // commands contain nothing of it.
        const auto command = shellCommand(c.platform, updater, kSystem);
        // Must be an ASSERT, since value() is read next; a failure here ends the test and leaves
        // the remaining rows unchecked.
        ASSERT_TRUE(command.ok()) << c.executable << ": " << command.error();
        EXPECT_EQ(command.value(), c.command) << c.executable;
    }
}

// The whole line CreateProcessW is given, for install folders whose names cmd.exe would otherwise
// read as operators, groups, escapes or variables.
TEST(UpdaterLaunch, WindowsCommandLineTakesThePathLiterally)
{
    struct Case {
        const char *updater;
        const char *line;
    };
    // Quotes do not stop cmd.exe from expanding variables, so each `%` becomes `%%cd:~,%`: the
    // first `%` stays, and the rest is an empty substring of `cd` that expands to nothing. This
    // substring syntax needs `/e:on`. `!PATH!` needs no escape because `/v:off` turns delayed
    // expansion off, and `&`, `|`, `<`, `>` and `^` are literal inside the inner quotes.
    const Case cases[] = {
        {R"(C:\Tools\App\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\Tools\App\updater\updater.exe"")"},
        {R"(C:\Program Files\Tool\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\Program Files\Tool\updater\updater.exe"")"},
        // A quoted path with ( ) is no reason for cmd to drop the quotes: /s drops the outer pair only.
        {R"(C:\Program Files (x86)\Tool\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\Program Files (x86)\Tool\updater\updater.exe"")"},
        {R"(C:\R&D\Rolvane\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\R&D\Rolvane\updater\updater.exe"")"},
        {R"(C:\a|b<c>d\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\a|b<c>d\updater\updater.exe"")"},
        {R"(C:\%PATH%\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\%%cd:~,%PATH%%cd:~,%\updater\updater.exe"")"},
        {R"(C:\100%%\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\100%%cd:~,%%%cd:~,%\updater\updater.exe"")"},
        // The escape itself, as a folder's name, is escaped too.
        {R"(C:\%cd:~,%\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\%%cd:~,%cd:~,%%cd:~,%\updater\updater.exe"")"},
        {R"(C:\a^b\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\a^b\updater\updater.exe"")"},
        {R"(C:\x!PATH!y\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\x!PATH!y\updater\updater.exe"")"},
        {R"(C:\a;b,c=d\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\a;b,c=d\updater\updater.exe"")"},
        {R"(C:\a&mkdir pwned&\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\a&mkdir pwned&\updater\updater.exe"")"},
        {R"(C:\Überprüfung\日本\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\Überprüfung\日本\updater\updater.exe"")"},
        // Outside the Basic Multilingual Plane: a surrogate pair in UTF-16.
        {R"(C:\😀\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""C:\😀\updater\updater.exe"")"},
        {R"(\\server\share\it's\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""\\server\share\it's\updater\updater.exe"")"},
        {R"(\\server\R&D (x86)\updater\updater.exe)",
         R"(C:\Windows\system32\cmd.exe /d /e:on /v:off /s /c ""\\server\R&D (x86)\updater\updater.exe"")"},
    };
    for (const auto &c : cases) {
        const auto command = shellCommand(Platform::Windows, c.updater, kSystem);
        ASSERT_TRUE(command.ok()) << c.updater << ": " << command.error();
        // The last argument must reach the line as it is. The usual argument quoting would turn
        // its quotes into `\"`, which cmd.exe does not read as an escape.
        EXPECT_EQ(windowsCommandLine(command.value()), c.line) << c.updater;
    }

    // cmd.exe's own path is the first word; a system directory with a space is quoted.
    const auto spaced =
        shellCommand(Platform::Windows, R"(C:\T\updater\updater.exe)", R"(D:\Win dows\system32\)");
    // This system directory ends in a backslash, unlike kSystem, and the line below still has only
    // one before `cmd.exe`.
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(windowsCommandLine(spaced.value()),
              R"("D:\Win dows\system32\cmd.exe" /d /e:on /v:off /s /c ""C:\T\updater\updater.exe"")");
}

// What cmd.exe could not take literally is refused, never run as something else.
TEST(UpdaterLaunch, WindowsRefusesWhatCmdCannotTakeLiterally)
{
    // `updater` is a std::string so that a path can hold a NUL; the `s` suffix in that row keeps
    // the bytes after it.
    struct Case {
        std::string updater;
        // Only a fragment that the error text must contain, so the rest of the wording is free to
        // change.
        const char *reason;
    };
    // The last row is about 1,120 characters as a path, but its 1100 percent signs alone become
    // 8800, past the limit of 8191. The length therefore has to be measured after escaping.
    const Case cases[] = {
        {R"(\\server\sh"are\updater\updater.exe)", "double quote"},
        {R"(C:\a" & calc & "\updater\updater.exe)", "double quote"},
        {"C:\\a\nb\\updater\\updater.exe", "control character"},
        {"C:\\a\rb\\updater\\updater.exe", "control character"},
        {"C:\\a\tb\\updater\\updater.exe", "control character"},
        {"C:\\a\x1a\\updater\\updater.exe", "control character"},
        {"C:\\a\0b\\updater\\updater.exe"s, "NUL"},
        {"C:\\a\xff\\updater\\updater.exe", "UTF-8"},
        {"C:\\\xed\xa0\x80\\updater\\updater.exe", "UTF-8"}, // a lone surrogate
        {"C:\\" + std::string(8200, 'a') + "\\updater\\updater.exe", "longer"},
        // Each % grows eightfold on the command line.
        {"C:\\" + std::string(1100, '%') + "\\updater\\updater.exe", "longer"},
    };
    for (const auto &c : cases) {
        const auto command = shellCommand(Platform::Windows, c.updater, kSystem);
        ASSERT_FALSE(command.ok()) << c.updater;
        EXPECT_NE(command.error().find(c.reason), std::string::npos) << c.updater << ": " << command.error();
    }

    // The longest path that fits is still taken; cmd counts UTF-16 units, not bytes or letters.
    struct Letter {
        const char *text;
        // UTF-16 units that one `text` takes, which is how the limit counts it.
        std::size_t units;
    };
    const Letter letters[] = {{"a", 1}, {"ü", 1}, {"😀", 2}}; // one, two and four bytes
    // Besides the letters: C: and \updater\updater.exe, between two pairs of quotes.
    const std::size_t room = 8191 - 26;
    // `room` is 8165. That fits 8165 `ü`, although they are 16330 bytes, and 4082 emoji, which
    // take 8164 units and leave one spare. One more letter exceeds the limit in each case.
    for (const auto &letter : letters) {
        std::string folder;
        for (std::size_t i = 0; i < room / letter.units; ++i)
            folder += letter.text;
        const std::string updater = R"(\updater\updater.exe)";
        EXPECT_TRUE(shellCommand(Platform::Windows, "C:" + folder + updater, kSystem).ok()) << letter.text;
        folder += letter.text;
        EXPECT_FALSE(shellCommand(Platform::Windows, "C:" + folder + updater, kSystem).ok()) << letter.text;
    }
}

// Elsewhere only a NUL cuts the path short.
TEST(UpdaterLaunch, PosixRefusesOnlyNul)
{
    for (const Platform platform : {Platform::Linux, Platform::Other}) {
        // Without the `s` suffix the literal would end at the NUL, and the call would get the
        // acceptable path `/opt/a`.
        EXPECT_FALSE(shellCommand(platform, "/opt/a\0b/updater/updater"s, {}).ok());
        // A newline, a control character, a byte that is not valid UTF-8 and a double quote in one
        // path: each is refused on Windows but accepted here.
        EXPECT_TRUE(shellCommand(platform, "/opt/a\nb\x01\xff\"/updater/updater", {}).ok());
    }
}

// Covers the quoting of a single argument by the usual Windows rules, where a backslash is special
// only in front of a double quote.
TEST(UpdaterLaunch, WindowsCommandLineQuoting)
{
    struct Case {
        const char *text;
        const char *quoted;
    };
    // Text without blanks or quotes stays bare, but an empty one needs `""` or the argument would
    // vanish. Backslashes are doubled only before a quote, including the closing one: `C:\dir with
    // space\` ends in `\\"`, while the pair in `a\\b c` is unchanged.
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

// Nothing can be escaped inside single quotes, so each `'` closes the string, appears as `"'"` and
// opens the string again.
TEST(UpdaterLaunch, ShellQuotingKeepsEveryCharacterLiteral)
{
    EXPECT_EQ(singleQuoted(""), "''");
    EXPECT_EQ(singleQuoted("'"), R"(''"'"'')");
    // Two quotes in a row leave an empty `''` between their replacements, which the shell joins to
    // the word without adding anything.
    EXPECT_EQ(singleQuoted("a''b"), R"('a'"'"''"'"'b')");
    EXPECT_EQ(singleQuoted("$(rm -rf ~); `x` \\ \" *"), "'$(rm -rf ~); `x` \\ \" *'");
}
