// The tool as users run it, for the accessibility test, which reads its window from outside
// through AT-SPI and drives it with real keys. Differences from the product's main: its role server
// is a scripted one in this process (roles Owner, Admin, Mod; an assignment for a discord ID fails,
// one for a northwood ID is answered only after ROLVANE_TEST_SLOW_MS, 10 s unless set),
// there is no update check, and the test can offer an update by writing "offer-update" on its
// standard input, make the role list fail or serve it again with "break-roles" and "mend-roles",
// and leave Mod out of it with "drop-mod";
// each command is answered "taken" on its standard output. With ROLVANE_TEST_ROLES_BROKEN set, the
// role list fails from the start. The
// install folder given in ROLVANE_TEST_INSTALL_DIR holds no updater, so "Update Now" ends in "Update failed".

#include "app/application.h"
#include "scripted_server.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QtQml/qqmlextensionplugin.h>
#include <atomic>
#include <cstdio>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(RolvanePlugin)

using namespace rolvane::test;

namespace {

Script replyWith(const std::string &json)
{
    return {Action::writeJson(json), Action::waitForClientEof(), Action::close()};
}

// Whether role-list requests get an error; set from the test's commands, read on the server's thread.
std::atomic<bool> rolesBroken{false};
std::atomic<bool> modDropped{false};

Script answer(const std::string &request)
{
    if (request == R"({"NetCode":1})")
        return replyWith(rolesBroken  ? R"({"error":"the role list is being rebuilt"})"
                         : modDropped ? R"({"payload":{"Owner":{},"Admin":{}}})"
                                      : R"({"payload":{"Owner":{},"Admin":{},"Mod":{}}})");
    if (request.find("@discord") != std::string::npos)
        return replyWith(R"({"error":"<b>unknown</b> user"})");
    if (request.find("@northwood") != std::string::npos) {
        const int ms = qEnvironmentVariableIsSet("ROLVANE_TEST_SLOW_MS")
                           ? qEnvironmentVariableIntValue("ROLVANE_TEST_SLOW_MS")
                           : 10000;
        return {Action::pause(ms), Action::writeJson(R"({"payload":{}})"), Action::waitForClientEof(),
                Action::close()};
    }
    return replyWith(R"({"payload":{}})");
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    rolvane::configureApplication();
    rolesBroken = qEnvironmentVariableIsSet("ROLVANE_TEST_ROLES_BROKEN");
    ScriptedServer server(answer);

    rolvane::ScreenSettings settings = rolvane::shippedSettings();
    settings.serverHost = QStringLiteral("127.0.0.1");
    settings.serverPort = server.port();
    settings.updateManifestUrl = QUrl();
    settings.executablePath = qEnvironmentVariable("ROLVANE_TEST_INSTALL_DIR") + QStringLiteral("/rolvane");
    if (qEnvironmentVariableIsSet("ROLVANE_TEST_TYPING_PAUSE_MS"))
        settings.typingPauseMs = qEnvironmentVariableIntValue("ROLVANE_TEST_TYPING_PAUSE_MS");
    rolvane::MyHomePageState state(settings);
    auto engine = rolvane::loadMainWindow(&state);
    if (!engine)
        return 1;

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // The test has gone: so does the window.
            commands.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        const QByteArray command(buffer, int(n));
        if (command.contains("offer-update"))
            state.offerUpdate();
        if (command.contains("break-roles"))
            rolesBroken = true;
        if (command.contains("mend-roles"))
            rolesBroken = false;
        if (command.contains("drop-mod"))
            modDropped = true;
        // Said once taken, so that the test's next key cannot overtake the command.
        std::printf("taken\n");
        std::fflush(stdout);
    });
    return app.exec();
}
