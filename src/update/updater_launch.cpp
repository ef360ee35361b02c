#include "update/updater_launch.h"

namespace rolvane {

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

ShellCommand shellCommand(Platform platform, std::string_view updaterPath)
{
    switch (platform) {
    case Platform::Linux:
        return {"/bin/sh", {"-c", singleQuoted("exec") + ' ' + singleQuoted(updaterPath)}};
    case Platform::Windows:
        return {"cmd.exe", {"/c", windowsQuoted(updaterPath)}};
    case Platform::Other:
        break;
    }
    return {"/bin/sh", {"-c", singleQuoted(updaterPath)}};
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

} // namespace rolvane
