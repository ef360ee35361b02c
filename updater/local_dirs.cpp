/*
 * Works out the per-user folders for state and for downloads from an environment lookup that the
 * caller passes in. The system is a parameter too, so both layouts can be computed on either one.
 * Nothing is created here: the results are only paths, or a failure when no usable base is set.
 */
#include "local_dirs.h"

#include <cstdlib>

namespace rolvane::updater {
namespace {

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), else the fallback below $HOME.
Result<std::filesystem::path> xdgBase(const Environment &environment, const char *variable,
                                      const char *fallback)
{
    // A relative value counts as unset: XDG_STATE_HOME=state falls back to $HOME/.local/state.
    if (auto value = environment(variable); value && value->is_absolute())
        return *value;
    if (auto home = environment("HOME"); home && home->is_absolute())
        return *home / fallback;
    return Failure{"The updater cannot find the user's home folder."};
}

Result<std::filesystem::path> localAppData(const Environment &environment)
{
    if (auto value = environment("LOCALAPPDATA"); value && value->is_absolute())
        return *value / "Rolvane" / "updater";
    return Failure{"The updater cannot find the user's local application data folder."};
}

} // namespace

Environment processEnvironment()
{
    return [](const char *name) -> std::optional<std::filesystem::path> {
#ifdef _WIN32
        const std::string narrow(name);
        // Widened character by character, which is right for plain ASCII names. The value is read
        // as wide text, so a user folder with other letters survives.
        const std::wstring wide(narrow.begin(), narrow.end());
        const wchar_t *value = _wgetenv(wide.c_str());
#else
        const char *value = std::getenv(name);
#endif
        // A variable set to nothing counts as unset.
        if (!value || !*value)
            return std::nullopt;
        return std::filesystem::path(value);
    };
}

DirOs currentDirOs()
{
#ifdef _WIN32
    return DirOs::Windows;
#else
    return DirOs::Linux;
#endif
}

Result<std::filesystem::path> stateDir(DirOs os, const Environment &environment)
{
    if (os == DirOs::Windows)
        return localAppData(environment);
    auto base = xdgBase(environment, "XDG_STATE_HOME", ".local/state");
    if (!base)
        return base;
    return base.value() / "rolvane" / "updater";
}

Result<std::filesystem::path> stagingDir(DirOs os, const Environment &environment)
{
    if (os == DirOs::Windows) {
        auto base = localAppData(environment);
        if (!base)
            return base;
        // On Windows the downloads lie inside the state folder; on Linux they have their own base.
        return base.value() / "staging";
    }
    auto base = xdgBase(environment, "XDG_CACHE_HOME", ".cache");
    if (!base)
        return base;
    return base.value() / "rolvane" / "updater";
}

} // namespace rolvane::updater
