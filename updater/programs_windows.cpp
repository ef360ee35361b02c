// Processes on Windows: started without a console of their own, found by their image path.

#include "programs.h"

#include "utf16.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <map>

namespace rolvane::updater {
namespace fs = std::filesystem;
namespace {

// Windows ignores case in variable names and paths, so both sides of a comparison here go through
// this first.
std::wstring lower(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return wchar_t(std::towlower(c)); });
    return text;
}

// The handles of the processes this updater started, kept so that their ids stay theirs.
std::map<long, HANDLE> &started()
{
    static std::map<long, HANDLE> handles;
    return handles;
}

} // namespace

Result<long> startProgram(const fs::path &program,
                          const std::vector<std::pair<std::string, std::string>> &environment)
{
    // Our environment with `environment` laid over it, in the block CreateProcessW takes.
    std::wstring block;
    if (wchar_t *ours = GetEnvironmentStringsW()) {
        // The strings lie one after another, each closed by a NUL, and an empty string ends them;
        // wcslen + 1 steps over the text and its NUL.
        for (const wchar_t *entry = ours; *entry; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            bool replaced = false;
            // The equals sign belongs to the match: laying over "Path" drops "PATH=..." but keeps
            // "PATHEXT=...".
            for (const auto &[name, value] : environment)
                replaced = replaced || lower(text).rfind(lower(widen(name)) + L"=", 0) == 0;
            if (!replaced)
                block += text + L'\0';
        }
        FreeEnvironmentStringsW(ours);
    }
    for (const auto &[name, value] : environment)
        block += widen(name) + L"=" + widen(value) + L'\0';
    block += L'\0';

    // Quoted, so that a path with spaces stays one argument. The string is not const because
    // CreateProcessW may write into it.
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle of the updater's (its log, a pipe to whoever started it) is inherited.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                        program.parent_path().c_str(), &startup, &info))
        return Failure{"The program " + program.string() + " cannot be started."};
    // The thread's handle is of no use here; the process handle is kept open, and while it is,
    // Windows gives the id to no other process.
    CloseHandle(info.hThread);
    started()[long(info.dwProcessId)] = info.hProcess;
    return long(info.dwProcessId);
}

bool isRunning(long pid)
{
    HANDLE process = nullptr;
    bool ours = false;
    if (const auto it = started().find(pid); it != started().end()) {
        process = it->second;
        ours = true;
    } else {
        // Not started here: the id is looked up afresh, so the answer is about whichever process
        // holds it now. One that cannot be opened counts as not running.
        process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
        if (!process)
            return false;
    }
    // A process handle is signalled once the process has ended, so a wait of zero milliseconds
    // that times out means it still runs.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (!ours)
        CloseHandle(process);
    else if (!running) {
        CloseHandle(process);
        started().erase(pid);
    }
    return running;
}

void killProcess(long pid)
{
    HANDLE process = nullptr;
    const auto it = started().find(pid);
    if (it != started().end())
        process = it->second;
    else
        process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return;
    TerminateProcess(process, 1);
    // TerminateProcess returns before the process is gone, so this gives it up to ten seconds to
    // end; the wait is what SYNCHRONIZE was asked for above.
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    if (it != started().end())
        started().erase(it);
}

std::vector<long> processesRunningFrom(const fs::path &folder)
{
    std::vector<long> found;
    std::error_code error;
    std::wstring inside = lower(fs::weakly_canonical(folder, error).wstring());
    // Without the closing backslash C:\app would also match C:\app2\tool.exe.
    if (!inside.empty() && inside.back() != L'\\')
        inside += L'\\';
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = DWORD(std::size(image));
        if (QueryFullProcessImageNameW(process, 0, image, &size) &&
            lower(std::wstring(image, size)).rfind(inside, 0) == 0)
            found.push_back(long(entry.th32ProcessID));
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace rolvane::updater
