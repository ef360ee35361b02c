// A stand-in for an installed build of the tool, started by the updater's health check: it reads
// its build from build.txt beside itself, appends it to $FAKE_TOOL_LOG, and writes the health
// marker as the real tool does at its first frame. Files beside it change its behaviour:
// never-starts (it hangs before its first frame) and stays (it keeps running afterwards). On
// Windows it also appends its build and the id of the process that started it to $FAKE_TOOL_PARENTS.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#endif

int main()
{
    namespace fs = std::filesystem;
#ifdef _WIN32
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    const fs::path dir = fs::path(std::wstring(self, length)).parent_path();
#else
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
#endif
    std::string build;
    std::ifstream(dir / "build.txt") >> build;
    if (const char *log = std::getenv("FAKE_TOOL_LOG"))
        std::ofstream(log, std::ios::app | std::ios::binary) << build << "\n";
#ifdef _WIN32
    if (const char *parents = std::getenv("FAKE_TOOL_PARENTS")) {
        DWORD parent = 0;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            if (entry.th32ProcessID == GetCurrentProcessId())
                parent = entry.th32ParentProcessID;
        CloseHandle(snapshot);
        std::ofstream(parents, std::ios::app | std::ios::binary) << build << " " << parent << "\n";
    }
#endif
    if (fs::exists(dir / "never-starts"))
        std::this_thread::sleep_for(std::chrono::hours(1));
    if (const char *marker = std::getenv("ROLVANE_HEALTH_MARKER"))
        std::ofstream(marker, std::ios::binary) << build << "\n";
    if (fs::exists(dir / "stays"))
        std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
