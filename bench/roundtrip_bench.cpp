// The role-list round trip as the window sees it: from the request to its callback on the
// screen's thread, through a Backend whose executor queues onto that thread as the screen's does,
// one request at a time, while the real window is shown. bench/tool runs it beside the load
// generator's own round trip at one client against the same server, and prints the same fields.
//   rolvane-roundtrip --port PORT [--requests N, default 200]

#include "app/application.h"
#include "screen/my_home_page_state.h"
#include "wire/replies.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(RolvanePlugin)

using namespace rolvane;

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::size_t(p * double(values.size() - 1))];
}

void spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    configureApplication();
    int port = 0;
    int requests = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--requests"))
            requests = std::atoi(argv[i + 1]);
    }
    if (port <= 0 || port > 65535 || requests < 1) {
        std::fprintf(stderr, "usage: rolvane-roundtrip --port PORT [--requests N]\n");
        return 2;
    }

    // The window as users get it, on the same server; its own role list comes first.
    ScreenSettings settings;
    settings.title = appTitle();
    settings.serverHost = QStringLiteral("127.0.0.1");
    settings.serverPort = quint16(port);
    MyHomePageState state(settings);
    auto engine = loadMainWindow(&state);
    if (!engine)
        return 1;
    spinUntil([&] { return state.roles().size() > 1; }, 10000);
    if (state.roles().size() <= 1) {
        std::fprintf(stderr, "rolvane-roundtrip: the window got no role list\n");
        return 1;
    }

    QObject receiver;
    Backend backend(
        "127.0.0.1", quint16(port),
        [&receiver](std::function<void()> task) {
            QMetaObject::invokeMethod(&receiver, std::move(task), Qt::QueuedConnection);
        },
        [](const std::string &message) { std::fprintf(stderr, "rolvane-roundtrip: %s\n", message.c_str()); });
    // One request at a time, each issued from the previous one's callback, with the event loop
    // waiting in the system as the tool's does between events.
    std::vector<double> latenciesMs;
    long long errors = 0;
    QElapsedTimer clock;
    clock.start();
    const qint64 start = clock.nsecsElapsed();
    std::function<void()> issue = [&] {
        const qint64 sent = clock.nsecsElapsed();
        backend.getRoles([&, sent](const std::string &reply) {
            const qint64 received = clock.nsecsElapsed();
            auto parsed = parseRoleListReply(reply);
            if (parsed && !parsed->isError)
                latenciesMs.push_back(double(received - sent) / 1e6);
            else
                ++errors;
            if (qsizetype(latenciesMs.size()) + errors < requests)
                issue();
            else
                QCoreApplication::quit();
        });
    };
    issue();
    QTimer::singleShot(60000, &app, [&] {
        ++errors;
        QCoreApplication::quit();
    });
    app.exec();
    const double seconds = double(clock.nsecsElapsed() - start) / 1e9;
    std::printf(
        "mode=window-roles clients=1 ok=%zu errors=%lld seconds=%.2f rps=%.0f p50_ms=%.3f p99_ms=%.3f\n",
        latenciesMs.size(), errors, seconds, double(latenciesMs.size()) / seconds,
        percentile(latenciesMs, 0.50), percentile(latenciesMs, 0.99));
    return errors > 0 ? 1 : 0;
}
