// The longest gap between frames of the real window while a role server's list arrives and the
// dropdown opens: the largest lists the caps allow (a full reply of the longest names, and a full
// reply of short names) against a list of three roles, interleaved in one run. The window renders
// continuously, so any time the screen's thread spends on the list shows up as a gap.
//   rolvane-frame-gap [RUNS, default 5]
// With --in-flight N: the longest gap while N role-list exchanges are in flight at once on a
// Backend that hands its replies to the screen's thread as the screen's own does, against a
// server that holds each a moment and then answers them all, interleaved with the same window
// idle for as long.
//   rolvane-frame-gap --in-flight N [RUNS, default 5]
// With --open-list: the largest list shown (1,000 names of 100 characters) against three roles:
// the time from opening the dropdown to its first frame, and the longest gap between frames while
// the open list scrolls from end to end (the three-role window idle for as long is the anchor).
//   rolvane-frame-gap --open-list [RUNS, default 5]
// With --list-run largest|three: one run in a process of its own, so that its peak memory is its
// own, printed as one line of figures for bench/tool to pair with the other list's: the time from
// the server's reply to the first frame of the filled dropdown, from Alt+Down to the open list's
// first frame, the longest frame gap while the open list is walked end to end with Page Down,
// Home and End, and while it is scrolled end to end with the mouse wheel, and the peak resident
// memory. With ROLVANE_BENCH_SHOT=FILE.png set, the open list is also saved there as drawn.
// Each walk lasts at least KEYS-MS and WHEEL-MS (default 1500 each). Beside the figures, each walk's
// frames and what a frame cost on the CPU (µs) of the window's thread, the render thread and the
// rasteriser's threads (keys_cpu_us, wheel_cpu_us): far less bent by a busy machine than a gap.
//   rolvane-frame-gap --list-run largest|three [KEYS-MS WHEEL-MS]

#include "app/application.h"
#include "screen/my_home_page_state.h"
#include "scripted_server.h"
#include "wire/replies.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>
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

// The real window against a role server on `port`, asking for a new frame after each one, so that
// any time its thread spends elsewhere shows up as a gap. Frames are timed while `recording` is set.
class RenderingWindow {
public:
    explicit RenderingWindow(quint16 port) : state(settingsFor(port)), engine(loadMainWindow(&state))
    {
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        clock.start();
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
            if (recording)
                frames.push_back(clock.nsecsElapsed());
            window->update();
        });
        window->update();
    }

    // The longest gap between two recorded frames, in ms.
    double longestGapMs() const
    {
        qint64 longest = 0;
        for (std::size_t i = 1; i < frames.size(); ++i)
            longest = std::max(longest, frames[i] - frames[i - 1]);
        return double(longest) / 1e6;
    }

    MyHomePageState state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    QElapsedTimer clock;
    std::vector<qint64> frames;
    bool recording = false;

private:
    static ScreenSettings settingsFor(quint16 port)
    {
        ScreenSettings settings;
        settings.title = appTitle();
        settings.serverHost = QStringLiteral("127.0.0.1");
        settings.serverPort = port;
        return settings;
    }
};

// The longest gap between two frames, in ms, from shortly before the list arrives until a second
// after its dropdown has opened on it.
double longestGap(const std::string &reply)
{
    test::ScriptedServer server([&](const std::string &) -> test::Script {
        // Late enough that the window is up and rendering when it comes.
        return {test::Action::pause(700), test::Action::writeJson(reply), test::Action::waitForClientEof(),
                test::Action::close()};
    });
    RenderingWindow shown(server.port());
    spinUntil([&] { return false; }, 300); // the first frames, which build the scene, do not count
    shown.recording = true;
    auto *dropdown = shown.window->findChild<QQuickItem *>(QStringLiteral("roleDropdown"));
    spinUntil([&] { return dropdown->property("count").toInt() > 1; }, 20000);
    if (dropdown->property("count").toInt() <= 1) {
        std::fprintf(stderr, "the list never arrived\n");
        std::exit(1);
    }
    spinUntil([&] { return false; }, 300);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    QMetaObject::invokeMethod(popup, "open");
    spinUntil([&] { return false; }, 1000);
    shown.recording = false;
    return shown.longestGapMs();
}

// Runs the event loop asleep between events, as the tool's does, until the condition holds or
// the time is up. Spinning instead would take a core from the network thread and the server.
void runUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
}

// The longest gap between frames while `exchanges` role lists are asked for at once and all
// answered, from the moment they are issued until all have been handed over and at least
// kInFlightWindowMs have passed; with none, the same window idle for kInFlightWindowMs.
constexpr int kInFlightWindowMs = 1000;
constexpr int kInFlightHoldMs = 300;

double inFlightGap(int exchanges)
{
    const std::string threeRoles = R"({"payload":{"Owner":{},"Admin":{},"Mod":{}}})";
    // Held so that every exchange is connected and waiting before the first answer.
    test::ScriptedServer server([&](const std::string &) -> test::Script {
        return {test::Action::pause(kInFlightHoldMs), test::Action::writeJson(threeRoles),
                test::Action::waitForClientEof(), test::Action::close()};
    });
    RenderingWindow shown(server.port());
    QObject receiver;
    Backend backend(
        "127.0.0.1", server.port(),
        [&receiver](std::function<void()> task) {
            QMetaObject::invokeMethod(&receiver, std::move(task), Qt::QueuedConnection);
        },
        [](const std::string &message) { std::fprintf(stderr, "%s\n", message.c_str()); });

    QElapsedTimer &clock = shown.clock;
    // The window's own list first, so that only the exchanges below are in flight.
    runUntil([&] { return shown.state.roles().size() > 1; }, 20000);
    if (shown.state.roles().size() <= 1) {
        std::fprintf(stderr, "the window's list never arrived\n");
        std::exit(1);
    }
    runUntil([&] { return false; }, 300);

    int answered = 0, failed = 0;
    qint64 inCallbacks = 0, firstReply = 0, lastReply = 0;
    shown.recording = true;
    const qint64 issued = clock.nsecsElapsed();
    for (int i = 0; i < exchanges; ++i)
        // What the screen does with a list: read it within its caps.
        backend.getRoles([&](const std::string &reply) {
            const qint64 began = clock.nsecsElapsed();
            if (!firstReply)
                firstReply = began;
            auto parsed = parseRoleListReply(reply, {std::size_t(MyHomePageState::kMaxRoles),
                                                     std::size_t(MyHomePageState::kMaxRoleNameLength)});
            if (parsed && !parsed->isError && parsed->roles.size() == 3)
                ++answered;
            else
                ++failed;
            lastReply = clock.nsecsElapsed();
            inCallbacks += lastReply - began;
        });
    runUntil([&] { return answered + failed == exchanges; }, 20000);
    const int rest = kInFlightWindowMs - int((clock.nsecsElapsed() - issued) / 1000000);
    runUntil([&] { return false; }, std::max(rest, 0));
    shown.recording = false;
    if (answered != exchanges) {
        std::fprintf(stderr, "%d of %d exchanges answered, %d failed\n", answered, exchanges, failed);
        std::exit(1);
    }

    if (exchanges > 0)
        std::fprintf(stderr, "in flight: replies handed over within %.1f ms, %.2f ms in their callbacks\n",
                     double(lastReply - firstReply) / 1e6, double(inCallbacks) / 1e6);
    return shown.longestGapMs();
}

// The largest list the window shows: 1,000 names of 100 characters.
std::string largestShownList()
{
    std::string text = R"({"payload":{)";
    for (int i = 0; i < MyHomePageState::kMaxRoles; ++i) {
        std::string name = "Role " + std::to_string(i) + " ";
        name.resize(std::size_t(MyHomePageState::kMaxRoleNameLength), '.');
        text += (i ? ",\"" : "\"") + name + "\":{}";
    }
    return text + "}}";
}

struct OpenScroll {
    double openMs = 0;      // from open() to the first frame after it
    double scrollGapMs = 0; // the longest gap between frames while the list scrolls (or idles)
};

// Opens the dropdown on the list the server gives, then scrolls its list a row per frame for a
// second; with three roles nothing can scroll, and the window idles for as long.
OpenScroll openAndScroll(const std::string &reply)
{
    test::ScriptedServer server([&](const std::string &) -> test::Script {
        return {test::Action::writeJson(reply), test::Action::waitForClientEof(), test::Action::close()};
    });
    RenderingWindow shown(server.port());
    auto *dropdown = shown.window->findChild<QQuickItem *>(QStringLiteral("roleDropdown"));
    spinUntil([&] { return dropdown->property("count").toInt() > 1; }, 20000);
    if (dropdown->property("count").toInt() <= 1) {
        std::fprintf(stderr, "the list never arrived\n");
        std::exit(1);
    }
    spinUntil([&] { return false; }, 500);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    OpenScroll result;
    shown.frames.clear();
    // The first frame that shows the list is the first one after a scene-graph sync that began
    // after open(): a frame already under way when open() ran does not count.
    std::atomic<qint64> synced{0};
    QElapsedTimer &clock = shown.clock;
    QMetaObject::Connection sync = QObject::connect(
        shown.window, &QQuickWindow::beforeSynchronizing, shown.window,
        [&] {
            qint64 none = 0;
            synced.compare_exchange_strong(none, clock.nsecsElapsed());
        },
        Qt::DirectConnection);
    shown.recording = true;
    const qint64 opened = clock.nsecsElapsed();
    synced = 0;
    QMetaObject::invokeMethod(popup, "open");
    const auto firstShown = [&]() -> qint64 {
        for (qint64 t : shown.frames)
            if (synced != 0 && t > synced)
                return t;
        return 0;
    };
    spinUntil([&] { return firstShown() != 0; }, 5000);
    QObject::disconnect(sync);
    result.openMs = firstShown() ? double(firstShown() - opened) / 1e6 : 1e9;
    // The opening animation is over before the scrolling is timed.
    spinUntil([&] { return false; }, 400);
    auto *list = popup->property("contentItem").value<QQuickItem *>();
    shown.frames.clear();
    QMetaObject::Connection step = QObject::connect(shown.window, &QQuickWindow::frameSwapped, list, [list] {
        const qreal end = list->property("contentHeight").toReal() - list->height();
        if (end > 0)
            list->setProperty("contentY", std::min(end, list->property("contentY").toReal() + 48.0));
    });
    spinUntil([&] { return false; }, 1000);
    QObject::disconnect(step);
    shown.recording = false;
    result.scrollGapMs = shown.longestGapMs();
    return result;
}

// The process's peak resident memory (VmHWM), in KiB.
long peakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// The first recorded frame after a scene-graph sync that began at or after `since` (ns on the
// window's clock), or 0: a frame already under way then does not show what came after.
class FrameAfter {
public:
    explicit FrameAfter(RenderingWindow &shown) : shown(shown)
    {
        sync = QObject::connect(
            shown.window, &QQuickWindow::beforeSynchronizing, shown.window,
            [this] { syncs.push_back(this->shown.clock.nsecsElapsed()); }, Qt::DirectConnection);
    }
    ~FrameAfter() { QObject::disconnect(sync); }
    qint64 after(qint64 since)
    {
        qint64 synced = 0;
        for (qint64 t : syncs)
            if (t >= since) {
                synced = t;
                break;
            }
        if (!synced)
            return 0;
        for (qint64 t : shown.frames)
            if (t > synced)
                return t;
        return 0;
    }

private:
    RenderingWindow &shown;
    QMetaObject::Connection sync;
    // Appended to on the render thread while the window's thread waits for the sync, so never
    // while the window's thread reads it.
    std::vector<qint64> syncs;
};

void sendKey(QQuickWindow *window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(window, &press);
    QCoreApplication::sendEvent(window, &release);
}

// CPU time of each of the process's threads so far (ns, from /proc), by kind: the window's own
// thread, Qt's render thread, the rasteriser's threads (Mesa's llvmpipe) and the rest. Time on the
// CPU, unlike a frame gap, does not count the time a thread waits for a busy machine's cores.
struct ThreadCpu {
    qint64 gui = 0, render = 0, raster = 0, other = 0;

    static ThreadCpu now()
    {
        ThreadCpu cpu;
        const QString self = QString::number(getpid());
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(tid + QStringLiteral("/schedstat")));
            QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
            if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
                continue;
            const qint64 ns = stat.readAll().split(' ').first().toLongLong();
            const QByteArray name = comm.readAll().trimmed();
            if (tid == self)
                cpu.gui += ns;
            else if (name.startsWith("QSGRenderThread"))
                cpu.render += ns;
            else if (name.startsWith("llvmpipe"))
                cpu.raster += ns;
            else
                cpu.other += ns;
        }
        return cpu;
    }
    ThreadCpu operator-(const ThreadCpu &o) const
    {
        return {gui - o.gui, render - o.render, raster - o.raster, other - o.other};
    }
};

struct Walk {
    double gapMs = 0; // the longest gap between frames
    double ms = 0;    // how long it took
    bool done = false;
    std::size_t frames = 0;
    ThreadCpu cpu; // spent during the walk

    // CPU per frame of one kind of thread, in µs.
    double perFrameUs(qint64 ThreadCpu::*kind) const
    {
        return frames ? double(cpu.*kind) / 1e3 / double(frames) : 0;
    }
};

// Does one step after each frame until `step` says the walk is over and at least `minMs` have
// passed, then times it. The three-role list is over at once and goes on stepping for as long as
// the largest list's walk took: the longest gap of a longer time is longer on a busy machine alone.
Walk walk(RenderingWindow &shown, const std::function<bool()> &step, int minMs, int timeoutMs)
{
    Walk result;
    shown.frames.clear();
    shown.recording = true;
    const ThreadCpu cpuBefore = ThreadCpu::now();
    const qint64 began = shown.clock.nsecsElapsed();
    bool over = false;
    QMetaObject::Connection next = QObject::connect(
        shown.window, &QQuickWindow::frameSwapped, shown.window, [&] { over = step() || over; },
        Qt::QueuedConnection);
    // Asleep between events, as the tool's loop is: spinning would take the core the frames need.
    runUntil([&] { return over && shown.clock.nsecsElapsed() - began >= qint64(minMs) * 1000000; },
             timeoutMs);
    QObject::disconnect(next);
    shown.recording = false;
    result.cpu = ThreadCpu::now() - cpuBefore;
    result.frames = shown.frames.size();
    result.done = over;
    result.ms = double(shown.clock.nsecsElapsed() - began) / 1e6;
    result.gapMs = shown.longestGapMs();
    return result;
}

int listRun(const std::string &reply, int keysMinMs, int wheelMinMs)
{
    // The window's first list is one role; the measured list answers the refresh, once the window
    // is up and idle.
    const test::Action first = test::Action::writeJson(R"({"payload":{"Owner":{}}})");
    const test::Action measured = test::Action::writeJson(reply);
    std::atomic<int> requests{0};
    std::atomic<qint64> repliedAt{0};
    RenderingWindow *window = nullptr;
    test::ScriptedServer server([&](const std::string &) -> test::Script {
        if (requests++ == 0)
            return {first, test::Action::waitForClientEof(), test::Action::close()};
        repliedAt = window->clock.nsecsElapsed();
        return {measured, test::Action::waitForClientEof(), test::Action::close()};
    });
    RenderingWindow shown(server.port());
    window = &shown;
    shown.window->requestActivate();
    auto *dropdown = shown.window->findChild<QQuickItem *>(QStringLiteral("roleDropdown"));
    const auto count = [&] { return dropdown->property("count").toInt(); };
    spinUntil([&] { return count() > 0; }, 20000);
    spinUntil([&] { return false; }, 500);
    const int firstRows = count();
    if (firstRows == 0) {
        std::fprintf(stderr, "the first list never arrived (%d rows, %d requests)\n", count(), int(requests));
        return 1;
    }

    // The reply to the first frame of the filled dropdown.
    FrameAfter frameAfter(shown);
    shown.frames.clear();
    shown.recording = true;
    qint64 filledAt = 0;
    QMetaObject::Connection filled =
        QObject::connect(&shown.state, &MyHomePageState::rolesChanged, dropdown, [&] {
            if (!filledAt && shown.state.roles().size() != firstRows)
                filledAt = shown.clock.nsecsElapsed();
        });
    shown.state.refreshRoles();
    spinUntil([&] { return filledAt && frameAfter.after(filledAt); }, 20000);
    QObject::disconnect(filled);
    if (!filledAt || !frameAfter.after(filledAt)) {
        std::fprintf(stderr, "the list never arrived\n");
        return 1;
    }
    const double replyMs = double(frameAfter.after(filledAt) - repliedAt) / 1e6;
    const long filledKb = peakKb();
    const int rows = count();
    spinUntil([&] { return false; }, 300);

    // Opened from the keyboard, as the operator does, to the open list's first frame.
    dropdown->forceActiveFocus(Qt::TabFocusReason);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    shown.frames.clear();
    const qint64 opening = shown.clock.nsecsElapsed();
    sendKey(shown.window, Qt::Key_Down, Qt::AltModifier);
    spinUntil([&] { return frameAfter.after(opening) != 0; }, 5000);
    if (!popup->property("opened").toBool() && !popup->property("visible").toBool()) {
        std::fprintf(stderr, "the list did not open\n");
        return 1;
    }
    const double openMs = double(frameAfter.after(opening) - opening) / 1e6;
    spinUntil([&] { return false; }, 400); // the opening animation
    const long openKb = peakKb();
    // To look at: the open list as this renderer drew it.
    if (const QByteArray shot = qgetenv("ROLVANE_BENCH_SHOT"); !shot.isEmpty())
        shown.window->grabWindow().save(QString::fromLocal8Bit(shot));

    // End to end by keys: Page Down from the first row to the last, then Home, End and Home;
    // then on round again for as long as the walk lasts.
    const auto highlighted = [&] { return dropdown->property("highlightedIndex").toInt(); };
    int phase = 0;
    const Walk keys = walk(
        shown,
        [&] {
            if (phase == 0 && highlighted() >= rows - 1)
                phase = 1;
            switch (phase) {
            case 0:
                sendKey(shown.window, Qt::Key_PageDown);
                return false;
            case 1:
                sendKey(shown.window, Qt::Key_Home);
                phase = 2;
                return false;
            case 2:
                sendKey(shown.window, Qt::Key_End);
                phase = 3;
                return false;
            default:
                sendKey(shown.window, Qt::Key_Home);
                phase = 0;
                return true;
            }
        },
        keysMinMs, 60000);

    const long keysKb = peakKb();

    // End to end by the wheel, a notch a frame, from the top of the list to its end.
    sendKey(shown.window, Qt::Key_Home);
    auto *list = popup->property("contentItem").value<QQuickItem *>();
    list->setProperty("contentY", list->property("originY"));
    spinUntil([&] { return false; }, 300);
    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    const Walk wheel = walk(
        shown,
        [&] {
            QWheelEvent notch(at, shown.window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            notch.setTimestamp(ulong(shown.clock.elapsed())); // Flickable's speed comes from these
            QCoreApplication::sendEvent(shown.window, &notch);
            return list->property("atYEnd").toBool();
        },
        wheelMinMs, 60000);
    if (!keys.done || !wheel.done) {
        std::fprintf(stderr, "the list was not walked end to end (keys %d, wheel %d at %.0f of %.0f)\n",
                     int(keys.done), int(wheel.done), list->property("contentY").toReal(),
                     list->property("contentHeight").toReal());
        return 1;
    }
    // Beside the figures, what a frame of each walk cost each kind of thread on the CPU, in µs.
    const auto cpu = [](const Walk &w) {
        return QString::asprintf("frames=%zu,gui=%.0f,render=%.0f,raster=%.0f,other=%.0f", w.frames,
                                 w.perFrameUs(&ThreadCpu::gui), w.perFrameUs(&ThreadCpu::render),
                                 w.perFrameUs(&ThreadCpu::raster), w.perFrameUs(&ThreadCpu::other));
    };
    std::printf(
        "rows=%d reply_ms=%.1f open_ms=%.1f keys_gap_ms=%.1f keys_ms=%.0f wheel_gap_ms=%.1f wheel_ms=%.0f "
        "peak_kb=%ld keys_cpu_us=%s wheel_cpu_us=%s (peak filled %ld, open %ld, after keys %ld)\n",
        rows, replyMs, openMs, keys.gapMs, keys.ms, wheel.gapMs, wheel.ms, peakKb(), qPrintable(cpu(keys)),
        qPrintable(cpu(wheel)), filledKb, openKb, keysKb);
    return 0;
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
    if (argc > 2 && !std::strcmp(argv[1], "--in-flight")) {
        const int exchanges = std::max(1, std::atoi(argv[2]));
        const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
        std::vector<double> idle, busy, ratios;
        for (int i = 0; i < runs; ++i) { // interleaved, so drift on a shared machine hits both alike
            idle.push_back(inFlightGap(0));
            busy.push_back(inFlightGap(exchanges));
            ratios.push_back(busy.back() / idle.back());
            std::printf("in-flight round %d: idle_ms=%.1f busy_ms=%.1f ratio=%.2f\n", i + 1, idle.back(),
                        busy.back(), ratios.back());
        }
        std::sort(ratios.begin(), ratios.end());
        const double b = median(busy);
        std::printf("window frame gap (%s, median of %d): %d exchanges in flight %.1f ms, idle %.1f ms; "
                    "ratio median %.2f (spread %.2f..%.2f); target under 16 ms %s\n",
                    qPrintable(QGuiApplication::platformName()), runs, exchanges, b, median(idle),
                    median(ratios), ratios.front(), ratios.back(), b < 16 ? "met" : "missed");
        return 0;
    }
    if (argc > 2 && !std::strcmp(argv[1], "--list-run"))
        return listRun(!std::strcmp(argv[2], "largest") ? largestShownList()
                                                        : R"({"payload":{"Owner":{},"Admin":{},"Mod":{}}})",
                       argc > 3 ? std::atoi(argv[3]) : 1500, argc > 4 ? std::atoi(argv[4]) : 1500);
    if (argc > 1 && !std::strcmp(argv[1], "--open-list")) {
        const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
        const std::string largest = largestShownList();
        const std::string anchor = R"({"payload":{"Owner":{},"Admin":{},"Mod":{}}})";
        std::vector<double> openL, openA, gapL, gapA;
        for (int i = 0; i < runs; ++i) { // interleaved, so drift on a shared machine hits both alike
            const OpenScroll a = openAndScroll(anchor);
            const OpenScroll l = openAndScroll(largest);
            openA.push_back(a.openMs);
            openL.push_back(l.openMs);
            gapA.push_back(a.scrollGapMs);
            gapL.push_back(l.scrollGapMs);
            std::printf("open-list round %d: open_ms=%.1f anchor_open_ms=%.1f scroll_gap_ms=%.1f "
                        "anchor_gap_ms=%.1f\n",
                        i + 1, l.openMs, a.openMs, l.scrollGapMs, a.scrollGapMs);
        }
        const double ol = median(openL), oa = median(openA), gl = median(gapL), ga = median(gapA);
        std::printf(
            "largest list (%s, median of %d): open to first frame %.1f ms, three roles %.1f ms (%.2fx); "
            "target 100 ms %s. Longest frame while scrolling %.1f ms, three roles idle %.1f ms "
            "(%.2fx); target under 16 ms %s\n",
            qPrintable(QGuiApplication::platformName()), runs, ol, oa, ol / oa, ol <= 100 ? "met" : "missed",
            gl, ga, gl / ga, gl < 16 ? "met" : "missed");
        return 0;
    }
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
