// The traps an operator can fall into with the real window against scripted role servers: what
// was stored is what the window showed, no role is chosen behind the operator's back, no key
// is lost to a dialog, and a connection that failed says what is known.

#include "screen_fixture.h"

#include <QGuiApplication>
#include <QStyleHints>
#include <QTest>
#include <atomic>
#include <functional>

using namespace rolvane;
using namespace rolvane::test;

namespace {

std::string assignment(const std::string &id, const std::string &role)
{
    return assignmentRequestText({{id, role}});
}

Script replyWith(const std::string &json)
{
    return {Action::writeJson(json), Action::waitForClientEof(), Action::close()};
}

class TrapTest;

struct TrapCase {
    const char *name;
    // Answers the assignment requests (the n-th from 0); role lists get kRolesReply, or what
    // `roleList` gives for the n-th role-list request when set.
    std::function<Script(int n)> assignmentScript;
    std::function<Script(int n)> roleListScript;
    std::function<void(TrapTest &)> run;
};

void PrintTo(const TrapCase &c, std::ostream *os)
{
    *os << c.name;
}

class TrapTest : public ScreenTest, public ::testing::WithParamInterface<TrapCase> {
public:
    using ScreenTest::otherRequests;
    using ScreenTest::roleRequests;
    using ScreenTest::state;
    using ScreenTest::ui;

    QStringList statusShown() const
    {
        QStringList out;
        for (QQuickItem *i : ui->items([](QQuickItem *i) { return i->objectName() == "roleStatus"; }))
            out.append(i->property("text").toString());
        return out;
    }
    bool statusHas(const QString &line) const { return statusShown().contains(line); }
    QString fieldText() const { return ui->item("input")->property("text").toString(); }
    QStringList dialogTitles() const
    {
        QStringList out;
        for (const auto &d : ui->dialogs())
            out.append(d.title);
        return out;
    }
    // Clicks the dropdown: whether its list opened.
    bool listOpensOnClick() const
    {
        QQuickItem *dropdown = ui->item("roleDropdown");
        ui->click(dropdown);
        QObject *popup = dropdown->property("popup").value<QObject *>();
        const bool opened = waitFor([&] { return popup->property("visible").toBool(); }, 500);
        if (opened)
            ui->key(Qt::Key_Escape);
        return opened;
    }
    // Closes the answer with Escape once it takes keys.
    void dismiss()
    {
        ASSERT_TRUE(waitFor([&] {
            const auto d = ui->dialogs();
            return !d.isEmpty() && !d.last().popup->property("keysHeld").toBool();
        }));
        ui->key(Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    }
    void readyWithId(const QString &id)
    {
        ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
        ui->typeUserId(id);
    }
};

const TrapCase kCases[] = {
    {"an edit during the wait",
     [](int) {
         return Script{Action::pause(1500), Action::writeJson(R"({"payload":{}})"), Action::close()};
     },
     nullptr,
     [](TrapTest &t) {
         t.readyWithId("first@steam");
         ASSERT_TRUE(t.ui->pickRole("Admin"));
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return t.state->applyBusy(); }));
         // The field keeps the focus and its text; typing, cutting and pasting change nothing.
         t.ui->click(t.ui->item("input"));
         t.ui->type("second");
         QTest::keyClick(t.ui->window(), Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(t.ui->window(), Qt::Key_X, Qt::ControlModifier);
         EXPECT_EQ(t.fieldText(), "first@steam");
         EXPECT_EQ(t.ui->focusedControl(), "input");
         // The dropdown takes the focus yet neither moves nor opens.
         EXPECT_FALSE(t.listOpensOnClick());
         EXPECT_EQ(t.ui->focusedControl(), "roleDropdown");
         for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_End, Qt::Key_O, Qt::Key_Space})
             t.ui->key(key);
         t.ui->key(Qt::Key_Down, Qt::AltModifier);
         EXPECT_EQ(t.ui->dropdownCurrentText(), "Admin");
         EXPECT_EQ(t.state->selectedRole(), "Admin");

         ASSERT_TRUE(waitFor([&] { return t.dialogTitles() == QStringList{"Success"}; }));
         EXPECT_EQ(t.otherRequests(), std::vector{assignment("first@steam", "Admin")});
         EXPECT_TRUE(t.statusHas("Stored: first@steam → Admin")) << t.statusShown().join("|").toStdString();
         EXPECT_EQ(t.fieldText(), "first@steam");
         EXPECT_EQ(t.ui->dropdownCurrentText(), "Admin");
         // The outcome stays until the next change, and the field is editable again.
         t.dismiss();
         EXPECT_TRUE(t.statusHas("Stored: first@steam → Admin"));
         t.ui->click(t.ui->item("input"));
         t.ui->type("x");
         EXPECT_EQ(t.fieldText(), "first@steamx");
         EXPECT_TRUE(waitFor([&] { return t.statusShown().isEmpty(); })) << "an edit clears the outcome";
     }},

    {"the role leaving the list", [](int) { return replyWith(R"({"error":"no such role: Admin"})"); },
     [](int n) { return replyWith(n == 0 ? kRolesReply : R"({"payload":{"Owner":1,"Mod":1}})"); },
     [](TrapTest &t) {
         t.readyWithId("x@steam");
         ASSERT_TRUE(t.ui->pickRole("Admin"));
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return t.dialogTitles() == QStringList{"Error"}; }));
         // The refusal fetches the list again; Admin has gone from it, and nothing takes its place.
         ASSERT_TRUE(waitFor([&] { return t.ui->dropdownEntries() == QStringList{"Owner", "Mod", "None"}; }));
         EXPECT_FALSE(t.state->roleChosen());
         EXPECT_EQ(t.ui->dropdownCurrentText(), "Pick a role");
         EXPECT_EQ(t.ui->item("roleDropdown")->property("currentIndex").toInt(), -1);
         EXPECT_TRUE(waitFor([&] {
             return t.statusShown() ==
                    QStringList{"The role Admin is no longer offered by the role server: pick a role",
                                "Not stored: x@steam → Admin (no such role: Admin)"};
         })) << t.statusShown().join("|").toStdString();
         t.dismiss();

         // Apply and Return send nothing until a role is picked.
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return t.ui->dialogs().size() == 1; }));
         EXPECT_EQ(t.ui->dialogs()[0].message, "No role is chosen, so nothing was sent: pick a role.");
         EXPECT_TRUE(t.statusHas("No role is chosen, so nothing was sent: pick a role"));
         spin(300);
         EXPECT_EQ(t.otherRequests().size(), 1u);
         t.dismiss();
         ASSERT_TRUE(t.ui->pickRole("Mod"));
         EXPECT_TRUE(waitFor([&] { return t.statusShown().isEmpty(); }));
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return t.otherRequests().size() == 2; }));
         EXPECT_EQ(t.otherRequests()[1], assignment("x@steam", "Mod"));
     }},

    {"two quick Returns", [](int) { return replyWith(R"({"payload":{}})"); }, nullptr,
     [](TrapTest &t) {
         t.readyWithId("x@steam");
         t.ui->key(Qt::Key_Return);
         ASSERT_TRUE(waitFor([&] { return t.ui->dialogs().size() == 1; }, 2000));
         // The second Return of a quick pair lands on the answer just opened: it stays.
         t.ui->key(Qt::Key_Return);
         spin(100);
         EXPECT_EQ(t.dialogTitles(), QStringList{"Success"});
         EXPECT_EQ(t.ui->focusedControl(), "Close");
         spin(QGuiApplication::styleHints()->mouseDoubleClickInterval());
         t.ui->key(Qt::Key_Return);
         EXPECT_TRUE(waitFor([&] { return t.ui->dialogs().isEmpty(); }));
         EXPECT_EQ(t.otherRequests().size(), 1u);
     }},

    {"keys right after Escape", [](int) { return replyWith(R"({"payload":{}})"); }, nullptr,
     [](TrapTest &t) {
         t.readyWithId("x@steam");
         t.ui->key(Qt::Key_Return);
         ASSERT_TRUE(waitFor([&] { return t.ui->dialogs().size() == 1; }));
         spin(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
         // Typed while the dialog's closing animation still runs.
         t.ui->key(Qt::Key_Escape);
         t.ui->type("abc");
         EXPECT_EQ(t.fieldText(), "x@steamabc");
         EXPECT_TRUE(waitFor([&] { return t.ui->dialogs().isEmpty(); }));
         EXPECT_EQ(t.ui->focusedControl(), "input");
     }},

    {"the answer under the close question",
     [](int) {
         return Script{Action::pause(1200), Action::writeJson(R"({"payload":{}})"), Action::close()};
     },
     nullptr,
     [](TrapTest &t) {
         QGuiApplication::setQuitOnLastWindowClosed(false);
         t.readyWithId("x@steam");
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return t.state->applyBusy(); }));
         t.ui->window()->close();
         ASSERT_TRUE(waitFor([&] { return t.dialogTitles() == QStringList{"Close Rolvane?"}; }));
         // The answer comes: the question is no longer true and goes; the answer shows alone.
         EXPECT_TRUE(waitFor([&] { return t.dialogTitles() == QStringList{"Success"}; }))
             << t.dialogTitles().join("|").toStdString();
         EXPECT_TRUE(t.ui->window()->isVisible());
         EXPECT_TRUE(waitFor([&] { return t.ui->focusedControl() == "Close"; }));
         spin(QGuiApplication::styleHints()->mouseDoubleClickInterval());
         t.ui->key(Qt::Key_Return);
         EXPECT_TRUE(waitFor([&] { return t.ui->dialogs().isEmpty(); }));
         EXPECT_TRUE(t.ui->window()->isVisible());
         QGuiApplication::setQuitOnLastWindowClosed(true);
     }},

    {"the connection closed after the send", [](int) { return Script{Action::close()}; }, nullptr,
     [](TrapTest &t) {
         t.readyWithId("x@steam");
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return t.ui->dialogs().size() == 1; }));
         EXPECT_EQ(t.ui->dialogs()[0].message,
                   "the role server closed the connection without answering, so the outcome is unknown: "
                   "the role may or may not have been assigned.");
         EXPECT_TRUE(waitFor([&] {
             return t.statusHas("Outcome unknown: x@steam → Owner (the role server closed the connection "
                                "without answering)");
         })) << t.statusShown().join("|").toStdString();
     }},

    {"a role-list connection failure stays off the field", [](int) { return replyWith(R"({"payload":{}})"); },
     [](int n) {
         // The next try is answered slowly, so that it is seen under way.
         return n == 0 ? Script{Action::close()}
                       : Script{Action::pause(1500), Action::writeJson(kRolesReply),
                                Action::waitForClientEof(), Action::close()};
     },
     [](TrapTest &t) {
         // The failure is told on the status line, counting down to the next try, and "now" only
         // once that try is under way.
         const QString failed = "the role server closed the connection without answering";
         const bool counting = waitFor([&] {
             return t.statusShown() == QStringList{failed + " — trying again in 1 s"} ||
                    t.statusShown() == QStringList{failed + " — trying again now"};
         });
         ASSERT_TRUE(counting) << t.statusShown().join("|").toStdString();
         t.ui->typeUserId("no provider");
         t.ui->pressApply();
         ASSERT_TRUE(waitFor([&] { return !t.ui->userIdErrorText().isEmpty(); }));
         EXPECT_EQ(t.ui->userIdErrorText(), MyHomePageState::kInitialErrorText);
         const bool trying =
             waitFor([&] { return t.statusShown() == QStringList{failed + " — trying again now"}; });
         EXPECT_TRUE(trying) << t.statusShown().join("|").toStdString();
         EXPECT_TRUE(waitFor([&] { return t.roleRequests() >= 2u; }))
             << "\"now\" while a second request is under way";
         ASSERT_TRUE(waitFor([&] { return t.ui->dropdownEntries().size() == 4; }));
         EXPECT_TRUE(t.statusShown().isEmpty());
         EXPECT_EQ(t.ui->userIdErrorText(), MyHomePageState::kInitialErrorText);
     }},

    {"no \"trying again now\" without a try under way", [](int) { return replyWith(R"({"payload":{}})"); },
     [](int n) { return n == 0 ? Script{Action::close()} : replyWith("not a role list"); },
     [](TrapTest &t) {
         // The next try's reply is unreadable: nothing is under way any more, and no next try comes
         // by itself, so the line says only what failed.
         const QStringList bare{"the role server closed the connection without answering"};
         const bool told = waitFor([&] { return t.statusShown() == bare; });
         EXPECT_TRUE(told) << t.statusShown().join("|").toStdString();
     }},
};

TEST_P(TrapTest, IsAvoided)
{
    const TrapCase &c = GetParam();
    auto assignments = std::make_shared<std::atomic<int>>(0);
    auto lists = std::make_shared<std::atomic<int>>(0);
    open([&c, assignments, lists](const std::string &request) -> Script {
        if (request == kRolesRequest) {
            const int n = (*lists)++;
            return c.roleListScript ? c.roleListScript(n) : replyWith(kRolesReply);
        }
        return c.assignmentScript((*assignments)++);
    });
    c.run(*this);
}

INSTANTIATE_TEST_SUITE_P(Window, TrapTest, ::testing::ValuesIn(kCases), CaseName());

} // namespace
