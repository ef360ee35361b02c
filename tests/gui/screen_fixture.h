#pragma once
// A real window on a real state against a scripted role server on 127.0.0.1.

#include "app/application.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "window_driver.h"

#include <cctype>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace rolvane::test {

inline const std::string kRolesRequest = R"({"NetCode":1})";
inline const std::string kRolesReply =
    R"({"payload":{"Owner":{"rank":3},"Admin":{"rank":2},"Mod":{"rank":1}}})";

// Answers role-list requests with `rolesReply` (an empty text: stays silent) and every other
// request with `applyReply`.
ScriptedServer::Handler serve(std::string rolesReply, std::string applyReply = R"({"payload":{}})");

// A test name made of a case's name: what is not a letter or a digit becomes '_'.
struct CaseName {
    template <typename Info> std::string operator()(const Info &info) const
    {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    }
};

class ScreenTest : public ::testing::Test {
protected:
    void TearDown() override;
    // Starts the server with the handler and opens the window against it.
    void open(ScriptedServer::Handler handler);
    // Opens the window against a port of the test's choosing (e.g. one where nothing listens).
    void openOnPort(quint16 port);
    // The settings openOnPort uses, for tests that change more of them (no update check).
    static ScreenSettings settingsFor(quint16 port);
    void openWith(const ScreenSettings &settings);

    std::size_t roleRequests() const;
    std::vector<std::string> otherRequests() const;

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<MyHomePageState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<WindowDriver> ui;
};

} // namespace rolvane::test
