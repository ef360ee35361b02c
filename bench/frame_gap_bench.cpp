// The longest gap between frames of the real window while a role server's list arrives and the
// dropdown opens: the largest list the caps allow against a list of three roles, in one run. The
// window renders continuously, so any time the screen's thread spends on the list shows up as a
// gap.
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

// As many names of the longest length as the reply cap holds; the screen lists the first ones.
std::string largestRoleList()
{
    std::string text = R"({"payload":{)";
    for (int i = 0;; ++i) {
        std::string name = std::to_string(i);
        name.resize(std::size_t(MyHomePageState::kMaxRoleNameLength), 'r');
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
// after its dropdown has opened.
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
    spinUntil([&] { return state.roles().size() > 1; }, 20000);
    if (state.roles().size() <= 1) {
        std::fprintf(stderr, "the list never arrived\n");
        std::exit(1);
    }
    auto *dropdown = window->findChild<QQuickItem *>(QStringLiteral("roleDropdown"));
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
    const std::string largest = largestRoleList();
    const std::string anchor = R"({"payload":{"Owner":{},"Admin":{},"Mod":{}}})";

    std::vector<double> big, small;
    for (int i = 0; i < runs; ++i) { // interleaved, so drift on a shared machine hits both alike
        small.push_back(longestGap(anchor));
        big.push_back(longestGap(largest));
    }
    const double b = median(big), s = median(small);
    std::printf(
        "window frame gap (%s): largest list (%zu bytes, %d roles shown) %.1f ms, three roles %.1f ms, "
        "ratio %.2f; budget 100 ms\n",
        qPrintable(QGuiApplication::platformName()), largest.size(), MyHomePageState::kMaxRoles, b, s, b / s);
    return 0;
}
