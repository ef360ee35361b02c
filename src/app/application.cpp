#include "app/application.h"

#include "app/settings.h"
#include "update/health_marker.h"
#include "update/update_policy.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QPointer>
#include <QQuickStyle>
#include <QQuickWindow>

namespace rolvane {

QIcon windowIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/qt/window-icon/%1.png").arg(size), QSize(size, size));
    return icon;
}

namespace {

// Tells the screen's state of each key pressed in the window, before the window handles it.
class KeyPressWatch : public QObject {
public:
    KeyPressWatch(MyHomePageState *state, QObject *parent) : QObject(parent), state_(state) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && state_)
            state_->noteKeyPress();
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<MyHomePageState> state_;
};

} // namespace

QString appTitle()
{
    return QString::fromUtf8(settings::kAppTitle);
}

void configureApplication()
{
    QCoreApplication::setApplicationName(appTitle());
    QGuiApplication::setApplicationDisplayName(appTitle());
    // Names the installed desktop entry, so that Wayland shells show its name and icon for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.rolvane.Rolvane"));
    // Every text is US English, whatever the system's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

ScreenSettings shippedSettings()
{
    ScreenSettings s;
    s.title = appTitle();
    s.serverHost = QString::fromUtf8(settings::kServerHost);
    s.serverPort = settings::kServerPort;
    s.updateManifestUrl = QUrl(QString::fromUtf8(settings::kUpdateManifestUrl));
    // An administrator who turned updates off gets no manifest request and no prompt.
#ifdef _WIN32
    if (updatesDisabledByRegistry())
        s.updateManifestUrl = QUrl();
#else
    if (updatesDisabledBy(linuxPolicyPath))
        s.updateManifestUrl = QUrl();
#endif
    // No TLS setup: the check makes the default when it starts.
    s.appBuildNumber = settings::kAppBuildNumber;
    return s;
}

std::unique_ptr<QQmlApplicationEngine> loadMainWindow(MyHomePageState *state)
{
    auto engine = std::make_unique<QQmlApplicationEngine>();
    // Qt 6.5 and later look here on their own; 6.4 needs telling.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The first build starts the update check; its request waits for the first frame (below).
    state->holdUpdateRequestUntilShown();
    engine->setInitialProperties({{QStringLiteral("state"), QVariant::fromValue(state)}});
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Rolvane/app/MyApp.qml")));
    if (engine->rootObjects().isEmpty())
        return nullptr;
    // Queued: the software renderer swaps inside the frame's own work. TLS and the network stack
    // took a third of the time to the first frame.
    if (auto *window = qobject_cast<QQuickWindow *>(engine->rootObjects().first())) {
        QObject::connect(window, &QQuickWindow::frameSwapped, state, &MyHomePageState::windowShown,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        // A build just installed by the updater tells it that it came up.
        QObject::connect(window, &QQuickWindow::frameSwapped, window, &writeHealthMarker,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        // The icon's images are decoded and handed to the window system after the first frame: the
        // Windows executable carries its own icon for the start, and a desktop shell shows the
        // desktop entry's until then.
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window, [window] { window->setIcon(windowIcon()); },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        // The update prompt waits for a pause in typing.
        window->installEventFilter(new KeyPressWatch(state, window));
    } else {
        state->windowShown();
    }
    return engine;
}

} // namespace rolvane
