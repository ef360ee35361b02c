/*
 * Keeps one command line per install folder in the current user's RunOnce key, which Windows runs
 * at the next logon. Registering, reading and removing find the value by a name made from the
 * folder's path, so they must be given the same spelling of it. On other systems registering
 * reports success and nothing is stored.
 */
#include "repair.h"

#include "files.h"

#ifdef _WIN32
#include "utf16.h"

#include <windows.h>
#endif

namespace rolvane::updater {

#ifdef _WIN32
namespace {

constexpr wchar_t runOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// One value per install folder, so that two installs (or two tests) do not share it.
std::wstring valueName(const std::filesystem::path &installDir)
{
    return L"Rolvane updater " + widen(displayPath(installDir));
}

} // namespace

bool registerRepair(const std::filesystem::path &installDir, const std::string &command)
{
    const std::wstring wide = widen(command);
    // The size is in bytes and counts the closing NUL: 10 characters make 22 bytes.
    return RegSetKeyValueW(HKEY_CURRENT_USER, runOnceKey, valueName(installDir).c_str(), REG_SZ, wide.c_str(),
                           DWORD((wide.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

void removeRepair(const std::filesystem::path &installDir)
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, runOnceKey, valueName(installDir).c_str());
}

std::optional<std::string> registeredRepair(const std::filesystem::path &installDir)
{
    wchar_t buffer[32768];
    DWORD size = sizeof buffer;
    // RegGetValueW ends the text with a NUL, which narrow relies on; a value of another type or
    // too long for the buffer counts as none.
    if (RegGetValueW(HKEY_CURRENT_USER, runOnceKey, valueName(installDir).c_str(), RRF_RT_REG_SZ, nullptr,
                     buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return narrow(buffer);
}
#else
bool registerRepair(const std::filesystem::path &, const std::string &)
{
    return true;
}
void removeRepair(const std::filesystem::path &) {}
std::optional<std::string> registeredRepair(const std::filesystem::path &)
{
    return std::nullopt;
}
#endif

} // namespace rolvane::updater
