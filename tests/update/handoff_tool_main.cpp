// The tool as users run it, for the hand-off test, built with the test CA embedded as the extra CA.
// One difference from the product's main: the test's HTTPS server and role server listen on ports
// chosen when the test runs, so the manifest URL and the role server's port come from the
// environment. A driver in the process plays the user through the real window: it presses
// "Update Now" once the prompt is open, and reports the press and each dialog it sees on stdout,
// one tab-separated line each.

#include "app/application.h"
#include "window_driver.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <chrono>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(RolvanePlugin)

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    rolvane::configureApplication();
    rolvane::ScreenSettings settings = rolvane::shippedSettings();
    settings.updateManifestUrl = QUrl(qEnvironmentVariable("ROLVANE_TEST_MANIFEST_URL"));
    settings.serverPort = quint16(qEnvironmentVariableIntValue("ROLVANE_TEST_ROLE_PORT"));
    rolvane::MyHomePageState state(settings);
    auto engine = rolvane::loadMainWindow(&state);
    if (!engine)
        return 1;

    rolvane::test::WindowDriver ui(qobject_cast<QQuickWindow *>(engine->rootObjects().first()));
    QSet<QObject *> seen;
    bool pressed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const auto &dialog : ui.dialogs()) {
            if (!dialog.popup->property("opened").toBool() || seen.contains(dialog.popup))
                continue;
            seen.insert(dialog.popup);
            QObject::connect(dialog.popup, &QObject::destroyed,
                             [&seen](QObject *gone) { seen.remove(gone); });
            say(QStringLiteral("dialog\t%1\t%2").arg(dialog.title, dialog.message));
            if (dialog.title == QLatin1String("Update available") && !pressed) {
                pressed = true;
                const qint64 at = steadyMs();
                if (ui.pressDialogButton(QStringLiteral("Update Now")))
                    say(QStringLiteral("pressed\t%1").arg(at));
            }
        }
    });
    poll.start(20);
    return app.exec();
}
