// A stand-in for an installed build of the tool, started by the updater's health check: it reads
// its build from build.txt beside itself, appends it to $FAKE_TOOL_LOG, and writes the health
// marker as the real tool does at its first frame. Files beside it change its behaviour:
// never-starts (it hangs before its first frame) and stays (it keeps running afterwards).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main()
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    std::string build;
    std::ifstream(dir / "build.txt") >> build;
    if (const char *log = std::getenv("FAKE_TOOL_LOG"))
        std::ofstream(log, std::ios::app) << build << "\n";
    if (fs::exists(dir / "never-starts"))
        std::this_thread::sleep_for(std::chrono::hours(1));
    if (const char *marker = std::getenv("ROLVANE_HEALTH_MARKER"))
        std::ofstream(marker) << build << "\n";
    if (fs::exists(dir / "stays"))
        std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
