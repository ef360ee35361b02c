// The role assignment screen, driven through its real window against a scripted role server.

#include "screen_fixture.h"

#include <QTest>

using namespace rolvane;
using namespace rolvane::test;

namespace {

std::string assignment(const std::string &id, const std::string &role)
{
    return assignmentRequestText({{id, role}});
}

} // namespace

TEST_F(ScreenTest, FirstDisplay)
{
    open(serve("")); // the role list never arrives
    EXPECT_EQ(ui->window()->title(), "Rolvane");
    EXPECT_EQ(ui->item("appBarTitle")->property("text").toString(), "Rolvane");
    EXPECT_EQ(ui->item("userIdField")->property("text").toString(), "");
    EXPECT_EQ(ui->item("userIdField")->property("label").toString(), "UserID");
    EXPECT_EQ(ui->userIdErrorText(), "");
    EXPECT_EQ(ui->dropdownEntries(), QStringList{"Loading"});
    EXPECT_EQ(ui->dropdownCurrentText(), "Loading");
    EXPECT_EQ(ui->item("applyButton")->property("text").toString(), "Apply");
    EXPECT_TRUE(state->updateCheckStarted());

    ASSERT_TRUE(waitFor([&] { return roleRequests() == 1; }));
    spin(500);
    EXPECT_EQ(roleRequests(), 1u) << "one build, one role-list request";

    ui->hover(ui->item("applyButton"));
    EXPECT_TRUE(waitFor([&] { return ui->visibleToolTip() == "Apply changes"; }));
}

TEST_F(ScreenTest, TypingEditsTheTextModelWithoutRebuilding)
{
    open(serve(""));
    ASSERT_TRUE(waitFor([&] { return roleRequests() == 1; }));
    ui->typeUserId("Jérôme 1@Steam");
    EXPECT_EQ(state->userIdController()->text(), "Jérôme 1@Steam");
    spin(300);
    EXPECT_EQ(roleRequests(), 1u) << "typing must not rebuild the screen";
}

struct RoleListCase {
    const char *name;
    std::string reply;
    QStringList roles;
    QString selected;
    bool keepsAsking; // later builds still ask for the list
};

class RoleListTest : public ScreenTest, public ::testing::WithParamInterface<RoleListCase> {};

TEST_P(RoleListTest, ReplyFillsTheDropdown)
{
    const auto &c = GetParam();
    open(serve(c.reply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == c.roles; }))
        << ui->dropdownEntries().join(",").toStdString();
    EXPECT_EQ(ui->dropdownCurrentText(), c.selected);
    EXPECT_EQ(state->selectedRole(), c.selected);
    const std::size_t before = roleRequests();
    if (c.keepsAsking) {
        // The placeholder is still selected, so every rebuild asks again and each reply selects it anew.
        EXPECT_TRUE(waitFor([&] { return roleRequests() > before + 1; }));
        return;
    }
    // A pick is a state update, so a rebuild follows; with a real role selected it asks nothing.
    ASSERT_TRUE(ui->pickRole(c.roles.last()));
    EXPECT_EQ(state->selectedRole(), c.roles.last());
    EXPECT_EQ(ui->dropdownCurrentText(), c.roles.last());
    spin(400);
    EXPECT_EQ(roleRequests(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, RoleListTest,
    ::testing::Values(
        RoleListCase{"ordered", kRolesReply, {"Owner", "Admin", "Mod", "None"}, "Owner", false},
        RoleListCase{"empty", R"({"payload":{}})", {"None"}, "None", false},
        RoleListCase{
            "server None", R"({"payload":{"None":1,"VIP":1}})", {"None", "VIP", "None"}, "None", false},
        RoleListCase{"odd names",
                     R"({"payload":{"":0,"a \"q\"":0,"Ünï":0}})",
                     {"", "a \"q\"", "Ünï", "None"},
                     "",
                     false},
        RoleListCase{"first is Loading",
                     R"({"payload":{"Loading":1,"Admin":1}})",
                     {"Loading", "Admin", "None"},
                     "Loading",
                     true}),
    [](const auto &info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST_F(ScreenTest, ErrorWithPayloadIsAnError)
{
    open(serve(R"({"error":"roles unavailable","payload":{"Admin":1}})"));
    ASSERT_TRUE(waitFor([&] { return state->errorText() == "roles unavailable"; }));
    EXPECT_EQ(ui->dropdownEntries(), QStringList{"Loading"});
    EXPECT_EQ(ui->userIdErrorText(), "") << "the error text shows only for an invalid ID";
    ui->typeUserId("nobody");
    ui->pressApply();
    EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText() == "roles unavailable"; }));
}

TEST_F(ScreenTest, MalformedRoleListRepliesChangeNothing)
{
    for (const std::string reply : {"not json", "[\"Admin\"]", R"({"error":null})", R"({"payload":[]})"}) {
        SCOPED_TRACE(reply);
        open(serve(reply));
        ASSERT_TRUE(waitFor([&] { return roleRequests() == 1; }));
        EXPECT_TRUE(waitFor([&] { return capturedLog().join("\n").contains("rolvane.screen"); }));
        spin(1200);
        EXPECT_EQ(roleRequests(), 1u) << "no rebuild, so no new request";
        EXPECT_EQ(ui->dropdownEntries(), QStringList{"Loading"});
        EXPECT_EQ(state->errorText(), MyHomePageState::kInitialErrorText);
        TearDown();
    }
}

TEST_F(ScreenTest, ErrorRepliesBackOffInsteadOfStorming)
{
    open(serve(R"({"error":"busy"})"));
    spin(4000);
    // 0 s, then 1 s and 2 s pauses: three or four requests in four seconds, never a storm.
    EXPECT_GE(roleRequests(), 2u);
    EXPECT_LE(roleRequests(), 4u);
    EXPECT_GE(state->pendingRetryDelayMs(), 2000);
    // While a retry is pending, Apply's rebuild sends no role-list request.
    const std::size_t before = roleRequests();
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
    EXPECT_EQ(roleRequests(), before);
}

TEST_F(ScreenTest, UnreachableServerBacksOffToo)
{
    const quint16 port = closedPort();
    openOnPort(port);
    ASSERT_TRUE(waitFor([&] { return capturedLog().join("\n").contains("Connection refused"); }));
    ASSERT_TRUE(waitFor([&] { return state->errorText().contains("cannot connect"); }));
    spin(3500);
    const auto attempts = capturedLog().filter("cannot connect").size();
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 4);
}

TEST_F(ScreenTest, PayloadAfterErrorsResetsTheBackoff)
{
    std::atomic<int> calls{0};
    open([&](const std::string &request) -> Script {
        if (request != kRolesRequest)
            return {};
        const bool fail = calls++ < 2;
        return {Action::writeJson(fail ? R"({"error":"warming up"})" : kRolesReply),
                Action::waitForClientEof(), Action::close()};
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }, 15000));
    EXPECT_EQ(state->pendingRetryDelayMs(), 0);
    EXPECT_EQ(state->errorText(), "warming up") << "a payload does not reset the error text";
}

struct ValidationCase {
    QString typed;
    bool valid;
};

class ValidationTest : public ScreenTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ValidationTest, ApplyChecksTheUserId)
{
    const auto &c = GetParam();
    open(serve(kRolesReply, R"({"payload":{"ok":"ok"}})"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownCurrentText() == "Owner"; }));
    ui->typeUserId(c.typed);
    ASSERT_EQ(state->userIdController()->text(), c.typed);
    ui->pressApply();
    if (c.valid) {
        ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
        EXPECT_EQ(otherRequests()[0], assignment(c.typed.toStdString(), "Owner"));
        EXPECT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        EXPECT_EQ(ui->userIdErrorText(), "");
    } else {
        EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText() == MyHomePageState::kInitialErrorText; }));
        spin(300);
        EXPECT_TRUE(otherRequests().empty());
        EXPECT_TRUE(ui->dialogs().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Screen, ValidationTest,
    ::testing::Values(ValidationCase{"76561198000000000@steam", true},
                      ValidationCase{"Someone@DISCORD", true}, ValidationCase{"x@NorthWood", true},
                      ValidationCase{"@steam", true}, ValidationCase{" x@steam", true},
                      ValidationCase{"Jé \"q\" \\ 😀@steam", true}, ValidationCase{"", false},
                      ValidationCase{"nobody", false}, ValidationCase{"x@steam ", false},
                      ValidationCase{"x@ steam", false}, ValidationCase{"x@steam@steam", false},
                      ValidationCase{"x@", false}, ValidationCase{"@", false},
                      ValidationCase{"x@twitch", false}));

TEST_F(ScreenTest, InvalidThenValidClearsTheMark)
{
    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("x@nowhere");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return !ui->userIdErrorText().isEmpty(); }));
    ui->typeUserId("x@steam");
    spin(200);
    EXPECT_FALSE(ui->userIdErrorText().isEmpty()) << "editing keeps the mark until the next press";
    ui->pressApply();
    EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText().isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
}

TEST_F(ScreenTest, PlaceholderAndNoneAreSentAsRoles)
{
    // The list never arrives: the placeholder is what the dropdown shows, and what is sent.
    open(serve(""));
    ASSERT_TRUE(waitFor([&] { return roleRequests() == 1; }));
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
    EXPECT_EQ(otherRequests()[0], assignment("x@steam", "Loading"));
    EXPECT_TRUE(waitFor([&] { return roleRequests() == 2; })) << "the rebuild asks for the list again";
    TearDown();

    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ASSERT_TRUE(ui->pickRole("None"));
    ui->typeUserId("x@discord");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
    EXPECT_EQ(otherRequests()[0], assignment("x@discord", "None"));
}

TEST_F(ScreenTest, EachReplyOpensItsOwnDialog)
{
    open(serve(kRolesReply, R"({"payload":{"x@steam":"Admin"}})"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ASSERT_TRUE(ui->pickRole("Admin"));
    ui->typeUserId("x@steam");
    ui->pressApply();
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 2; }));
    EXPECT_EQ(otherRequests(), (std::vector<std::string>(2, assignment("x@steam", "Admin"))));
    for (const auto &d : ui->dialogs()) {
        EXPECT_EQ(d.title, "Success");
        EXPECT_EQ(d.message, "Roles updated");
    }
    ASSERT_TRUE(ui->pressDialogButton("Close"));
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    // A click outside closes the remaining one.
    ui->clickAt(QPointF(5, ui->window()->height() - 5));
    EXPECT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
}

TEST_F(ScreenTest, FailedAssignmentsOpenTheErrorDialog)
{
    const struct {
        const char *reply;
        const char *title;
        const char *message;
    } cases[] = {
        {R"({"error":"unknown role \"Boss\""})", "Error", "unknown role \"Boss\""},
        {R"({"error":{"code":7}})", "Error", R"({"code":7})"},
        {R"(["error"])", "Success", "Roles updated"}, // not an error object: the server may answer anything
        {"plain text", "Success", "Roles updated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        open(serve(kRolesReply, c.reply));
        ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
        ui->typeUserId("x@steam");
        ui->pressApply();
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        EXPECT_EQ(ui->dialogs()[0].title, c.title);
        EXPECT_EQ(ui->dialogs()[0].message, c.message);
        ASSERT_TRUE(ui->pressDialogButton("Close"));
        EXPECT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
        TearDown();
    }
}

TEST_F(ScreenTest, UnreachableServerOpensTheErrorDialog)
{
    openOnPort(closedPort());
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].title, "Error");
    EXPECT_TRUE(ui->dialogs()[0].message.contains("cannot connect"))
        << ui->dialogs()[0].message.toStdString();
}
