#include "app/application.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#ifdef _WIN32
#include <windows.h> // last: its macros reach no other header
#endif

Q_IMPORT_QML_PLUGIN(RolvanePlugin)

namespace {

int run(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    rolvane::configureApplication();
    rolvane::MyHomePageState state(rolvane::shippedSettings());
    auto engine = rolvane::loadMainWindow(&state);
    if (!engine)
        return 1;
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // Everything of the tool's own is gone when run() returns: the window, the exchanges' thread,
    // the update check.
    const int code = run(argc, argv);
#ifdef _WIN32
    // The process then ends without the DLLs' teardown: the mingw-w64 C++ runtime's
    // (libstdc++-6.dll) waits there for a condition that never comes, under wine at least, and
    // a tool that stays in the task list after its window closed blocks the updater that just
    // took over. Nothing of the tool's waits for that teardown.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
#endif
    return code;
}
