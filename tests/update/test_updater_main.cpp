// A stand-in updater for the launch tests: it records how it was started, one key=value line each,
// in a file of its own in the folder that ROLVANE_TEST_RECORD names (inherited from the test), and
// exits. Every run leaves one file, so a second program run by a misread command shows up.
// Only the C library and the system's API: a copy of it runs from any folder.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <climits>
#include <csignal>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

#ifdef _WIN32

std::string utf8(const wchar_t *text, int length)
{
    if (length <= 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

std::string environment(const wchar_t *name)
{
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length > 0 && length < 32768 ? utf8(value, int(length)) : std::string();
}

std::string selfPath()
{
    wchar_t path[32768];
    return utf8(path, int(GetModuleFileNameW(nullptr, path, 32768)));
}

std::string workingDirectory()
{
    wchar_t path[32768];
    return utf8(path, int(GetCurrentDirectoryW(32768, path)));
}

// "null" for the null device: a character device that is no console.
std::string stream(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return "none";
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode))
        return "console";
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
        return "null";
    case FILE_TYPE_DISK:
        return "file";
    case FILE_TYPE_PIPE:
        return "pipe";
    default:
        return "unknown";
    }
}

// The processes attached to the console this one has, if any.
std::string consoleProcesses()
{
    DWORD ids[256];
    const DWORD count = GetConsoleProcessList(ids, 256);
    if (count == 0 || count > 256)
        return "none";
    std::string out;
    for (DWORD i = 0; i < count; ++i)
        out += (i ? "," : "") + std::to_string(ids[i]);
    return out;
}

// The file that the handle value the test left open in itself leads to here, if it does.
std::string canary()
{
    const std::string value = environment(L"ROLVANE_TEST_CANARY_HANDLE");
    if (value.empty())
        return "-";
    const auto handle = reinterpret_cast<HANDLE>(std::strtoull(value.c_str(), nullptr, 10));
    wchar_t path[32768];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, 32768, FILE_NAME_NORMALIZED);
    return length > 0 && length < 32768 ? utf8(path, int(length)) : std::string("none");
}

bool writeRecord(const std::string &folder, const std::string &text)
{
    const std::string base = folder + "\\ran-" + std::to_string(GetCurrentProcessId());
    const std::wstring temporary = wide(base + ".tmp");
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    return ok && MoveFileW(temporary.c_str(), wide(base + ".txt").c_str());
}

#else

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string link(const std::string &path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    return length > 0 ? std::string(target, std::size_t(length)) : std::string("none");
}

std::string selfPath()
{
    return link("/proc/self/exe");
}

std::string workingDirectory()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof(path)) ? path : "";
}

std::string stream(int fd)
{
    const std::string target = link("/proc/self/fd/" + std::to_string(fd));
    return target == "/dev/null" ? "null" : target;
}

// The file that the descriptor the test left open without close-on-exec leads to here, if it does.
std::string canary()
{
    const std::string value = environment("ROLVANE_TEST_CANARY_FD");
    return value.empty() ? "-" : link("/proc/self/fd/" + value);
}

// A line of /proc/self/status, such as the masks of ignored and blocked signals.
std::string status(const std::string &key)
{
    std::FILE *file = std::fopen("/proc/self/status", "r");
    if (!file)
        return "";
    char line[512];
    std::string value;
    while (std::fgets(line, sizeof(line), file)) {
        const std::string text(line);
        if (text.rfind(key + ":", 0) == 0) {
            value = text.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of("\n") + 1);
        }
    }
    std::fclose(file);
    return value;
}

bool writeRecord(const std::string &folder, const std::string &text)
{
    const std::string base = folder + "/ran-" + std::to_string(getpid());
    std::FILE *file = std::fopen((base + ".tmp").c_str(), "wx");
    if (!file)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok && std::rename((base + ".tmp").c_str(), (base + ".txt").c_str()) == 0;
}

#endif

// One key=value line; a backslash is written \\ and a line feed \n, so that any path fits.
std::string line(const std::string &key, const std::string &value)
{
    std::string out = key + "=";
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\n";
}

} // namespace

int main(int argc, char **)
{
#ifdef _WIN32
    const std::string folder = environment(L"ROLVANE_TEST_RECORD");
#else
    const std::string folder = environment("ROLVANE_TEST_RECORD");
#endif
    if (folder.empty())
        return 2;
    std::string text;
    text += line("arguments", std::to_string(argc - 1));
    text += line("self", selfPath());
    text += line("cwd", workingDirectory());
    text += line("canary", canary());
#ifdef _WIN32
    text += line("stdin", stream(STD_INPUT_HANDLE));
    text += line("stdout", stream(STD_OUTPUT_HANDLE));
    text += line("stderr", stream(STD_ERROR_HANDLE));
    text += line("console-window", GetConsoleWindow() ? "shown" : "none");
    text += line("console-processes", consoleProcesses());
#else
    text += line("stdin", stream(0));
    text += line("stdout", stream(1));
    text += line("stderr", stream(2));
    text += line("session", std::to_string(getsid(0)));
    text += line("pid", std::to_string(getpid()));
    text += line("ignored-signals", status("SigIgn"));
    text += line("blocked-signals", status("SigBlk"));
#endif
    return writeRecord(folder, text) ? 0 : 3;
}
