// The real window against the real server process: the role list, assignments, and the
// server's refusals as the operator sees them.

#include "screen_fixture.h"
#include "server_process.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace rolvane::test {
namespace {

// Each test gets its own temporary directory for the role list, the database and the server log.
// The tests drive the window through `ui` and check the outcome by reading the database with a
// separate tool run, so a success dialog alone is not taken as proof. Starting the server is left
// to each test, because the flags differ.
class WindowAgainstServer : public ScreenTest {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/rolvane-window-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        writeRoles("Warden\nAdmin\nBuilder\n");
    }
    void TearDown() override
    {
        ScreenTest::TearDown();
        // Null when a test failed before starting the server.
        if (process)
            EXPECT_EQ(process->terminate(), 0);
        process.reset();
        // Also true if the exit status check above failed. The log has to be printed before the
        // directory holding it is removed.
        if (HasFailure()) {
            std::ifstream log(dir + "/server.log");
            std::cerr << "server log:\n" << log.rdbuf();
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // server started next reads it. An earlier list is replaced.
    void writeRoles(const std::string &text) { std::ofstream(dir + "/roles.txt") << text; }
    void startServer(std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick a free port; tests read the real one from `process->port()`.
        std::vector<std::string> args{"--listen",        "127.0.0.1:0", "--db",
                                      dir + "/roles.db", "--roles",     dir + "/roles.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ServerProcess>(args, dir + "/server.log");
    }
    // user ID -> role, from the assignments subcommand.
    std::map<std::string, std::string> stored() const
    {
        const auto run = runServerTool({"assignments", "--db", dir + "/roles.db"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> rows;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const auto row = nlohmann::json::parse(line);
            // A repeated user ID would keep only its last row here, so comparing the map cannot
            // reveal duplicates.
            rows[row["user_id"]] = row["role"];
        }
        return rows;
    }
    // Closes the dialog before returning, so that the next call can again wait for exactly one. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    void applyAndExpectDialog(const QString &userId, const QString &role, const QString &title,
                              const QString &message)
    {
        ASSERT_TRUE(ui->pickRole(role));
        ui->typeUserId(userId);
        ui->pressApply();
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        EXPECT_EQ(ui->dialogs()[0].title, title);
        EXPECT_EQ(ui->dialogs()[0].message, message);
        ASSERT_TRUE(ui->pressDialogButton("Close"));
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    }

    std::string dir;
    std::unique_ptr<ServerProcess> process;
};

TEST_F(WindowAgainstServer, AssignsAndRemovesRolesFromTheServersList)
{
    startServer();
    openOnPort(process->port());
    // Three roles from the file plus the window's "None".
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    EXPECT_EQ(ui->dropdownEntries(), (QStringList{"Warden", "Admin", "Builder", "None"}));

    applyAndExpectDialog("76561198@steam", "Admin", "Success", "Roles updated");
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"76561198@steam", "Admin"}}));
    applyAndExpectDialog("76561198@steam", "None", "Success", "Roles updated");
    EXPECT_TRUE(stored().empty());
}

TEST_F(WindowAgainstServer, UnknownRoleOpensTheErrorDialog)
{
    startServer();
    openOnPort(process->port());
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    // The server drops "Admin" while the window still offers it.
    EXPECT_EQ(process->terminate(), 0);
    writeRoles("Warden\nBuilder\n");
    // Reuses the port the window was opened on, read from the old process object before it is
    // replaced.
    std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(process->port()),
                                  "--db",     dir + "/roles.db",
                                  "--roles",  dir + "/roles.txt"};
    // The new server is constructed before the old object is destroyed, so the old one must
    // already have been terminated to free the port.
    process = std::make_unique<ServerProcess>(args, dir + "/server.log");
    applyAndExpectDialog("1@discord", "Admin", "Error", "unknown role \"Admin\"");
    EXPECT_TRUE(stored().empty());
}

TEST_F(WindowAgainstServer, DisallowedAddressShowsTheRefusal)
{
    // A /32 admits that single address, and the window's loopback connection comes from 127.0.0.1.
    startServer({"--allow", "127.0.0.2/32"});
    openOnPort(process->port());
    // The role list's refusal becomes the field's error text (shown once an ID is marked) and the
    // line under the dropdown; with no list, Apply sends nothing and says so.
    EXPECT_TRUE(waitFor([&] { return state->errorText() == "address not allowed"; }))
        << state->errorText().toStdString();
    EXPECT_TRUE(waitFor([&] {
        const QStringList lines = state->statusLines();
        return !lines.isEmpty() && lines.first().startsWith("address not allowed");
    })) << state->statusLines().join('|').toStdString();
    ui->typeUserId("5@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].title, "Error");
    EXPECT_EQ(ui->dialogs()[0].message, MyHomePageState::kNoListText);
    EXPECT_TRUE(stored().empty());
}

} // namespace
} // namespace rolvane::test
