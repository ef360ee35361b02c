/*
 * Writes one fixed line to a file named by the environment, replacing what it held.
 */
#include "update/health_marker.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace rolvane {

void writeHealthMarker()
{
#ifdef _WIN32
    // The wide functions keep path characters that the ANSI code page lacks.
    const wchar_t *path = _wgetenv(L"ROLVANE_HEALTH_MARKER");
    if (!path || !*path)
        return;
    FILE *file = _wfopen(path, L"wb");
#else
    const char *path = std::getenv("ROLVANE_HEALTH_MARKER");
    if (!path || !*path)
        return;
    FILE *file = std::fopen(path, "wb");
#endif
    if (!file)
        return;
    std::fputs("first frame\n", file);
    std::fclose(file);
}

} // namespace rolvane
