#include "update/updater_launch.h"

#include "wire/utf8.h"

namespace rolvane {

namespace {

// The longest command cmd.exe reads, in UTF-16 units; a longer one it refuses to run.
constexpr std::size_t kCmdLongestCommand = 8191;

} // namespace

Platform currentPlatform()
{
#if defined(__linux__)
    return Platform::Linux;
#elif defined(_WIN32)
    return Platform::Windows;
#else
    return Platform::Other;
#endif
}

char pathSeparator(Platform platform)
{
    return platform == Platform::Windows ? '\\' : '/';
}

std::string updaterPath(Platform platform, std::string_view executablePath)
{
    const char separator = pathSeparator(platform);
    // Dropping the last piece of the split and joining the rest is cutting at the last separator;
    // a path without one leaves an empty directory.
    const auto last = executablePath.rfind(separator);
    std::string path(last == std::string_view::npos ? std::string_view() : executablePath.substr(0, last));
    path += separator;
    path += "updater";
    path += separator;
    path += platform == Platform::Linux ? "updater" : "updater.exe";
    return path;
}

Result<ShellCommand> shellCommand(Platform platform, std::string_view updaterPath,
                                  std::string_view windowsSystemDirectory)
{
    // A C string ends at the first NUL: the shell would be given a shorter path.
    if (updaterPath.find('\0') != std::string_view::npos)
        return Failure{"its path holds a NUL character"};
    switch (platform) {
    case Platform::Linux:
        return ShellCommand{"/bin/sh", {"-c", singleQuoted("exec") + ' ' + singleQuoted(updaterPath)}};
    case Platform::Windows: {
        auto quoted = cmdQuoted(updaterPath);
        if (!quoted)
            return Failure{quoted.error()};
        // /s: cmd drops exactly the outer pair of quotes and reads the rest as the command, whatever
        // it holds. /d: no AutoRun commands from the registry. /e:on: extensions, which the %
        // escape needs. /v:off: no !NAME! expansion, whatever the registry says.
        const std::string command = '"' + quoted.value() + '"';
        if (utf16Length(command) > kCmdLongestCommand)
            return Failure{"its path is longer than cmd.exe reads"};
        std::string program(windowsSystemDirectory);
        if (!program.empty() && program.back() != '\\')
            program += '\\';
        program += "cmd.exe";
        return ShellCommand{program, {"/d", "/e:on", "/v:off", "/s", "/c", command}};
    }
    case Platform::Other:
        break;
    }
    return ShellCommand{"/bin/sh", {"-c", singleQuoted(updaterPath)}};
}

std::string windowsCommandLine(const ShellCommand &command)
{
    std::string line = windowsQuoted(command.program);
    for (const auto &argument : command.arguments) {
        line += ' ';
        line += argument;
    }
    return line;
}

std::string singleQuoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string windowsQuoted(std::string_view text)
{
    if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // Before the closing quote, trailing backslashes are doubled too.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

Result<std::string> cmdQuoted(std::string_view path)
{
    if (!isValidUtf8(path))
        return Failure{"its path is not valid UTF-8"};
    for (unsigned char c : path) {
        // cmd ends a command at a line feed and drops carriage returns, even inside quotes.
        if (c < 0x20)
            return Failure{"its path holds a control character, which cmd.exe cannot take literally"};
        // A quote would end the quoted word, and nothing escapes it inside one.
        if (c == '"')
            return Failure{"its path holds a double quote, which cmd.exe cannot take literally"};
    }
    std::string out = "\"";
    for (char c : path) {
        // cmd expands %NAME% before it looks at quotes. In %%cd:~,% the first % is kept (an empty
        // name names no variable), and %cd:~,% is an empty slice of the current directory: the %
        // stays, and it never starts a name that the text after it could complete.
        if (c == '%')
            out += "%%cd:~,";
        out += c;
    }
    out += '"';
    return out;
}

} // namespace rolvane
