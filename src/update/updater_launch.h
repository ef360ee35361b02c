#pragma once
// Where the updater lies and how the shell is asked to start it, for every platform: plain
// functions of the platform and the executable's path, so that one machine tests every branch.

#include "core/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace rolvane {

enum class Platform { Linux, Windows, Other };

// The platform this build runs on.
Platform currentPlatform();

// '\\' on Windows, '/' elsewhere.
char pathSeparator(Platform platform);

// The installation directory (the executable's path without its last piece), then "updater",
// then "updater" on Linux or "updater.exe" elsewhere, joined by the platform's separator. Takes
// the native form of an absolute path with links resolved.
std::string updaterPath(Platform platform, std::string_view executablePath);

// A program given by its absolute path, and its arguments. On Windows the arguments are the words
// of the one command line that Windows passes, already quoted; elsewhere each is one argv entry.
struct ShellCommand {
    std::string program;
    std::vector<std::string> arguments;
    friend bool operator==(const ShellCommand &, const ShellCommand &) = default;
};

// The system shell running the updater with no arguments:
// - Linux: /bin/sh -c "'exec' '<path>'" (the shell becomes the updater);
// - Windows: <systemDirectory>\cmd.exe /d /e:on /v:off /s /c ""<path>"", the path as cmdQuoted
//   writes it;
// - elsewhere: /bin/sh -c "'<path>'".
// UTF-8 throughout. Fails, saying why, for a path the shell could not take literally.
Result<ShellCommand> shellCommand(Platform platform, std::string_view updaterPath,
                                  std::string_view windowsSystemDirectory);

// The one command line CreateProcessW is given for a Windows ShellCommand: the program as its
// first word, then the arguments.
std::string windowsCommandLine(const ShellCommand &command);

// The text as one word for sh: in single quotes, each single quote written as '"'"'.
std::string singleQuoted(std::string_view text);

// The text as one word of a Windows command line, as the C runtime's argument parsing reads it:
// quoted when it holds a space, a tab or a double quote (or is empty), with backslashes doubled
// where they precede a quote.
std::string windowsQuoted(std::string_view text);

// The path as one word that cmd.exe takes literally: in double quotes, where & | ( ) < > ^ , ; =
// and spaces are plain characters (and ! too while delayed expansion is off), with each % written
// as %%cd:~,% so that no %NAME% is expanded. Fails for what no quoting keeps literal: a double
// quote or a control character (neither can be in a Windows file name), or text that is not UTF-8.
Result<std::string> cmdQuoted(std::string_view path);

} // namespace rolvane
