// The operator's task from the keyboard alone, in the real window against a scripted role server:
// where the focus starts and goes, which key does what, and where the focus returns after a dialog.

#include "screen_fixture.h"

#include <QTest>

using namespace rolvane;
using namespace rolvane::test;

namespace {

// The entries in dropdown order, "None" last. The tests below rely on the positions: "Owner" is 0
// and chosen at first, "None" is 3.
const QStringList kRoles{"Owner", "Admin", "Mod", "None"};

class KeyboardTest : public ScreenTest {
protected:
    // The window with the role list loaded, its replies to assignments given.
    void openLoaded(const std::string &applyReply = R"({"payload":{}})")
    {
        // Tests that need another answer to the assignment pass it here; the role list is the same
        // for them all.
        open(serve(kRolesReply, applyReply));
        ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == kRoles; }));
    }

    QObject *dropdownPopup() const { return ui->item("roleDropdown")->property("popup").value<QObject *>(); }
    // `opened` turns true after the enter transition, while `visible` stays true until the exit
    // transition is over. During a transition neither dropdownOpen() nor dropdownClosed() holds,
    // so waiting for one of them also waits for the animation to end.
    bool dropdownOpen() const { return dropdownPopup()->property("opened").toBool(); }
    bool dropdownClosed() const { return !dropdownPopup()->property("visible").toBool(); }
    int highlighted() const { return ui->item("roleDropdown")->property("highlightedIndex").toInt(); }

    // Waits for the one dialog to be open with its default button focused.
    ::testing::AssertionResult dialogOpen(const QString &title, const QString &button = "Close")
    {
        // The three conditions are polled together, since the dialog can exist before it is fully
        // open and before its button has the focus. The size is tested first, which keeps d[0]
        // valid.
        const bool open = waitFor([&] {
            const auto d = ui->dialogs();
            return d.size() == 1 && d[0].popup->property("opened").toBool() && ui->focusedControl() == button;
        });
        if (!open)
            return ::testing::AssertionFailure()
                   << "no open dialog with the focus on " << button.toStdString();
        // The checks from here on run once, on a dialog that has settled, and each names its own
        // reason for failing.
        if (ui->dialogs()[0].title != title)
            return ::testing::AssertionFailure() << "the dialog is " << ui->dialogs()[0].title.toStdString();
        if (!ui->focusShows())
            return ::testing::AssertionFailure() << button.toStdString() << " does not show the focus";
        // Callers send a key right after this returns, so the dialog must be ready to take it.
        if (!ui->waitForDialogKeys())
            return ::testing::AssertionFailure() << "the dialog never took keys";
        return ::testing::AssertionSuccess();
    }
};

std::string assignment(const std::string &id, const std::string &role)
{
    // The full request text for a single pair, so a comparison with it also catches extra or
    // missing entries.
    return assignmentRequestText({{id, role}});
}

} // namespace

TEST_F(KeyboardTest, TheWholeTaskByKeysAlone)
{
    openLoaded();
    EXPECT_EQ(ui->focusedControl(), "input") << "the field has the focus when the window opens";
    EXPECT_TRUE(ui->focusShows());

    // Typed without a click first: the text reaches the field through the initial focus alone.
    ui->type("x@steam");
    ui->key(Qt::Key_Tab);
    EXPECT_EQ(ui->focusedControl(), "roleDropdown");
    EXPECT_TRUE(ui->focusShows());
    // On the closed dropdown Down changes the choice at once, from "Owner" to "Admin", without
    // opening the list.
    ui->key(Qt::Key_Down);
    EXPECT_EQ(state->selectedRole(), "Admin");
    ui->key(Qt::Key_Tab);
    EXPECT_EQ(ui->focusedControl(), "applyButton");
    EXPECT_TRUE(ui->focusShows());
    ui->key(Qt::Key_Return);

    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
    EXPECT_EQ(otherRequests()[0], assignment("x@steam", "Admin"));
    ASSERT_TRUE(dialogOpen("Success"));
    EXPECT_EQ(ui->dialogs()[0].message, "Roles updated");
    // Return presses the focused Close button. The focus must then return to Apply, or the Space
    // below would go to another control.
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    EXPECT_EQ(ui->focusedControl(), "applyButton") << "the focus goes back to the control that had it";
    EXPECT_TRUE(ui->focusShows());

    // Space presses it as well.
    ui->key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 2; }));
    // The same text as the first request: a success clears neither the id nor the chosen role.
    EXPECT_EQ(otherRequests()[1], assignment("x@steam", "Admin"));
    ASSERT_TRUE(dialogOpen("Success"));
    ui->key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    EXPECT_EQ(ui->focusedControl(), "applyButton");
    // Still two, so the key that closed the dialog did not press Apply underneath.
    EXPECT_EQ(otherRequests().size(), 2u);
}

TEST_F(KeyboardTest, TabAndShiftTabWalkTheControlsInReadingOrder)
{
    openLoaded();
    // The walks depend on their order. Tab starts in the field and takes four steps over three
    // controls, which shows the wrap from Apply to the field and ends on the dropdown. Shift+Tab
    // starts from there, goes back to the field, wraps to Apply and ends in the field. Reordering
    // the walks or changing the length of the first means changing the other's list.
    const struct {
        Qt::Key key;
        // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier set, so both
        // are sent.
        Qt::KeyboardModifiers modifiers;
        QStringList order;
    } walks[] = {
        {Qt::Key_Tab, Qt::NoModifier, {"roleDropdown", "applyButton", "input", "roleDropdown"}},
        {Qt::Key_Backtab, Qt::ShiftModifier, {"input", "applyButton", "roleDropdown", "input"}},
    };
    for (const auto &walk : walks) {
        SCOPED_TRACE(walk.key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        for (const QString &next : walk.order) {
            ui->key(walk.key, walk.modifiers);
            EXPECT_EQ(ui->focusedControl(), next);
            EXPECT_TRUE(ui->focusShows()) << next.toStdString() << " does not show the focus";
        }
    }
    // Walking past the controls must not operate them: no request was sent and the first role is
    // still chosen.
    EXPECT_TRUE(otherRequests().empty());
    EXPECT_EQ(state->selectedRole(), "Owner");
}

// One key pressed in the field after `typed`. `valid` tells which half of the test applies: a
// request and a dialog, or an error text and nothing sent.
struct FieldKeyCase {
    const char *name;
    Qt::Key key;
    QString typed;
    bool valid;
};

void PrintTo(const FieldKeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class FieldKeyTest : public KeyboardTest, public ::testing::WithParamInterface<FieldKeyCase> {};

TEST_P(FieldKeyTest, ReturnInTheFieldDoesWhatApplyDoes)
{
    const auto &c = GetParam();
    openLoaded();
    ui->type(c.typed);
    ui->key(c.key);
    if (c.valid) {
        ASSERT_TRUE(waitFor([&] { return otherRequests().size() == 1; }));
        // The id is expected exactly as typed, the capitals of "Y@Discord" included, with "Owner"
        // because no role was picked.
        EXPECT_EQ(otherRequests()[0], assignment(c.typed.toStdString(), "Owner"));
        ASSERT_TRUE(dialogOpen("Success"));
        ui->key(Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    } else {
        // With the role list loaded there is no server error to show, so the field falls back to
        // the initial error text.
        EXPECT_TRUE(waitFor([&] { return ui->userIdErrorText() == MyHomePageState::kInitialErrorText; }));
        // That nothing happens cannot be waited for, so a request or dialog gets 300 ms to turn up
        // before its absence is checked.
        spin(300);
        EXPECT_TRUE(otherRequests().empty());
        EXPECT_TRUE(ui->dialogs().isEmpty());
    }
    // Holds for both halves: after a closed dialog the focus has come back, after an error it
    // never left.
    EXPECT_EQ(ui->focusedControl(), "input");
    // Typing goes on where it stopped.
    ui->type("z");
    // The appended letter also shows that the text was not left selected and the cursor stayed at
    // the end: "x@steam" becomes "x@steamz", where a selection would have been replaced by "z".
    EXPECT_EQ(state->userIdController()->text(), c.typed + "z");
}

// Qt has separate keys for the main Return and the keypad's Enter, so both are tried on a valid
// and an invalid id. The case names become part of the test names, which is why they have letters
// only.
INSTANTIATE_TEST_SUITE_P(Keyboard, FieldKeyTest,
                         ::testing::Values(FieldKeyCase{"Return", Qt::Key_Return, "x@steam", true},
                                           FieldKeyCase{"Enter", Qt::Key_Enter, "Y@Discord", true},
                                           FieldKeyCase{"ReturnInvalid", Qt::Key_Return, "nobody", false},
                                           FieldKeyCase{"EnterEmpty", Qt::Key_Enter, "", false}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(KeyboardTest, TheDropdownByKeys)
{
    openLoaded();
    ui->key(Qt::Key_Tab);
    ASSERT_EQ(ui->focusedControl(), "roleDropdown");

    // Closed, Up and Down change the role.
    ui->key(Qt::Key_Down);
    ui->key(Qt::Key_Down);
    EXPECT_EQ(state->selectedRole(), "Mod");
    ui->key(Qt::Key_Up);
    EXPECT_EQ(state->selectedRole(), "Admin");

    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } openers[] = {{"Space", Qt::Key_Space, Qt::NoModifier}, {"Alt+Down", Qt::Key_Down, Qt::AltModifier}};
    // Each round begins and ends with "Admin", index 1, chosen and the list closed. The expected
    // indexes count from there, so a step added to the loop must restore that state.
    for (const auto &opener : openers) {
        SCOPED_TRACE(opener.name);
        // Escape leaves the role as it was.
        ui->key(opener.key, opener.modifiers);
        ASSERT_TRUE(waitFor([&] { return dropdownOpen(); }));
        // Two steps from index 1 highlight index 3, "None". In the open list this moves the
        // highlight alone, so Escape can drop it and "Admin" stays.
        ui->key(Qt::Key_Down);
        ui->key(Qt::Key_Down);
        EXPECT_EQ(highlighted(), 3);
        ui->key(Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return dropdownClosed(); }));
        EXPECT_EQ(state->selectedRole(), "Admin");
        EXPECT_EQ(ui->dropdownCurrentText(), "Admin");

        // Return picks the highlighted one.
        ui->key(opener.key, opener.modifiers);
        ASSERT_TRUE(waitFor([&] { return dropdownOpen(); }));
        // The list opens on the chosen role again, not on the highlight that was dropped: one step
        // up from index 1 is index 0, "Owner".
        ui->key(Qt::Key_Up);
        EXPECT_EQ(highlighted(), 0);
        ui->key(Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return dropdownClosed(); }));
        EXPECT_EQ(state->selectedRole(), "Owner");
        EXPECT_EQ(ui->focusedControl(), "roleDropdown");
        ui->key(Qt::Key_Down); // back to Admin for the next opener
    }
    EXPECT_TRUE(otherRequests().empty()) << "no key in the dropdown applies";
}

// How the dialog is opened, what it must be titled and which key closes it.
struct DialogKeyCase {
    const char *name;
    std::string applyReply;
    QString title;
    Qt::Key closeKey;
    bool fromApply; // pressed on Apply after Tab, Tab; otherwise Return in the field
};

void PrintTo(const DialogKeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class DialogKeyTest : public KeyboardTest, public ::testing::WithParamInterface<DialogKeyCase> {};

TEST_P(DialogKeyTest, ReturnAndEscapeCloseAndTheFocusComesBack)
{
    const auto &c = GetParam();
    openLoaded(c.applyReply);
    ui->type("x@steam");
    // Two Tabs lead from the field over the dropdown to Apply. Without them the Return below is
    // pressed in the field, and the focus has to come back to the field instead.
    if (c.fromApply) {
        ui->key(Qt::Key_Tab);
        ui->key(Qt::Key_Tab);
        ASSERT_EQ(ui->focusedControl(), "applyButton");
    }
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(dialogOpen(c.title));
    // Tab stays in the dialog, on its one button.
    ui->key(Qt::Key_Tab);
    EXPECT_EQ(ui->focusedControl(), "Close");
    // Return and Enter press the button, Escape dismisses the dialog; the checks that follow are
    // the same for all three.
    ui->key(c.closeKey);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    EXPECT_EQ(ui->focusedControl(), c.fromApply ? "applyButton" : "input");
    EXPECT_TRUE(ui->focusShows());
    // If the closing key had also reached the control below, that control would have applied again
    // and there would be a second request.
    EXPECT_EQ(otherRequests().size(), 1u) << "closing the dialog sent nothing";
    EXPECT_EQ(state->userIdController()->text(), "x@steam");
}

// The first four cases pair Return and Escape with both outcomes and both starting controls, so
// neither key is tried in one situation only. The fifth adds the keypad's Enter.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, DialogKeyTest,
    ::testing::Values(DialogKeyCase{"SuccessReturn", R"({"payload":{}})", "Success", Qt::Key_Return, true},
                      DialogKeyCase{"SuccessEscape", R"({"payload":{}})", "Success", Qt::Key_Escape, false},
                      DialogKeyCase{"ErrorReturn", R"({"error":"no"})", "Error", Qt::Key_Return, false},
                      DialogKeyCase{"ErrorEscape", R"({"error":"no"})", "Error", Qt::Key_Escape, true},
                      DialogKeyCase{"ErrorEnter", R"({"error":"no"})", "Error", Qt::Key_Enter, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(KeyboardTest, StackedDialogsGiveTheFocusBackInTurn)
{
    // One assignment goes at a time, but a server may answer it twice: each answer opens a dialog.
    open([](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return {Action::writeJson(kRolesReply), Action::waitForClientEof(), Action::close()};
        // Both answers go out on the one connection that carried the assignment. The pause delays
        // them, so they arrive while the window is already waiting.
        return {Action::pause(300), Action::writeJson(R"({"payload":{}})"),
                Action::writeJson(R"({"payload":{}})"), Action::waitForClientEof(), Action::close()};
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == kRoles; }));
    ui->type("x@steam");
    ui->key(Qt::Key_Return);
    // Waits for the second dialog to be fully open, since it is the one that must take the next
    // key. The size check keeps d[1] valid.
    ASSERT_TRUE(waitFor([&] {
        const auto d = ui->dialogs();
        return d.size() == 2 && d[1].popup->property("opened").toBool();
    }));
    EXPECT_EQ(ui->focusedControl(), "Close");
    ASSERT_TRUE(ui->waitForDialogKeys());
    // Closes the upper dialog alone. The lower one must then take over the focus, which the Return
    // below uses to close it in turn.
    ui->key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->focusedControl(), "Close") << "the dialog below has the focus";
    EXPECT_TRUE(ui->focusShows());
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    // The focus returns through both dialogs to the field where Return was pressed, and the two
    // answers still belong to a single request.
    EXPECT_EQ(ui->focusedControl(), "input");
    EXPECT_EQ(otherRequests().size(), 1u);
}

// The largest list shown: 1,000 names of 100 characters, many alike up to their end.
TEST_F(KeyboardTest, TheLargestListByKeys)
{
    // Builds 100 characters: "Role 0007 " is padded with 'm' to 94, then " 0007" is right-aligned
    // in 6. The numbers are padded to four digits, so the names have one length for indexes 0 to
    // 999 and differ at both ends.
    const auto name = [](int i) {
        // The same long middle: only each end tells them apart.
        return QStringLiteral("Role %1 ").arg(i, 4, 10, QChar('0')).leftJustified(94, QChar('m')) +
               QStringLiteral(" %1").arg(i, 4, 10, QChar('0')).rightJustified(6, QChar(' '));
    };
    std::string reply = R"({"payload":{)";
    for (int i = 0; i < 1000; ++i)
        reply += (i ? ",\"" : "\"") + name(i).toStdString() + "\":{}";
    reply += "}}";
    // Guards the helper itself: a name over the limit would be left out of the list and the later
    // counts would fail for a misleading reason.
    ASSERT_EQ(name(7).size(), 100);
    open(serve(reply));
    // 1,000 roles and "None".
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 1001; }));
    QQuickItem *dropdown = ui->item("roleDropdown");

    // The closed value is cut with a mark.
    auto *closedText = dropdown->property("contentItem").value<QQuickItem *>();
    // The closed dropdown draws its value in contentItem, whose `truncated` tells that the name
    // really did not fit, and not merely that cutting is allowed.
    EXPECT_TRUE(closedText->property("truncated").toBool());
    EXPECT_EQ(closedText->property("elide").toInt(), Qt::ElideRight);

    ui->key(Qt::Key_Tab);
    ASSERT_EQ(ui->focusedControl(), "roleDropdown");
    // Closed: the whole typed prefix picks, not its first letter alone.
    ui->type("role 0523");
    EXPECT_TRUE(waitFor([&] { return state->selectedRole() == name(523); }))
        << state->selectedRole().toStdString();
    spin(1100); // the typed prefix is forgotten after a pause
    // "None" is the last entry, so End lands on it. Home then chooses row 0, which is where the
    // open list starts below.
    ui->key(Qt::Key_End);
    EXPECT_TRUE(waitFor([&] { return state->selectedRole() == "None"; }));
    ui->key(Qt::Key_Home);
    EXPECT_TRUE(waitFor([&] { return state->selectedRole() == name(0); }));

    // Open: Page Down and Up move by a page, Home and End to the ends, typing by the prefix.
    ui->key(Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(waitFor([&] { return dropdownOpen(); }));
    ui->key(Qt::Key_PageDown);
    // The page size depends on the height of the list, so it is measured and not fixed. Starting
    // at row 0, the first Page Down lands on the size itself; more than 2 shows that it moved by
    // more than single steps, and the second must land on twice that.
    const int page = highlighted();
    EXPECT_GT(page, 2);
    ui->key(Qt::Key_PageDown);
    EXPECT_EQ(highlighted(), 2 * page);
    ui->key(Qt::Key_PageUp);
    EXPECT_EQ(highlighted(), page);
    // Home and End say the row they land on, once, not each of the thousand on the way, and the
    // open list's current row is that row.
    auto *announcer = ui->item("announcer");
    QStringList said;
    // The signal fires on showing and on hiding, so the message is taken when the announcer has
    // just become visible. The handler writes to the local `said` and is disconnected below; until
    // then the checks are EXPECTs, which do not leave the test early.
    const auto saying = QObject::connect(announcer, &QQuickItem::visibleChanged, announcer, [&] {
        if (announcer->isVisible())
            said << announcer->property("message").toString();
    });
    // The list view's own current row, read apart from highlightedIndex, as the two could disagree
    // after a long jump. Without a current row the text is empty and the comparison fails.
    const auto currentRow = [&] {
        auto *list = dropdownPopup()->property("contentItem").value<QQuickItem *>();
        auto *row = list->property("currentItem").value<QQuickItem *>();
        return row ? row->property("text").toString() : QString();
    };
    // The rows drawn highlighted: the highlighted role's alone.
    const auto highlightedRows = [&] {
        QStringList texts;
        for (QQuickItem *row : ui->items([](QQuickItem *i) {
                 return i->inherits("QQuickMenuItem") && i->isVisible() &&
                        i->property("highlighted").toBool();
             }))
            texts << row->property("text").toString();
        return texts;
    };
    ui->key(Qt::Key_End);
    // The roles take rows 0 to 999, so "None" is row 1000.
    EXPECT_EQ(highlighted(), 1000);
    EXPECT_EQ(said, QStringList{"None"});
    EXPECT_EQ(currentRow(), "None");
    EXPECT_EQ(highlightedRows(), QStringList{"None"});
    // Emptied so that the next comparison sees what Home announces and nothing from End.
    said.clear();
    ui->key(Qt::Key_Home);
    EXPECT_EQ(highlighted(), 0);
    EXPECT_EQ(said, QStringList{name(0)});
    EXPECT_EQ(currentRow(), name(0));
    EXPECT_EQ(highlightedRows(), QStringList{name(0)});
    QObject::disconnect(saying);
    // From row 0 one page down lands on the row measured above as `page`.
    ui->key(Qt::Key_PageDown);
    EXPECT_EQ(highlightedRows(), QStringList{name(page)});
    // In the open list the typed prefix moves the highlight; the role is chosen by the Return
    // further down.
    ui->type("role 0777");
    EXPECT_EQ(highlighted(), 777);
    EXPECT_EQ(highlightedRows(), QStringList{name(777)});

    // The highlighted name is cut in its middle, both ends kept, and shown whole as its tooltip.
    ASSERT_TRUE(waitFor([&] { return ui->visibleToolTip() == name(777); }))
        << ui->visibleToolTip().toStdString();
    // The row's text property holds the whole name even when it is drawn cut, so it can be found
    // by the full name.
    auto rows = ui->items([&](QQuickItem *i) {
        return i->inherits("QQuickMenuItem") && i->property("text").toString() == name(777);
    });
    ASSERT_EQ(rows.size(), 1);
    auto *rowText = rows[0]->property("contentItem").value<QQuickItem *>();
    EXPECT_TRUE(rowText->property("truncated").toBool());
    // Cut in the middle, unlike the closed value, which is cut at its right end: with the same
    // middle in each name, the ends are what tells two rows apart.
    EXPECT_EQ(rowText->property("elide").toInt(), Qt::ElideMiddle);

    ui->key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return dropdownClosed(); }));
    EXPECT_TRUE(waitFor([&] { return state->selectedRole() == name(777); }));
    EXPECT_TRUE(otherRequests().empty());
}
