// Holds a file or folder open as another program would (an antivirus, the search indexer, an
// Explorer window): on Windows without FILE_SHARE_DELETE, so that it cannot be renamed or replaced
// meanwhile. Told by its environment (the updater's tests start it as the updater starts programs):
// it holds $HOLD_PATH, says so by making $HOLD_READY, and lets go once the file $HOLD_WATCH holds
// $HOLD_NEEDLE or "let go" (or after $HOLD_LIMIT_MS, a safety for a test that fails).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

int main()
{
    const char *path = std::getenv("HOLD_PATH"), *ready = std::getenv("HOLD_READY"),
               *watch = std::getenv("HOLD_WATCH"), *needle = std::getenv("HOLD_NEEDLE"),
               *limit = std::getenv("HOLD_LIMIT_MS");
    if (!path || !ready || !watch || !needle || !limit)
        return 2;
#ifdef _WIN32
    // Backup semantics open a folder too.
    HANDLE held =
        CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
#else
    const int held = open(path, O_RDONLY);
    if (held < 0)
        return 1;
#endif
    std::ofstream(ready) << "holding\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(limit));
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream watched(watch, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(watched), std::istreambuf_iterator<char>()};
        if (text.find(needle) != std::string::npos || text.find("let go") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#ifdef _WIN32
    CloseHandle(held);
#else
    close(held);
#endif
    return 0;
}
