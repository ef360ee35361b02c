// The longest gap between frames of the real window while a role server's list arrives and the
// dropdown opens: the largest lists the caps allow (a full reply of the longest names, and a full
// reply of short names) against a list of three roles, interleaved in one run. The window renders
// continuously, so any time the screen's thread spends on the list shows up as a gap.
//   rolvane-frame-gap [RUNS, default 5]

#include "app/application.h"
#include "screen/my_home_page_state.h"
#include "scripted_server.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <vector>

Q_IMPORT_QML_PLUGIN(RolvanePlugin)

using namespace rolvane;

namespace {

// As many names of the given length as the reply cap holds; the screen lists the first ones.
std::string fullRoleList(std::size_t length)
{
    std::string text = R"({"payload":{)";
    for (int i = 0;; ++i) {
        std::string name = std::to_string(i);
        name.resize(std::max(length, name.size()), 'r');
        const std::string entry = (i ? ",\"" : "\"") + name + "\":{}";
        if (text.size() + entry.size() + 2 > Backend::kMaxReplySize)
            break;
        text += entry;
    }
    return text + "}}";
}

void spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The longest gap between two frames, in ms, from shortly before the list arrives until a second
// after its dropdown has opened on it.
double longestGap(const std::string &reply)
{
    test::ScriptedServer server([&](const std::string &) -> test::Script {
        // Late enough that the window is up and rendering when it comes.
        return {test::Action::pause(700), test::Action::writeJson(reply), test::Action::waitForClientEof(),
                test::Action::close()};
    });
    ScreenSettings settings;
    settings.title = appTitle();
    settings.serverHost = QStringLiteral("127.0.0.1");
    settings.serverPort = server.port();
    MyHomePageState state(settings);
    auto engine = loadMainWindow(&state);
    auto *window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());

    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> frames;
    bool recording = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (recording)
            frames.push_back(clock.nsecsElapsed());
        window->update();
    });
    window->update();
    spinUntil([&] { return false; }, 300); // the first frames, which build the scene, do not count
    recording = true;
    auto *dropdown = window->findChild<QQuickItem *>(QStringLiteral("roleDropdown"));
    spinUntil([&] { return dropdown->property("count").toInt() > 1; }, 20000);
    if (dropdown->property("count").toInt() <= 1) {
        std::fprintf(stderr, "the list never arrived\n");
        std::exit(1);
    }
    spinUntil([&] { return false; }, 300);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    QMetaObject::invokeMethod(popup, "open");
    spinUntil([&] { return false; }, 1000);
    recording = false;

    qint64 longest = 0;
    for (std::size_t i = 1; i < frames.size(); ++i)
        longest = std::max(longest, frames[i] - frames[i - 1]);
    return double(longest) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    configureApplication();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string longNames = fullRoleList(std::size_t(MyHomePageState::kMaxRoleNameLength));
    const std::string shortNames = fullRoleList(1);
    const std::string anchor = R"({"payload":{"Owner":{},"Admin":{},"Mod":{}}})";

    std::vector<double> longGaps, shortGaps, anchorGaps;
    for (int i = 0; i < runs; ++i) { // interleaved, so drift on a shared machine hits all alike
        anchorGaps.push_back(longestGap(anchor));
        longGaps.push_back(longestGap(longNames));
        shortGaps.push_back(longestGap(shortNames));
    }
    const double a = median(anchorGaps), l = median(longGaps), s = median(shortGaps);
    std::printf("window frame gap (%s, median of %d): three roles %.1f ms; 1 MiB of %d-character names "
                "%.1f ms (%.2fx); 1 MiB of short names %.1f ms (%.2fx); budget 100 ms\n",
                qPrintable(QGuiApplication::platformName()), runs, a, MyHomePageState::kMaxRoleNameLength, l,
                l / a, s, s / a);
    return std::max(l, s) < 100 ? 0 : 1;
}
