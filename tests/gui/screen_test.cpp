// The role assignment screen, driven through its real window against a scripted role server.

#include "screen_fixture.h"

#include <QFont>
#include <QTest>
#include <atomic>
#include <chrono>
#include <mutex>

using namespace rolvane;
using namespace rolvane::test;

namespace {

// Builds the expected request with assignmentRequestText, so tests compare the whole text sent and
// not just parts of it.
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

    // Waiting for one request and then spinning for 500 ms catches a second one that comes late;
    // checking at once would miss it.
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
    // The accented letters and the space show that the typed text reaches the controller
    // unchanged.
    EXPECT_EQ(state->userIdController()->text(), "Jérôme 1@Steam");
    spin(300);
    EXPECT_EQ(roleRequests(), 1u) << "typing must not rebuild the screen";
}

// The expected dropdown is the names in the payload, in the reply's order, followed by an added
// "None". The numbers beside the names do not show in it.
struct RoleListCase {
    const char *name;
    std::string reply;
    QStringList roles;
    QString selected; // "": nothing is chosen
};

class RoleListTest : public ScreenTest, public ::testing::WithParamInterface<RoleListCase> {};

TEST_P(RoleListTest, ReplyFillsTheDropdown)
{
    const auto &c = GetParam();
    open(serve(c.reply));
    // Compares the entire list and not its size, since the "Loading" placeholder is itself one
    // entry, as is the lone "None" of an empty payload.
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == c.roles; }))
        << ui->dropdownEntries().join(",").toStdString();
    EXPECT_EQ(ui->dropdownCurrentText(), c.selected);
    EXPECT_EQ(state->selectedRole(), c.selected);
    // Taken before the pick, so the last check can tell whether the rebuild it causes sent another
    // role-list request.
    const std::size_t before = roleRequests();
    EXPECT_EQ(before, 1u);
    // A pick is a state update, so a rebuild follows; once a list has come it asks for none, even
    // when its first role is called like the placeholder.
    ASSERT_TRUE(ui->pickRole(c.roles.last()));
    EXPECT_EQ(state->selectedRole(), c.roles.last());
    EXPECT_EQ(ui->dropdownCurrentText(), c.roles.last());
    spin(400);
    EXPECT_EQ(roleRequests(), before);
}

// The first entry is preselected in each case. "server None" shows that the added "None" is not
// merged with one from the server: None and VIP become None, VIP, None. In "odd names" the
// expected selection is "" because the first role's name is empty, not because nothing is chosen.
INSTANTIATE_TEST_SUITE_P(
    Screen, RoleListTest,
    ::testing::Values(
        RoleListCase{"ordered", kRolesReply, {"Owner", "Admin", "Mod", "None"}, "Owner"},
        RoleListCase{"empty", R"({"payload":{}})", {"None"}, "None"},
        RoleListCase{"server None", R"({"payload":{"None":1,"VIP":1}})", {"None", "VIP", "None"}, "None"},
        RoleListCase{
            "odd names", R"({"payload":{"":0,"a \"q\"":0,"Ünï":0}})", {"", "a \"q\"", "Ünï", "None"}, ""},
        RoleListCase{"first is Loading",
                     R"({"payload":{"Loading":1,"Admin":1}})",
                     {"Loading", "Admin", "None"},
                     "Loading"}),
    CaseName());

// A reply with both keys counts as an error: its text is kept and its Admin role is not listed, so
// the placeholder stays.
TEST_F(ScreenTest, ErrorWithPayloadIsAnError)
{
    open(serve(R"({"error":"roles unavailable","payload":{"Admin":1}})"));
    ASSERT_TRUE(waitFor([&] { return state->errorText() == "roles unavailable"; }));
    EXPECT_EQ(ui->dropdownEntries(), QStringList{"Loading"});
    EXPECT_EQ(ui->userIdErrorText(), "") << "the error text shows only for an invalid ID";
    // "nobody" has no @ part and fails validation, which makes the field show the state's current
    // error text, here the one from the server.
    ui->typeUserId("nobody");
    ui->pressApply();
    EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText() == "roles unavailable"; }));
}

TEST_F(ScreenTest, MalformedRoleListRepliesChangeNothing)
{
    // Covers text that is not JSON, an array at the top level, a null error without a payload, and
    // a payload that is an array. Each is logged but counts neither as a list nor as an error.
    for (const std::string reply : {"not json", "[\"Admin\"]", R"({"error":null})", R"({"payload":[]})"}) {
        SCOPED_TRACE(reply);
        open(serve(reply));
        ASSERT_TRUE(waitFor([&] { return roleRequests() == 1; }));
        EXPECT_TRUE(waitFor([&] { return capturedLog().join("\n").contains("rolvane.screen"); }));
        // Longer than the first retry pause of 1000 ms, so a retry scheduled by mistake would show
        // up in the count.
        spin(1200);
        EXPECT_EQ(roleRequests(), 1u) << "no rebuild, so no new request";
        EXPECT_EQ(ui->dropdownEntries(), QStringList{"Loading"});
        EXPECT_EQ(state->errorText(), MyHomePageState::kInitialErrorText);
        // Called by hand so that the next reply gets its own server, state and window; the
        // fixture's own call afterwards finds empty pointers.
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
    // Two errors give a pending delay of 2000 ms and three give 4000 ms, so the check holds
    // whichever retry is waiting.
    EXPECT_GE(state->pendingRetryDelayMs(), 2000);
    // While a retry is pending, Apply's rebuild sends no role-list request.
    const std::size_t before = roleRequests();
    // The ID is valid, so the missing role list is what keeps the assignment from being sent; the
    // operator gets a dialog instead.
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    spin(300);
    EXPECT_EQ(roleRequests(), before);
    EXPECT_TRUE(otherRequests().empty()) << "no role list, so no assignment";
}

TEST_F(ScreenTest, UnreachableServerBacksOffToo)
{
    // No scripted server exists in this test, so roleRequests must not be called. Attempts are
    // counted from the captured log instead.
    const quint16 port = closedPort();
    openOnPort(port);
    ASSERT_TRUE(waitFor([&] { return capturedLog().join("\n").contains("Connection refused"); }));
    ASSERT_TRUE(waitFor([&] { return state->statusLines().join("\n").contains("cannot connect"); }));
    EXPECT_EQ(state->errorText(), MyHomePageState::kInitialErrorText)
        << "a failed connection is no ID's error";
    // With pauses of 1 s and 2 s, attempts fall at about 0, 1 and 3 s, so three are expected; the
    // bounds leave one either way for slow or early timers.
    spin(3500);
    const auto attempts = capturedLog().filter("cannot connect").size();
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 4);
}

// The argument is the number of errors in a row. Five give 16000 ms; a sixth would double that to
// 32000 and is held at 30000.
TEST(RetryDelay, DoublesFromOneSecondUpToThirty)
{
    const int expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int errors = 1; errors <= 8; ++errors)
        EXPECT_EQ(MyHomePageState::retryDelayMs(errors), expected[errors - 1]) << errors << " errors";
}

TEST_F(ScreenTest, ErrorRepliesWaitOneTwoFourSeconds)
{
    // The handler writes the times and the test body reads them, so both sides take the lock.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asked;
    open([&](const std::string &request) -> Script {
        if (request == kRolesRequest) {
            std::lock_guard lock(mutex);
            asked.push_back(std::chrono::steady_clock::now());
        }
        return {Action::writeJson(R"({"error":"busy"})"), Action::waitForClientEof(), Action::close()};
    });
    for (int delay : {1000, 2000, 4000}) {
        SCOPED_TRACE(delay);
        // The delay is awaited before the requests are counted. With a retry pending, the next
        // request to arrive is the one that delay was set for.
        ASSERT_TRUE(waitFor([&] { return state->pendingRetryDelayMs() == delay; }, delay + 10000));
        const std::size_t requests = roleRequests();
        ASSERT_TRUE(waitFor([&] { return roleRequests() == requests + 1; }, delay + 10000));
        std::lock_guard lock(mutex);
        // The count taken before the retry is also the index of the retry's own time. In the first
        // round it is 1, so the gap is asked[1] minus asked[0], and it must be at least 1000 * 95
        // / 100 - 20 = 930 ms.
        const auto gap = asked[requests] - asked[requests - 1];
        // A coarse timer may fire up to 5% early.
        EXPECT_GE(gap, std::chrono::milliseconds(delay * 95 / 100 - 20)) << "asked again too soon";
        // The gap runs from request to request, so it includes the time the error reply took; 1500
        // ms of slack covers that and a slow machine.
        EXPECT_LT(gap, std::chrono::milliseconds(delay + 1500)) << "asked again too late";
    }
}

TEST_F(ScreenTest, AnErrorAfterAListWaitsOneSecondAgain)
{
    // The second request is answered with a list and the third, still in flight then, with an
    // error: the errors before the list no longer count.
    std::atomic<int> calls{0};
    open([&](const std::string &request) -> Script {
        if (request != kRolesRequest)
            return {};
        // The counter is read before it is raised: the first request sees 0, the second 1, and
        // later ones take the default branch.
        switch (calls++) {
        case 0:
            return {Action::writeJson(R"({"error":"warming up"})"), Action::waitForClientEof(),
                    Action::close()};
        case 1:
            // The 300 ms pause keeps the placeholder up long enough for the test to press Apply
            // and send the third request.
            return {Action::pause(300), Action::writeJson(kRolesReply), Action::waitForClientEof(),
                    Action::close()};
        default:
            // The longer pause makes this error arrive after the list, although both requests were
            // in flight together.
            return {Action::pause(1200), Action::writeJson(R"({"error":"late"})"), Action::waitForClientEof(),
                    Action::close()};
        }
    });
    // The second request is the retry that follows the first error by about one second.
    ASSERT_TRUE(waitFor([&] { return roleRequests() == 2; }, 15000));
    // While the placeholder stands, Apply's rebuild asks once more.
    ui->typeUserId("x");
    // "x" is not a valid ID, so the press sends no assignment and just causes the rebuild.
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return roleRequests() == 3; }));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    EXPECT_EQ(state->pendingRetryDelayMs(), 0);
    ASSERT_TRUE(waitFor([&] { return state->errorText() == "late"; }));
    // Had the error before the list still counted, this would be the second in a row and the delay
    // 2000 ms.
    EXPECT_EQ(state->pendingRetryDelayMs(), 1000);
    // Outlasts the pending 1000 ms, so the retry has fired by the time the requests are counted.
    spin(1500);
    EXPECT_EQ(roleRequests(), 3u) << "with a list shown, the retry asks for none";
}

// The late reply is the second list, which replaces the one the operator picked from; roles is the
// whole dropdown after it, with the added "None".
struct LateListCase {
    const char *name;
    std::string lateReply;
    QStringList roles;
    QString selected; // "": nothing is chosen
};

// GoogleTest finds this overload by argument lookup, so it has to stay in the struct's own
// namespace. Failure output then shows the case's name.
void PrintTo(const LateListCase &c, std::ostream *os)
{
    *os << c.name;
}

class LateListTest : public ScreenTest, public ::testing::WithParamInterface<LateListCase> {};

TEST_P(LateListTest, KeepsTheOperatorsPickWhileItIsOfferedAndChoosesNoOther)
{
    const auto &c = GetParam();
    std::atomic<int> calls{0};
    open([&](const std::string &request) -> Script {
        if (request != kRolesRequest)
            return {Action::writeJson(R"({"payload":{}})"), Action::waitForClientEof(), Action::close()};
        // Two requests are in flight; the second is answered long after the first.
        const bool first = calls++ == 0;
        // The first list comes after 500 ms and the second after 2500 ms, which leaves about two
        // seconds to pick Admin in between.
        return {Action::pause(first ? 500 : 2500), Action::writeJson(first ? kRolesReply : c.lateReply),
                Action::waitForClientEof(), Action::close()};
    });
    ui->typeUserId("x");
    // The invalid ID makes this press a plain rebuild. It must come while the placeholder stands,
    // or no second role-list request would go out.
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return roleRequests() == 2; }));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ASSERT_TRUE(ui->pickRole("Admin"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == c.roles; }));
    // A valid ID now, so that in the "pick gone" case the missing role is all that can hold the
    // assignment back.
    ui->typeUserId("x@steam");
    if (c.selected.isEmpty()) {
        // When the picked role is gone, the choice is cleared and does not fall back to the first
        // entry or to "None". The dropdown shows a prompt, and Apply opens a dialog without
        // sending.
        EXPECT_FALSE(state->roleChosen());
        EXPECT_EQ(ui->dropdownCurrentText(), "Pick a role");
        ui->pressApply();
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        spin(300);
        EXPECT_TRUE(otherRequests().empty()) << "no other role is sent in place of the one that left";
        return;
    }
    EXPECT_TRUE(state->roleChosen());
    EXPECT_EQ(state->selectedRole(), c.selected);
    EXPECT_EQ(ui->dropdownCurrentText(), c.selected);
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
    EXPECT_EQ(otherRequests()[0], assignment("x@steam", c.selected.toStdString()));
}

// In "pick offered" Admin moves from index 1 to index 2 and Builder takes its old place, so a
// selection kept by position would send Builder. In "pick gone" Admin is missing from the second
// list.
INSTANTIATE_TEST_SUITE_P(Screen, LateListTest,
                         ::testing::Values(LateListCase{"pick offered",
                                                        R"({"payload":{"Owner":1,"Builder":1,"Admin":1}})",
                                                        {"Owner", "Builder", "Admin", "None"},
                                                        "Admin"},
                                           LateListCase{"pick gone",
                                                        R"({"payload":{"Owner":1,"Mod":1}})",
                                                        {"Owner", "Mod", "None"},
                                                        ""}),
                         CaseName());

TEST_F(ScreenTest, PayloadAfterErrorsResetsTheBackoff)
{
    std::atomic<int> calls{0};
    open([&](const std::string &request) -> Script {
        if (request != kRolesRequest)
            return {};
        // Calls 0 and 1 fail and call 2 brings the list, so it arrives after pauses of 1 s and 2
        // s; the wait of 15 s leaves ample room.
        const bool fail = calls++ < 2;
        return {Action::writeJson(fail ? R"({"error":"warming up"})" : kRolesReply),
                Action::waitForClientEof(), Action::close()};
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }, 15000));
    // Zero means that no retry is pending once a list has come.
    EXPECT_EQ(state->pendingRetryDelayMs(), 0);
    EXPECT_EQ(state->errorText(), "warming up") << "a payload does not reset the error text";
}

// There is no name member, so CaseName cannot be used for this suite and GoogleTest numbers the
// cases.
struct ValidationCase {
    QString typed;
    bool valid;
};

class ValidationTest : public ScreenTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ValidationTest, ApplyChecksTheUserId)
{
    const auto &c = GetParam();
    open(serve(kRolesReply, R"({"payload":{"ok":"ok"}})"));
    // "Owner" shows that the list has arrived and its first role is preselected. Without that
    // wait, a press could find no role to send.
    ASSERT_TRUE(waitFor([&] { return ui->dropdownCurrentText() == "Owner"; }));
    ui->typeUserId(c.typed);
    // Stops the test if the field altered the text, since the outcome would then belong to another
    // ID.
    ASSERT_EQ(state->userIdController()->text(), c.typed);
    ui->pressApply();
    if (c.valid) {
        ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
        EXPECT_EQ(otherRequests()[0], assignment(c.typed.toStdString(), "Owner"));
        EXPECT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        EXPECT_EQ(ui->userIdErrorText(), "");
    } else {
        // No server error has come in this test, so the field shows the initial text.
        EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText() == MyHomePageState::kInitialErrorText; }));
        // Time for a request or dialog that should not come; checking at once would pass even if
        // one were on its way.
        spin(300);
        EXPECT_TRUE(otherRequests().empty());
        EXPECT_TRUE(ui->dialogs().isEmpty());
    }
}

// An accepted ID ends in @steam, @discord or @northwood in any mix of case. The part before may be
// empty or hold spaces, quotes and emoji, but not another @: "x@steam@steam" fails. Text after the
// suffix fails too, as in "x@steam x".
INSTANTIATE_TEST_SUITE_P(
    Screen, ValidationTest,
    ::testing::Values(ValidationCase{"76561198000000000@steam", true},
                      ValidationCase{"Someone@DISCORD", true}, ValidationCase{"x@NorthWood", true},
                      ValidationCase{"@steam", true}, ValidationCase{"a b@steam", true},
                      ValidationCase{"Jé \"q\" \\ 😀@steam", true}, ValidationCase{"", false},
                      ValidationCase{"nobody", false}, ValidationCase{"x@steam x", false},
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
    // Supporting text's size once it shows (hidden, the line borrows another size).
    EXPECT_EQ(ui->item("errorText")->property("font").value<QFont>().pixelSize(), 12);
    ui->typeUserId("x@steam");
    // Gives the screen time to react to the edit, so the check shows that the mark really stays
    // and is not just slow to go.
    spin(200);
    EXPECT_FALSE(ui->userIdErrorText().isEmpty()) << "editing keeps the mark until the next press";
    ui->pressApply();
    EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText().isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
}

TEST_F(ScreenTest, NoneIsSentAsARole)
{
    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ASSERT_TRUE(ui->pickRole("None"));
    ui->typeUserId("x@discord");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
    // "None" goes out as an ordinary role name, although this server's list does not contain it.
    EXPECT_EQ(otherRequests()[0], assignment("x@discord", "None"));
}

TEST_F(ScreenTest, EachReplyOpensItsOwnDialog)
{
    open(serve(kRolesReply, R"({"payload":{"x@steam":"Admin"}})"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ASSERT_TRUE(ui->pickRole("Admin"));
    ui->typeUserId("x@steam");
    // The first round closes the dialog with its button and the second with a click outside.
    // Exactly one dialog must be open each time, so the earlier one has to be gone before the next
    // press.
    for (std::size_t n = 1; n <= 2; ++n) {
        ui->pressApply();
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        EXPECT_EQ(ui->dialogs()[0].title, "Success");
        EXPECT_EQ(ui->dialogs()[0].message, "Roles updated");
        // After round n the server must hold n equal requests: repeating the same assignment sends
        // it again.
        EXPECT_EQ(otherRequests(), (std::vector<std::string>(n, assignment("x@steam", "Admin"))));
        spin(500); // past a double-click's time
        if (n == 1) {
            ASSERT_TRUE(ui->pressDialogButton("Close"));
        } else {
            // A click outside closes it too.
            ui->clickAt(QPointF(5, ui->window()->height() - 5));
        }
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    }
}

TEST_F(ScreenTest, FailedAssignmentsOpenTheErrorDialog)
{
    // A string error is shown with its JSON escapes decoded, while an error of another type is
    // shown as JSON text, such as {"code":7}. A reply that is no object with an error counts as
    // success, even when it is not JSON.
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
        // Gives each reply a fresh window and server, so the dialog checked belongs to this case.
        TearDown();
    }
}

TEST_F(ScreenTest, UnreachableServerOpensTheErrorDialog)
{
    // The list came; then the server went away.
    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    // The state keeps its list and the old port, so the ID and role are still good and the press
    // gets as far as connecting. From here on the request counters must not be used, because they
    // read through this pointer.
    server.reset();
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].title, "Error");
    EXPECT_TRUE(ui->dialogs()[0].message.contains("cannot connect"))
        << ui->dialogs()[0].message.toStdString();
}
