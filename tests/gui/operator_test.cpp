// What the operator is told through the real window: the role list's state, an assignment on its
// way, a reply that never comes, what was really sent, and the window as a desktop window.

#include "screen_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlProperty>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <mutex>

using namespace rolvane;
using namespace rolvane::test;
using namespace std::chrono_literals;

namespace {

// The request text comes from the shared helper, so a test can compare what the server received
// with a whole request instead of searching in it.
std::string assignment(const std::string &id, const std::string &role)
{
    return assignmentRequestText({{id, role}});
}

// The server holds the connection open after the reply until the client hangs up, so the client
// has to see from the reply itself that it is complete.
Script replyWith(const std::string &json)
{
    return {Action::writeJson(json), Action::waitForClientEof(), Action::close()};
}

// The helpers below look the items up on each call and keep no pointers, since the window may
// replace an item between two looks.
class OperatorTest : public ScreenTest {
protected:
    // Starts the server and opens the window with a short reply deadline.
    void openWithDeadline(ScriptedServer::Handler handler, std::chrono::milliseconds deadline)
    {
        // The server must be running before the settings are built, because they carry its port.
        // It is held by the fixture, so it outlives this call.
        server = std::make_unique<ScriptedServer>(std::move(handler));
        ScreenSettings settings = settingsFor(server->port());
        // A deadline of a few hundred milliseconds lets a test of a silent server end quickly;
        // messages that name the deadline show this value.
        settings.replyDeadline = deadline;
        openWith(settings);
    }

    // The status lines under the dropdown, as drawn.
    QStringList statusShown() const
    {
        // With no status line in the window the list stays empty, which is how tests check that a
        // line has gone.
        QStringList out;
        for (QQuickItem *i : ui->items([](QQuickItem *i) { return i->objectName() == "roleStatus"; }))
            out.append(i->property("text").toString());
        return out;
    }
    // The whole list is compared, so an extra line fails as much as a missing or changed one. An
    // empty argument means that no line may be shown.
    bool statusIs(const QStringList &lines) const { return statusShown() == lines; }
    // Finding the element is not enough: its "item" property must hold an object as well, as a
    // Loader's does only once it has loaded something.
    bool busyShown() const
    {
        QQuickItem *busy = ui->item("busyIndicator");
        return busy && busy->property("item").value<QQuickItem *>() != nullptr;
    }
    // The key goes to the window, so a test need not give any item the focus first.
    void pressF5() const { QTest::keyClick(ui->window(), Qt::Key_F5); }
};

} // namespace

// ---- the role list's state ----------------------------------------------------------------------

TEST_F(OperatorTest, NoServerAtStartShowsWhyThenTheListClearsIt)
{
    // The port number is kept because the server started at the end must listen on the same one
    // for the window's next try to find it.
    const quint16 port = closedPort();
    openOnPort(port);
    // The text after the last colon is left open: the checks fix only the start of the line and
    // its ending with the wait.
    const QString reason = QStringLiteral("cannot connect to the role server at 127.0.0.1:%1: ").arg(port);
    ASSERT_TRUE(waitFor([&] {
        const auto s = statusShown();
        return s.size() == 1 && s[0].startsWith(reason) && s[0].endsWith(" — trying again in 1 s");
    })) << statusShown().join("|").toStdString();
    EXPECT_EQ(ui->userIdErrorText(), "") << "the field's error text keeps its rule";
    // The next failure waits twice as long, and the line counts down.
    ASSERT_TRUE(waitFor([&] {
        // The first wait starts at 1 s, so an ending of 2 s can only come from a later failure.
        const auto s = statusShown();
        return s.size() == 1 && s[0].endsWith(" — trying again in 2 s");
    }));
    // Counting down changes the line's text in place: a screen reader keeps the same object.
    const QPointer<QQuickItem> line = ui->item("roleStatus");
    // The first wait is over by now, so this 1 s is reached by counting down from a longer one.
    ASSERT_TRUE(waitFor([&] {
        const auto s = statusShown();
        return s.size() == 1 && s[0].endsWith(" — trying again in 1 s");
    })) << "the wait counts down";
    // A QPointer turns null when its item is destroyed, so a line that was deleted and made anew
    // cannot pass as the old one, even at the same address.
    EXPECT_EQ(line.data(), ui->item("roleStatus")) << "the countdown made a new line";

    // A server appears where none was: the next try finds it, and the line goes.
    server = std::make_unique<ScriptedServer>(serve(kRolesReply), port);
    // The waits grow with each failure, so the next try can be several seconds away; the limit is
    // set at 15 s to allow for it.
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }, 15000));
    EXPECT_TRUE(statusIs({}));
}

// The cases share one flow: the first list request fails in the given way, and the window must
// show the reason together with the first wait of 1 s.
TEST_F(OperatorTest, EachRoleListFailureSaysWhyAndWhen)
{
    // An empty script sends nothing, so the 300 ms deadline ends that case and appears in its
    // reason. In the last case the filler alone is as long as the cap, and the JSON around it adds
    // 14 bytes, which puts the reply over.
    const struct {
        const char *name;
        Script script;
        // Only the reason is listed; the ending about the next try is the same in each case and is
        // added at the comparison.
        QString reason;
    } cases[] = {
        {"error reply", replyWith(R"({"error":"roles unavailable"})"), "roles unavailable"},
        {"silent", {}, "the role server did not answer within 300 ms"},
        {"closed without answering",
         {Action::close()},
         "the role server closed the connection without answering"},
        {"over the reply cap",
         replyWith(R"({"payload":")" + std::string(Backend::kMaxReplySize, 'p') + R"("})"),
         "the reply's content exceeds the size limit of 1048576 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        openWithDeadline(
            [&](const std::string &request) -> Script {
                // Only the list request gets the failing script. Anything else would be answered
                // normally, so the failure shown comes from the list.
                return request == kRolesRequest ? c.script : replyWith(R"({"payload":{}})");
            },
            300ms);
        EXPECT_TRUE(waitFor([&] { return statusIs({c.reason + " — trying again in 1 s"}); }))
            << statusShown().join("|").toStdString();
        // No list has ever arrived here, so the dropdown still holds its single placeholder entry.
        EXPECT_EQ(ui->dropdownEntries(), QStringList{"Loading"});
        // Called by hand so that the next case opens a fresh window and server. The framework
        // calls it once more after the test, so it has to bear a second call with nothing opened
        // in between.
        TearDown();
    }
}

TEST_F(OperatorTest, RolesLeftOutAreCounted)
{
    // Names are the index padded with "r": index 7 at length 5 gives "7rrrr", index 10 gives
    // "10rrr". The length must exceed the digits of the largest index, or resize would cut names
    // into duplicates. The extra text brings its own leading comma, so the count must be at least
    // one.
    const auto roleList = [](std::size_t count, std::size_t length, const std::string &extra = "") {
        std::string text = R"({"payload":{)";
        for (std::size_t i = 0; i < count; ++i) {
            std::string name = std::to_string(i);
            name.resize(length, 'r');
            text += (i ? ",\"" : "\"") + name + "\":{}";
        }
        return text + extra + "}}";
    };
    // One character over the limit. The last case adds an "x" for its second long name, so that
    // the two keys stay distinct in the JSON object.
    const std::string longName(std::size_t(MyHomePageState::kMaxRoleNameLength) + 1, 'n');
    // 1,000 names of 100 characters are still all shown, and 1,300 names leave out 300. The last
    // case sends 1,004 names: two too long and 1,002 ordinary ones, of which two are past the
    // limit. Each role left out is therefore counted under one reason only.
    const struct {
        const char *name;
        std::string reply;
        QStringList status;
    } cases[] = {
        {"at the limits", roleList(std::size_t(MyHomePageState::kMaxRoles), 100), {}},
        {"one past the count",
         roleList(std::size_t(MyHomePageState::kMaxRoles) + 1, 5),
         {"1 role past the first 1,000 is not shown"}},
        {"300 past the count",
         roleList(std::size_t(MyHomePageState::kMaxRoles) + 300, 5),
         {"300 roles past the first 1,000 are not shown"}},
        {"a name one too long",
         roleList(3, 5, ",\"" + longName + "\":{}"),
         {"1 role with a name over 100 characters is not shown"}},
        {"both",
         roleList(std::size_t(MyHomePageState::kMaxRoles) + 2, 5,
                  ",\"" + longName + "\":{},\"" + longName + "x\":{}"),
         {"2 roles past the first 1,000 are not shown; 2 roles with names over 100 characters are not "
          "shown"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case starts with its own reply again. It is atomic
        // because the handler need not run on the test's thread.
        std::atomic<int> calls{0};
        open([&](const std::string &request) -> Script {
            if (request != kRolesRequest)
                return replyWith(R"({"payload":{}})");
            // The second list leaves nothing out: the line goes with it.
            return replyWith(calls++ == 0 ? c.reply : kRolesReply);
        });
        // More than one entry means that a list has replaced the placeholder. The long limit
        // leaves time for lists of a thousand roles and more.
        ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() > 1; }, 20000));
        EXPECT_TRUE(waitFor([&] { return statusIs(c.status); })) << statusShown().join("|").toStdString();
        pressF5();
        ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }, 20000));
        // Only the line for the role chosen from the first list, which the second does not offer.
        EXPECT_TRUE(waitFor([&] {
            const auto s = statusShown();
            return s.size() == 1 && s[0].endsWith(" is no longer offered by the role server: pick a role");
        })) << statusShown().join("|").toStdString();
        TearDown();
    }
}

TEST_F(OperatorTest, AStaleListIsFetchedAgainOnF5TheButtonAndARefusal)
{
    // Guards the reply text, which the test body replaces while the server's handler reads it.
    std::mutex mutex;
    std::string roles = R"({"payload":{"Owner":1,"Admin":1,"Moderator":1}})";
    open([&](const std::string &request) -> Script {
        std::lock_guard lock(mutex);
        if (request == kRolesRequest)
            return replyWith(roles);
        // Any assignment that names this role is refused, whatever the current list says. The test
        // sends one only in its last step.
        if (request.find("Moderator") != std::string::npos)
            return replyWith(R"({"error":"unknown role \"Moderator\""})");
        return replyWith(R"({"payload":{}})");
    });
    // This changes only what the next list request gets. The window knows nothing of it until F5,
    // the button or a refusal makes it ask again.
    const auto setRoles = [&](std::string reply) {
        std::lock_guard lock(mutex);
        roles = std::move(reply);
    };
    // Three roles and the None entry make four. The next two lists add one role each, so the entry
    // count tells which list is shown.
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));

    // F5.
    setRoles(R"({"payload":{"Owner":1,"Admin":1,"Moderator":1,"Helper":1}})");
    // Without a pick the first role, Owner, would be selected. Choosing another one shows whether
    // a new list resets the selection.
    ASSERT_TRUE(ui->pickRole("Admin"));
    pressF5();
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 5; }));
    EXPECT_EQ(state->selectedRole(), "Admin") << "a later list keeps the pick";
    // One request at the start and one for F5. The counts below go up by one for each further
    // cause, so a refresh that asked twice would fail.
    EXPECT_EQ(roleRequests(), 2u);

    // The button beside the dropdown: it is not in the Tab chain.
    setRoles(R"({"payload":{"Owner":1,"Admin":1,"Moderator":1,"Helper":1,"VIP":1}})");
    ASSERT_TRUE(waitFor([&] { return ui->item("refreshButton") != nullptr; }));
    QQuickItem *refresh = ui->item("refreshButton");
    EXPECT_FALSE(refresh->property("activeFocusOnTab").toBool());
    ui->click(refresh);
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 6; }));
    EXPECT_EQ(roleRequests(), 3u);

    // The server restarted with fewer roles: the refusal fetches the list again.
    setRoles(R"({"payload":{"Owner":1,"Admin":1}})");
    // The pick still succeeds because the window shows the six entries of the older list, although
    // the server now offers only two roles.
    ASSERT_TRUE(ui->pickRole("Moderator"));
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].title, "Error");
    EXPECT_EQ(ui->dialogs()[0].message, "unknown role \"Moderator\"");
    // The full list is compared here: two roles followed by the None entry.
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == QStringList({"Owner", "Admin", "None"}); }));
    EXPECT_FALSE(state->roleChosen()) << "the pick is gone, and no other role takes its place";
    EXPECT_EQ(ui->dropdownCurrentText(), "Pick a role");
    EXPECT_EQ(roleRequests(), 4u);
}

TEST_F(OperatorTest, ARefreshThatFailsSaysSoUntilAListComes)
{
    // Counts list requests from zero: request 0 gets the list, request 1 the error and request 2
    // the list again, which must clear the line.
    std::atomic<int> calls{0};
    open([&](const std::string &request) -> Script {
        if (request != kRolesRequest)
            return {};
        const int n = calls++;
        return replyWith(n == 1 ? R"({"error":"database locked"})" : kRolesReply);
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    pressF5();
    // With a list already shown, the failure has its own wording and no countdown. The exact
    // comparison would fail if a retry time were added.
    ASSERT_TRUE(waitFor([&] { return statusIs({"Could not refresh the role list: database locked"}); }))
        << statusShown().join("|").toStdString();
    EXPECT_EQ(ui->dropdownEntries().size(), 4) << "the list shown stays";
    pressF5();
    EXPECT_TRUE(waitFor([&] { return statusIs({}); }));
}

// ---- what is sent -------------------------------------------------------------------------------

TEST_F(OperatorTest, ApplyBeforeAnyListSendsNothing)
{
    open(serve("")); // the role list never arrives
    // The first list request must have arrived before Apply is pressed, so that the second one
    // counted at the end can be put down to the press.
    ASSERT_TRUE(waitFor([&] { return roleRequests() == 1; }));
    ui->typeUserId("early@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].title, "Error");
    EXPECT_EQ(ui->dialogs()[0].message, MyHomePageState::kNoListText);
    EXPECT_TRUE(statusIs({"No role list has been received yet: waiting for the role server"}));
    // Nothing signals that a request was not sent, so the test gives a wrong one time to arrive
    // before it looks.
    spin(300);
    EXPECT_TRUE(otherRequests().empty()) << "the placeholder went out as a role";
    EXPECT_EQ(ui->userIdErrorText(), "");
    EXPECT_EQ(roleRequests(), 2u) << "the press's rebuild asks for the list again";
}

struct WhitespaceCase {
    const char *name;
    QString typed;
    // The field is stripped even when the ID is then refused: " x@ steam " becomes "x@ steam" and
    // nothing is sent.
    QString shown;    // the field's text after Apply
    std::string sent; // "" when nothing may be sent
};

// The test framework finds this by argument-dependent lookup and prints the case's name in
// messages; without it, it would print the raw bytes of the struct.
void PrintTo(const WhitespaceCase &c, std::ostream *os)
{
    *os << c.name;
}

// The fixture already brings the framework's test base, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class WhitespaceTest : public OperatorTest, public ::testing::WithParamInterface<WhitespaceCase> {};

TEST_P(WhitespaceTest, SurroundingWhitespaceIsStripped)
{
    const auto &c = GetParam();
    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    // Pasted, as such IDs arrive; a single-line field keeps the line break it is given.
    QGuiApplication::clipboard()->setText(c.typed);
    // The field is emptied first so that the paste alone decides its content. The check after the
    // paste shows that the whitespace got in, so the stripping seen later is the work of Apply.
    ui->typeUserId("");
    QTest::keyClick(ui->window(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(state->userIdController()->text(), c.typed);
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->item("userIdField")->property("text").toString() == c.shown; }))
        << ui->item("userIdField")->property("text").toString().toStdString();
    if (c.sent.empty()) {
        EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText() == MyHomePageState::kInitialErrorText; }));
        // As nothing may go out, the test waits a little for a wrong request before it looks.
        spin(300);
        EXPECT_TRUE(otherRequests().empty());
    } else {
        ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
        // No role was picked in this test, so the first one in the list goes out with the stripped
        // ID.
        EXPECT_EQ(otherRequests()[0], assignment(c.sent, "Owner"));
        EXPECT_EQ(ui->userIdErrorText(), "");
    }
}

// Whitespace at either end is dropped. Inside, the place decides: after the @ it makes the ID
// invalid, while before the @ it is kept and sent, as in "a b@steam".
INSTANTIATE_TEST_SUITE_P(
    Operator, WhitespaceTest,
    ::testing::Values(WhitespaceCase{"leading spaces", "  76561198000000002@steam", "76561198000000002@steam",
                                     "76561198000000002@steam"},
                      WhitespaceCase{"trailing space", "x@steam ", "x@steam", "x@steam"},
                      WhitespaceCase{"trailing newline", "x@steam\n", "x@steam", "x@steam"},
                      WhitespaceCase{"line breaks around", "\r\nx@Discord\r\n", "x@Discord", "x@Discord"},
                      WhitespaceCase{"tabs", "\tx@northwood\t", "x@northwood", "x@northwood"},
                      WhitespaceCase{"inner space before the provider", " x@ steam ", "x@ steam", ""},
                      WhitespaceCase{"inner tab in the provider", "x@st\team", "x@st\team", ""},
                      WhitespaceCase{"inner space in the ID part", " a b@steam", "a b@steam", "a b@steam"},
                      WhitespaceCase{"only whitespace", " \t ", "", ""}),
    CaseName());

// ---- one assignment at a time --------------------------------------------------------------------

TEST_F(OperatorTest, ASlowAssignmentTakesOnePressAndShowsItIsBusy)
{
    open([](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return replyWith(kRolesReply);
        // The pause is the time in which the test makes its checks and extra presses. Steps added
        // before the wait for the dialog have to fit into these 1.5 s, or they would run after the
        // answer.
        return {Action::pause(1500), Action::writeJson(R"({"payload":{}})"), Action::waitForClientEof(),
                Action::close()};
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("x@steam");
    QQuickItem *apply = ui->item("applyButton");
    EXPECT_FALSE(busyShown());
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return busyShown(); }));
    EXPECT_TRUE(state->applyBusy());
    // Screen readers are told why presses do nothing now.
    const QQmlProperty description(apply, QStringLiteral("Accessible.description"), qmlContext(apply));
    // Each read() fetches the current value, so the same property object can check the text again
    // after the answer.
    EXPECT_EQ(description.read().toString(), "Waiting for the role server's answer to the assignment");
    // The dropdown shows the role sent: a click takes the focus to it but opens no list, and the
    // wheel over it changes nothing.
    QQuickItem *dropdown = ui->item("roleDropdown");
    const QPointF middle(dropdown->width() / 2, dropdown->height() / 2);
    const QPoint onDropdown = dropdown->mapToScene(middle).toPoint();
    const QString sent = state->selectedRole();
    QTest::mouseClick(ui->window(), Qt::LeftButton, Qt::NoModifier, onDropdown);
    // One notch is 120 units. A dropdown that reacted would go from entry 0 to 1, 2 and back to 1,
    // ending on another role; a single notch up from the first entry would prove nothing.
    for (int notch : {-120, -120, 120}) {
        QWheelEvent wheel(onDropdown, ui->window()->mapToGlobal(onDropdown), QPoint(), QPoint(0, notch),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers the event before it returns, so an event object on the stack is
        // enough.
        QGuiApplication::sendEvent(ui->window(), &wheel);
    }
    spin(100);
    EXPECT_TRUE(dropdown->hasActiveFocus());
    EXPECT_FALSE(dropdown->property("popup").value<QObject *>()->property("visible").toBool());
    EXPECT_EQ(state->selectedRole(), sent);
    ui->pressApply();
    ui->pressApply();
    QTest::keyClick(ui->window(), Qt::Key_Space); // whatever has the focus
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    // Leaves time for a second dialog or a queued request from the extra presses to show up before
    // they are counted.
    spin(300);
    EXPECT_EQ(ui->dialogs().size(), 1);
    EXPECT_EQ(otherRequests().size(), 1u) << "presses while waiting must be ignored";
    EXPECT_FALSE(busyShown());
    EXPECT_FALSE(state->applyBusy());
    EXPECT_EQ(description.read().toString(), "Apply changes");
}

TEST_F(OperatorTest, TheSecondClickOfADoubleClickLeavesTheAnswerOpen)
{
    open(serve(kRolesReply, R"({"payload":{"x@steam":"Owner"}})"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("x@steam");
    QQuickItem *apply = ui->item("applyButton");
    // The point is worked out once, in window coordinates, because the later clicks aim at this
    // place even while a dialog is open over the button.
    const QPoint at = apply->mapToScene(QPointF(apply->width() / 2, apply->height() / 2)).toPoint();
    QTest::mouseClick(ui->window(), Qt::LeftButton, Qt::NoModifier, at);
    // The answer comes before the second click, as from a server on the same machine.
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }, 300));
    // The limit of 300 ms on the wait above keeps this click close enough to the first to count as
    // a double-click.
    QTest::mouseClick(ui->window(), Qt::LeftButton, Qt::NoModifier, at);
    // Gives a wrongly closed dialog time to vanish, and lets the double-click interval run out so
    // that the next click counts as a new one.
    spin(500);
    ASSERT_EQ(ui->dialogs().size(), 1) << "the second click closed the answer";
    EXPECT_EQ(ui->dialogs()[0].title, "Success");
    EXPECT_EQ(otherRequests().size(), 1u);
    // Once the double-click is over, a click outside closes it as before.
    QTest::mouseClick(ui->window(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
}

// ---- a reply that never comes ---------------------------------------------------------------------

TEST_F(OperatorTest, ASilentAssignmentEndsInOutcomeUnknown)
{
    openWithDeadline(
        [](const std::string &request) -> Script {
            if (request == kRolesRequest)
                return replyWith(kRolesReply);
            return {}; // reads the request and stays silent
        },
        700ms);
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return busyShown(); }));
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].title, "Error");
    EXPECT_EQ(ui->dialogs()[0].message, "The role server did not answer within 700 ms, so the outcome is "
                                        "unknown: the role may or may not have been assigned.");
    // Running out of time ends the busy state just as an answer would, so Apply can be used again.
    EXPECT_FALSE(state->applyBusy());
    // The program does not repeat the assignment by itself after the deadline, since the first one
    // may have taken effect.
    EXPECT_EQ(otherRequests().size(), 1u);
    // The list shown is not in question; the assignment's outcome is told.
    EXPECT_TRUE(waitFor([&] {
        return statusIs({"Outcome unknown: x@steam → Owner (the role server did not answer within 700 ms)"});
    })) << statusShown().join("|").toStdString();
}

// ---- the window ---------------------------------------------------------------------------------

TEST_F(OperatorTest, TheWindowHasItsIconAndAMinimumSizeWithoutOverlaps)
{
    openOnPort(closedPort()); // a status line and, after Apply, the field's error text
    QQuickWindow *window = ui->window();
    ASSERT_TRUE(waitFor([&] { return !window->icon().isNull(); })) << "no window icon";
    const QList<QSize> sizes = window->icon().availableSizes();
    for (int size : {16, 32, 48, 256})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    // The icon is the project's badge: the blue of its corner square, the white of its shield.
    const QImage icon = window->icon().pixmap(QSize(256, 256)).toImage();
    // Both points are positions in the 256-pixel image and mean nothing at another size.
    // QColor::name() gives lower-case hex digits, so the expected strings must be lower case too.
    EXPECT_EQ(icon.pixelColor(40, 128).name(), "#2196f3");
    EXPECT_EQ(icon.pixelColor(128, 50).name(), "#ffffff");

    // The status line and the error text both take up room, so both must be there before the
    // minimum size is read and the layout judged.
    ASSERT_TRUE(waitFor([&] { return statusShown().size() == 1; }));
    ui->typeUserId("nobody");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return !ui->userIdErrorText().isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return ui->item("refreshButton") != nullptr; }));
    // This is only the minimum at the present width. It serves as one of the sizes to try, while
    // the loop below reads the current minimum each time.
    const QSize minimum = window->minimumSize();
    EXPECT_GE(minimum.width(), 200);
    EXPECT_GE(minimum.height(), 200);
    // 120x90 lies below the floor of 200 in both directions, so it tests the clamping. expandedTo
    // takes the larger value per dimension: with a minimum of 200x300, asking for 320x240 would
    // give 320x300.
    for (const QSize asked : {QSize(320, 240), QSize(120, 90), minimum}) {
        SCOPED_TRACE(asked.width());
        // What a window manager allows; the field's error text wraps more as the window narrows,
        // which raises the minimum again.
        for (int i = 0; i < 5; ++i) {
            // A narrower window can raise the minimum height, which calls for another resize. Five
            // rounds with a pause for the layout let the two settle.
            window->resize(asked.expandedTo(window->minimumSize()));
            spin(100);
        }
        // This holds only once the minimum has stopped changing; if it were still rising, the
        // window would be smaller than it.
        EXPECT_EQ(window->size(), asked.expandedTo(window->minimumSize()));
        // The first fault in the laid-out window, or nothing. The countdown renews the status line
        // every second, and a new line is placed at the next polish: judge the settled layout, and
        // look the parts up each time.
        const auto fault = [&]() -> std::string {
            const QList<QQuickItem *> parts{ui->item("userIdField"), ui->item("roleDropdown"),
                                            ui->item("refreshButton"), ui->item("roleStatus"),
                                            ui->item("applyButton")};
            // A part can be absent for a moment while it is renewed. Reporting that as a fault
            // makes the outer wait try again, and keeps the code below from using a null pointer.
            for (QQuickItem *p : parts)
                if (!p)
                    return "a part is missing";
            for (qsizetype a = 0; a < parts.size(); ++a) {
                // The children's area is joined to the item's own, so content drawn outside an
                // item's bounds, such as text hanging below it, counts too.
                const QRectF ra =
                    parts[a]->mapRectToScene(parts[a]->childrenRect() | parts[a]->boundingRect());
                if (!QRectF(0, 0, window->width(), window->height()).contains(ra))
                    return parts[a]->objectName().toStdString() + " leaves the window";
                for (qsizetype b = a + 1; b < parts.size(); ++b) {
                    const QRectF rb = parts[b]->mapRectToScene(parts[b]->boundingRect());
                    // Rectangles that only share an edge do not intersect, so parts may touch. The
                    // inner loop starts after the outer index, which compares each pair once.
                    if (ra.intersects(rb))
                        return std::to_string(window->width()) + "x" + std::to_string(window->height()) +
                               " min " + std::to_string(minimum.height()) + " a " + std::to_string(ra.top()) +
                               ".." + std::to_string(ra.bottom()) + " b " + std::to_string(rb.top()) + ".." +
                               std::to_string(rb.bottom()) + " " + parts[a]->objectName().toStdString() +
                               " overlaps " + parts[b]->objectName().toStdString();
                }
            }
            return {};
        };
        // Polled until the layout is sound. On failure fault() runs once more for the message, so
        // the text describes the window at that later moment.
        EXPECT_TRUE(waitFor([&] { return fault().empty(); })) << fault();
    }
}

TEST_F(OperatorTest, TheFieldHasAnEditMenu)
{
    open(serve(kRolesReply));
    ui->typeUserId("copied@steam");
    QTest::keyClick(ui->window(), Qt::Key_A, Qt::ControlModifier);
    // Must happen before the menu opens: with text on the clipboard Paste would be enabled and the
    // first expected list would not match.
    QGuiApplication::clipboard()->clear();

    QQuickItem *input = ui->item("input");
    const QPoint at = input->mapToScene(QPointF(input->width() / 4, input->height() / 2)).toPoint();
    // Only enabled entries are listed, so the result shows what the user can choose. An empty list
    // also serves as the sign that the menu has closed.
    const auto menuItems = [&] {
        QStringList out;
        for (QQuickItem *i : ui->items([](QQuickItem *i) { return i->inherits("QQuickMenuItem"); }))
            if (i->property("enabled").toBool())
                out.append(i->property("text").toString());
        return out;
    };
    // A failed ASSERT returns from this lambda only, before first() can be called on an empty
    // list; the test body goes on to its next check.
    const auto choose = [&](const QString &text) {
        auto items = ui->items([&](QQuickItem *i) {
            return i->inherits("QQuickMenuItem") && i->property("text").toString() == text;
        });
        ASSERT_EQ(items.size(), 1);
        ui->click(items.first());
    };

    // A right-click keeps the selection and offers what applies to it.
    QTest::mouseClick(ui->window(), Qt::RightButton, Qt::NoModifier, at);
    ASSERT_TRUE(waitFor([&] {
        return menuItems() == QStringList({"Cut", "Copy", "Select All"});
    })) << menuItems().join(",").toStdString();
    choose("Copy");
    // The menu has to be gone before the next key is sent, or the key would go to the open menu.
    ASSERT_TRUE(waitFor([&] { return menuItems().isEmpty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "copied@steam");
    EXPECT_TRUE(waitFor([&] { return input->hasActiveFocus(); })) << "the focus goes back to the field";

    // The Menu key opens it at the cursor; Cut, then Paste.
    QTest::keyClick(ui->window(), Qt::Key_Menu);
    // Copy has filled the clipboard, so this menu can offer more than the first one did. The test
    // looks only for Cut, which needs the selection to have survived.
    ASSERT_TRUE(waitFor([&] { return menuItems().contains("Cut"); }));
    choose("Cut");
    ASSERT_TRUE(waitFor([&] { return state->userIdController()->text().isEmpty(); }));
    QTest::keyClick(ui->window(), Qt::Key_F10, Qt::ShiftModifier);
    // The field is empty now, so there is nothing to cut, copy or select; only the text that Cut
    // put on the clipboard can be used.
    ASSERT_TRUE(waitFor([&] { return menuItems() == QStringList({"Paste"}); }))
        << menuItems().join(",").toStdString();
    choose("Paste");
    EXPECT_TRUE(waitFor([&] { return state->userIdController()->text() == "copied@steam"; }));
    EXPECT_TRUE(waitFor([&] { return input->hasActiveFocus(); }));
}

TEST_F(OperatorTest, ClosingWhileAnAssignmentWaitsAsksFirst)
{
    // Qt would otherwise quit the application when its last window closes, which would disturb the
    // tests that follow in the same process. It is switched back on at the end.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    open([](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return replyWith(kRolesReply);
        return {}; // the assignment waits
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("x@steam");
    ui->pressApply();
    // The question depends on the waiting assignment, so the window must be busy before it is
    // asked to close.
    ASSERT_TRUE(waitFor([&] { return state->applyBusy(); }));

    ui->window()->close();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].message,
              "An assignment is still waiting for the role server's answer. Close anyway?");
    EXPECT_TRUE(ui->window()->isVisible());
    ui->window()->close(); // asked again while the question is open: still one question
    spin(200);
    EXPECT_EQ(ui->dialogs().size(), 1);
    ASSERT_TRUE(ui->pressDialogButton("Cancel"));
    // The question must be gone before the next close request; otherwise that request would meet
    // the open dialog and ask nothing new.
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    EXPECT_TRUE(ui->window()->isVisible());

    ui->window()->close();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    ASSERT_TRUE(ui->pressDialogButton("Close"));
    // The assignment is still unanswered here: confirming closes the window without waiting for
    // the server.
    EXPECT_TRUE(waitFor([&] { return !ui->window()->isVisible(); }));
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(OperatorTest, ClosingWithNothingWaitingAsksNothing)
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->window()->close();
    EXPECT_TRUE(waitFor([&] { return !ui->window()->isVisible(); }));
    EXPECT_TRUE(ui->dialogs().isEmpty());
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

// Run at QT_SCALE_FACTOR=2 on a 1280x900 screen too (gui_first_size_scaled), where 640x480 would
// not fit.
class FirstSize : public ScreenTest {};

TEST_F(FirstSize, FitsTheScreensAvailableArea)
{
    open(serve(kRolesReply));
    QScreen *screen = ui->window()->screen();
    ASSERT_TRUE(screen);
    // The available area leaves out parts such as a task bar, and is measured in scaled units: at
    // factor 2 a 1280x900 screen counts as 640x450, so a height of 480 would be 30 too many.
    const QRect available = screen->availableGeometry();
    // The frame geometry includes the title bar and borders, which have to fit on the screen as
    // well as the content.
    const QRect window = ui->window()->frameGeometry();
    EXPECT_LE(window.width(), available.width()) << "scale " << ui->window()->devicePixelRatio();
    EXPECT_LE(window.height(), available.height()) << "scale " << ui->window()->devicePixelRatio();
    // Everything is still there to be reached: the Apply button lies inside the window.
    QQuickItem *apply = ui->item("applyButton");
    // Mapped to scene coordinates, which start at the top left of the window's content, so the
    // bottom edge can be compared directly with the window's height.
    const QRectF applyRect = apply->mapRectToScene(QRectF(0, 0, apply->width(), apply->height()));
    EXPECT_LE(applyRect.bottom(), ui->window()->height());
}
