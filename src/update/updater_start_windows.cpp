// The Windows side of starting the updater: CreateProcessW of cmd.exe, UTF-16 throughout.

#include "update/updater_start.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <string_view>
#include <vector>

namespace rolvane {

namespace {

// Converts in two calls, one to measure and one to fill. Its errors are phrases without a subject,
// which the caller puts in front: "the command line " and "is too long" make one message.
Result<std::wstring> wide(std::string_view text)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered before
    // it.
    if (text.empty())
        return std::wstring();
    // The API takes the length as an int, so the size is checked before it is narrowed.
    if (text.size() > INT_MAX)
        return Failure{"is too long"};
    const int length = int(text.size());
    // With an explicit length no terminating NUL is counted or written: the two bytes of "é" give
    // a size of 1. MB_ERR_INVALID_CHARS makes malformed input return 0 instead of being turned
    // into replacement characters.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0)
        return Failure{"is not valid UTF-8"};
    std::wstring out(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
    return out;
}

// The reverse of wide, with the same two calls and the same kind of error phrase.
// WC_ERR_INVALID_CHARS refuses an unpaired surrogate, which a Windows file name can hold;
// replacing it would yield the path of another file.
Result<std::string> utf8(std::wstring_view text)
{
    if (text.empty())
        return std::string();
    if (text.size() > INT_MAX)
        return Failure{"is too long"};
    const int length = int(text.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return Failure{"is not valid UTF-16"};
    std::string out(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size, nullptr,
                        nullptr);
    return out;
}

// Gives the system's message for the code without its trailing line break, so that it can end a
// sentence, or "error 5" for code 5 when there is no message or it cannot be converted.
std::string errorText(DWORD error)
{
    wchar_t *buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buffer, hence the cast of the pointer's own address. FORMAT_MESSAGE_IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since no arguments are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.remove_suffix(1);
    // Copied before LocalFree, because text is a view into the system's buffer.
    auto message = utf8(text);
    LocalFree(buffer);
    if (message && !message.value().empty())
        return message.value();
    return "error " + std::to_string(error);
}

// Closes its handle when the scope ends, on early returns too. It cannot be copied, since two
// owners would close the same handle twice.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle()
    {
        if (valid())
            CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, while other Windows functions return
    // null; neither may be closed.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Opens the file or directory itself, following links.
HANDLE openForQuery(const std::wstring &path)
{
    // An access of 0 asks for metadata alone, so a file that others have open can still be
    // queried. Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened.
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

} // namespace

Result<StartedProcess> startDetached(const ShellCommand &command)
{
    auto program = wide(command.program);
    if (!program)
        return Failure{"the program's path " + program.error()};
    auto line = wide(windowsCommandLine(command));
    if (!line)
        return Failure{"the command line " + line.error()};
    // CreateProcessW may write to the command line's buffer.
    std::wstring commandLine = std::move(line).value();

    // The child's standard handles, inheritable so that it can be given them; the handle list below
    // keeps every other inheritable handle of the tool out of it.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null.valid())
        return Failure{"the null device could not be opened: " + errorText(GetLastError())};

    SIZE_T size = 0;
    // This call is expected to fail: it just stores in size the bytes that a list of one attribute
    // needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return Failure{errorText(GetLastError())};
    // The attribute list keeps a pointer to this variable, not a copy of the handle, so the
    // variable must outlive the list.
    HANDLE inherited = null.get();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
        // Read before the list is deleted, as a later call may overwrite the last error.
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        return Failure{errorText(error)};
    }

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure; together with EXTENDED_STARTUPINFO_PRESENT it
    // makes CreateProcessW read lpAttributeList behind the ordinary fields.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null.get();
    startup.StartupInfo.hStdOutput = null.get();
    startup.StartupInfo.hStdError = null.get();
    startup.lpAttributeList = attributes;
    // A console of its own without a window: not the tool's, so that no Ctrl+C or Ctrl+Break meant
    // for that reaches it, and not none (DETACHED_PROCESS), with which cmd would hand a console
    // updater a new, visible console. A process group of its own for the same signals.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION process{};
    // Inheritance has to be TRUE for the standard handles to reach the child; the handle list then
    // narrows it to the null device.
    const bool started = CreateProcessW(program.value().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, nullptr, nullptr, &startup.StartupInfo, &process);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started)
        return Failure{errorText(error)};
    // Closing these handles does not end the process; left open, they would keep its kernel
    // objects alive as long as the caller runs.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return StartedProcess{std::int64_t(process.dwProcessId)};
}

Result<ShellCommand> systemShellCommand(std::string_view updaterPath)
{
    // cmd.exe by its absolute path: a bare name would be looked up in the working directory first.
    std::wstring directory(MAX_PATH, L'\0');
    // On success the length leaves out the terminating NUL; for a buffer that is too small it is
    // the size needed, NUL included. If 300 is returned for a buffer of 260, the second call gets
    // 300 and returns 299, which passes the check below.
    UINT length = GetSystemDirectoryW(directory.data(), UINT(directory.size()));
    if (length >= directory.size()) {
        directory.resize(length);
        length = GetSystemDirectoryW(directory.data(), UINT(directory.size()));
    }
    if (length == 0 || length >= directory.size())
        return Failure{"the system directory could not be read: " + errorText(GetLastError())};
    directory.resize(length);
    auto system = utf8(directory);
    if (!system)
        return Failure{"the system directory's path " + system.error()};
    return shellCommand(Platform::Windows, updaterPath, system.value());
}

// A path that cannot be converted to UTF-16 counts as Missing.
UpdaterFile examineUpdater(std::string_view path)
{
    auto name = wide(path);
    if (!name)
        return UpdaterFile::Missing;
    DWORD attributes = GetFileAttributesW(name.value().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return UpdaterFile::Missing;
    // The attributes above are a link's own; those of what it leads to decide.
    OwnedHandle file(openForQuery(name.value()));
    // A target that is gone makes the path Missing. Another failure, such as denied access, leaves
    // the attributes read from the path itself to decide.
    BY_HANDLE_FILE_INFORMATION information;
    if (file.valid() && GetFileInformationByHandle(file.get(), &information))
        attributes = information.dwFileAttributes;
    else if (const DWORD error = GetLastError();
             error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return UpdaterFile::Missing;
    // Windows runs any regular file it can read as a program; only a directory is out.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return UpdaterFile::NotExecutable;
    return UpdaterFile::Executable;
}

// Asks for the module's path, opens that file to learn its final path behind links, and strips the
// prefix that the second answer carries.
Result<std::string> runningExecutablePath()
{
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut, and the returned length then equals the buffer size, so
        // just a smaller length proves it whole. The buffer doubles from 260 up to 33280, where
        // the search is given up.
        const DWORD length = GetModuleFileNameW(nullptr, module.data(), DWORD(module.size()));
        if (length == 0)
            return Failure{"The running executable's path could not be read: " + errorText(GetLastError())};
        if (length < module.size()) {
            module.resize(length);
            break;
        }
        if (module.size() >= 32768)
            return Failure{"The running executable's path is too long."};
        module.resize(module.size() * 2);
    }

    OwnedHandle file(openForQuery(module));
    if (!file.valid())
        return Failure{"The running executable's path could not be resolved: " + errorText(GetLastError())};
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    // Called without a buffer, the function returns the size needed with the NUL, so the second
    // call's length is one less. If the first call fails, resolved is empty and the length check
    // below rejects it.
    std::wstring resolved(GetFinalPathNameByHandleW(file.get(), nullptr, 0, flags), L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(file.get(), resolved.data(), DWORD(resolved.size()), flags);
    if (length == 0 || length >= resolved.size())
        return Failure{"The running executable's path could not be resolved: " + errorText(GetLastError())};
    resolved.resize(length);
    // The \\?\ form is for the file API; cmd.exe and people read C:\... and \\server\share\...
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    // The longer prefix is tested first because it begins with the shorter one:
    // \\?\UNC\server\share\a.exe becomes \\server\share\a.exe, and \\?\C:\a.exe becomes C:\a.exe.
    if (std::wstring_view(resolved).substr(0, unc.size()) == unc)
        resolved.replace(0, unc.size(), L"\\\\");
    else if (std::wstring_view(resolved).substr(0, verbatim.size()) == verbatim)
        resolved.erase(0, verbatim.size());

    auto path = utf8(resolved);
    if (!path)
        return Failure{"The running executable's path " + path.error() + "."};
    return path.value();
}

} // namespace rolvane
