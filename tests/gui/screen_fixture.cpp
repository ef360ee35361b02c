/*
 * Puts a real window on a real state against a scripted server. The open call starts the server
 * and hands its port through settingsFor to openWith, which builds the state, loads the window and
 * waits until it is active before a driver is made for it. The request lists are read from the
 * server, so roleRequests and otherRequests need one that is still alive.
 */
#include "screen_fixture.h"

#include <QTest>

namespace rolvane::test {
namespace {

Script replyWith(const std::string &json)
{
    return {Action::writeJson(json), Action::waitForClientEof(), Action::close()};
}

} // namespace

ScriptedServer::Handler serve(std::string rolesReply, std::string applyReply)
{
    return [rolesReply, applyReply](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return rolesReply.empty() ? Script{} : replyWith(rolesReply);
        return replyWith(applyReply);
    };
}

void ScreenTest::open(ScriptedServer::Handler handler)
{
    server = std::make_unique<ScriptedServer>(std::move(handler));
    openOnPort(server->port());
}

void ScreenTest::openOnPort(quint16 port)
{
    openWith(settingsFor(port));
}

ScreenSettings ScreenTest::settingsFor(quint16 port)
{
    ScreenSettings settings;
    settings.title = appTitle();
    settings.serverHost = QStringLiteral("127.0.0.1");
    settings.serverPort = port;
    return settings;
}

void ScreenTest::openWith(const ScreenSettings &settings)
{
    clearCapturedLog();
    state = std::make_unique<MyHomePageState>(settings);
    engine = loadMainWindow(state.get());
    ASSERT_TRUE(engine) << "the window did not load";
    auto *window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ui = std::make_unique<WindowDriver>(window);
}

void ScreenTest::TearDown()
{
    // Teardown runs against the order of creation: the engine was loaded with a raw pointer to the
    // state, so it must go first. Resetting an empty pointer does nothing, so a test may call this
    // itself between two windows.
    ui.reset();
    engine.reset();
    state.reset();
    server.reset();
}

std::size_t ScreenTest::roleRequests() const
{
    std::size_t n = 0;
    for (const auto &r : server->requests())
        n += r.text == kRolesRequest;
    return n;
}

std::vector<std::string> ScreenTest::otherRequests() const
{
    std::vector<std::string> out;
    for (const auto &r : server->requests())
        if (r.text != kRolesRequest)
            out.push_back(r.text);
    return out;
}

} // namespace rolvane::test
