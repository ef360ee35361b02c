// A role server that answers with whatever it likes: markup, huge and deeply nested replies,
// streams of members, over-long lists and texts. The window shows text as text, stays within
// its caps and still answers clicks afterwards.

#include "screen_fixture.h"

#include "wire/gzip_member.h"

#include <QTcpServer>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace rolvane;
using namespace rolvane::test;

namespace {

// An HTTP port that counts who comes: markup rendered as rich text would fetch its images here.
class Beacon {
public:
    Beacon()
    {
        // Port 0 lets the system pick a free port, which img() reads back with serverPort(), so
        // the server must listen before a tag is built.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop
            // takes them until nextPendingConnection() returns null. A visitor is counted and
            // dropped without an answer: that it came is already the finding.
            while (QTcpSocket *s = server_.nextPendingConnection()) {
                ++visits_;
                s->deleteLater();
            }
        });
    }
    std::string img() const
    {
        return "<img src=\"http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/r.png\">";
    }
    int visits() const { return visits_; }

private:
    QTcpServer server_;
    int visits_ = 0;
};

// The text as a JSON string, quotes included.
std::string quoted(const std::string &text)
{
    // dump() escapes what JSON requires, so the double quotes inside img() do not end the string
    // early. The result also serves as an object key, as the role list with markup in its name
    // needs.
    return nlohmann::json(text).dump();
}

Script replyWith(const std::string &json)
{
    // The connection stays open after the reply until the client ends its side, so the test sees
    // the window's reaction to the reply and not to an early close.
    return {Action::writeJson(json), Action::waitForClientEof(), Action::close()};
}

// Every text item on screen (popups included) whose text holds `part`.
QList<QQuickItem *> textsHolding(const WindowDriver &ui, const QString &part)
{
    return ui.items([&](QQuickItem *i) {
        // inherits() goes by the class name and accepts subclasses. Text inputs count too, so
        // markup is found where it sits in an editable field.
        return (i->inherits("QQuickText") || i->inherits("QQuickTextInput")) &&
               i->property("text").toString().contains(part);
    });
}

// Each item shows its text as it is: plain text, the markup visible.
void expectPlain(const QList<QQuickItem *> &items, const QString &what)
{
    // Without this check an empty list would pass, as the loop below would have nothing to test.
    EXPECT_FALSE(items.isEmpty()) << "nothing shows " << what.toStdString();
    for (QQuickItem *i : items) {
        // A text input has no textFormat property, so the format is checked on text items alone.
        if (i->inherits("QQuickText"))
            EXPECT_EQ(i->property("textFormat").toInt(), 0) // Text.PlainText
                << what.toStdString() << " is not shown as plain text";
    }
}

class HostileTest : public ScreenTest {
protected:
    // Closes every dialog, then applies once more: the window must still take input and answer.
    void expectStillAnswering()
    {
        // Each round clicks near the window's bottom left corner, outside the dialog, and waits up
        // to 2 seconds for the number of dialogs to drop. The limit of 40 rounds makes a dialog
        // that will not close end in the failed assertion below instead of an endless loop. It
        // must stay above the largest number of dialogs a case opens.
        for (int i = 0; i < 40 && !ui->dialogs().isEmpty(); ++i) {
            const auto open = ui->dialogs().size();
            ui->clickAt(QPointF(5, ui->window()->height() - 5));
            waitFor([&] { return ui->dialogs().size() < open; }, 2000);
        }
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
        // Counted before the press, because the server has already answered requests in this test;
        // one press must add exactly one.
        const std::size_t before = server->requestCount();
        ui->typeUserId("still@steam");
        ui->pressApply();
        EXPECT_TRUE(waitFor([&] { return server->requestCount() == before + 1; }));
        EXPECT_TRUE(waitFor([&] { return !ui->dialogs().isEmpty(); })) << "no answer after the hostile reply";
    }
};

} // namespace

TEST_F(HostileTest, MarkupFromTheServerShowsAsText)
{
    Beacon beacon;
    const std::string img = beacon.img();
    // The first name would fetch an image if drawn as rich text, the second would merely turn
    // bold. The beacon catches the first, the format check catches both.
    const QString alpha = QString::fromStdString(img + "Alpha"), beta = "<b>Beta</b>";
    const QString dialogError = QString::fromStdString(img + "<font size=7>Roles updated</font>");
    open([&](const std::string &request) -> Script {
        // The same list answers a repeated role request, so the names stay put if the window loads
        // the list again after the error.
        if (request == kRolesRequest)
            return replyWith(R"({"payload":{)" + quoted(img + "Alpha") + R"(:1,"<b>Beta</b>":1}})");
        return replyWith(R"({"error":)" + quoted(dialogError.toStdString()) + "}");
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries() == QStringList({alpha, beta, "None"}); }));

    // The dropdown and its open list.
    QQuickItem *dropdown = ui->item("roleDropdown");
    ui->click(dropdown);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
    spin(300);
    expectPlain(textsHolding(*ui, "Alpha"), "the first role");
    expectPlain(textsHolding(*ui, beta), "the second role");
    QTest::keyClick(ui->window(), Qt::Key_Escape);
    // The popup still counts as visible while its exit transition runs, so this waits for the end
    // of it before the next step uses the dropdown.
    ASSERT_TRUE(waitFor([&] { return !popup->property("visible").toBool(); }));
    ASSERT_TRUE(ui->pickRole(beta));
    EXPECT_EQ(ui->dropdownCurrentText(), beta);

    // A dialog.
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    EXPECT_EQ(ui->dialogs()[0].message, dialogError);
    expectPlain(textsHolding(*ui, "<font"), "the dialog's message");
    // The role goes back to the server exactly as it was named, with its markup neither stripped
    // nor escaped as HTML.
    EXPECT_EQ(otherRequests().back(), assignmentRequestText({{"x@steam", beta.toStdString()}}));

    // The outcome's line names the role and the server's reason; cut, it shows whole on hover.
    ASSERT_TRUE(ui->waitForDialogKeys());
    ui->key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    QQuickItem *outcome = nullptr;
    // Several lines can carry the name roleStatus, so the outcome is picked by how its text
    // begins. The pointer is kept for the resize and hover steps below.
    ASSERT_TRUE(waitFor([&] {
        const auto lines = ui->items([](QQuickItem *i) {
            return i->objectName() == "roleStatus" &&
                   i->property("text").toString().startsWith("Not stored:");
        });
        outcome = lines.isEmpty() ? nullptr : lines.first();
        return outcome != nullptr;
    }));
    // The tooltip is expected for a cut line, so the window is made narrow enough to cut it.
    ui->window()->resize(360, ui->window()->height());
    ASSERT_TRUE(waitFor([&] { return outcome->property("truncated").toBool(); }));
    ui->hover(outcome);
    ASSERT_TRUE(waitFor([&] { return ui->visibleToolTip().contains("<font"); }))
        << ui->visibleToolTip().toStdString();
    expectPlain(textsHolding(*ui, "<font"), "the outcome line and its tooltip");

    // A fetch would reach the beacon through the event loop, so it gets time to arrive before the
    // count of zero means something.
    spin(300);
    EXPECT_EQ(beacon.visits(), 0) << "markup from the server fetched an image";
    expectStillAnswering();
}

TEST_F(HostileTest, MarkupInARoleListErrorShowsAsText)
{
    Beacon beacon;
    const std::string error = beacon.img() + "<i>down</i>";
    // Here the role request itself fails, so the markup comes in through the list's error and not
    // through a reply to an assignment.
    open(serve(R"({"error":)" + quoted(error) + "}"));
    ASSERT_TRUE(waitFor([&] { return state->errorText() == QString::fromStdString(error); }));
    // Applying an invalid id makes the field show the state's error text, which is now the
    // server's own words.
    ui->typeUserId("not an id");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->userIdErrorText() == QString::fromStdString(error); }));
    expectPlain(textsHolding(*ui, "<i>down"), "the field's error text");
    spin(300);
    EXPECT_EQ(beacon.visits(), 0);
}

namespace {

// Builds one flat object. The numbered members each end in a comma, so the final member closes the
// list: manyKeys(2) gives {"k0":0,"k1":0,"payload":{}}. A caller's `last` replaces the payload and
// must be a whole member, name and value.
std::string manyKeys(std::size_t count, const std::string &last = "")
{
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
        text += "\"k" + std::to_string(i) + "\":0,";
    return text + (last.empty() ? "\"payload\":{}" : last) + "}";
}

// The brackets are balanced, so the text is valid JSON and depth is its one oddity:
// nested("error", 2) gives {"error":[[]]}.
std::string nested(const std::string &member, std::size_t levels)
{
    return "{\"" + member + "\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// A role list of `count` names of `length` characters (digits first, so all differ).
std::string roleList(std::size_t count, std::size_t length)
{
    std::string text = R"({"payload":{)";
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        // Pads with 'r', but would also cut a number longer than `length`: at length 3, 1000 and
        // 1001 would both become 100. Keep `length` at least as long as the largest index.
        // roleList(2, 3) gives the names 0rr and 1rr.
        name.resize(length, 'r');
        text += (i ? ",\"" : "\"") + name + "\":{}";
    }
    return text + "}}";
}

// One reply to survive and what the window must show for it. The cases are filled by position, so
// a new field belongs at the end, with a default.
struct HostileCase {
    const char *name;
    std::string rolesReply;
    Script applyScript;
    int dialogs;          // how many the apply reply opens
    QString title;        // of the last one
    QString message;      // of the last one; "" when not checked
    qsizetype roles = 4;  // dropdown entries, "None" included
    const char *log = ""; // a report that must appear
};

// GoogleTest finds this by the argument's type and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

Script stream(std::size_t members)
{
    // Each member is a complete compressed reply, and all go out in one write, so the client has
    // to split them itself and stop at its own limit.
    std::string bytes;
    for (std::size_t i = 0; i < members; ++i)
        bytes += encodeGzipMember(R"({"payload":{}})");
    return {Action::write(bytes), Action::waitForClientEof(), Action::close()};
}

const QString kTooDeep = "(an error value nested too deeply to show)";

class HostileReplyTest : public HostileTest, public ::testing::WithParamInterface<HostileCase> {};

} // namespace

TEST_P(HostileReplyTest, GetsItsSoundResult)
{
    const auto &c = GetParam();
    open([&](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return replyWith(c.rolesReply);
        // The script answers later assignments as well, so expectStillAnswering() meets the same
        // hostile reply a second time.
        return c.applyScript;
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == c.roles; }, 20000))
        << ui->dropdownEntries().size();
    ui->typeUserId("x@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == c.dialogs; }, 20000)) << ui->dialogs().size();
    // The wait above ends the moment the count fits. After a pause it is checked again, so a
    // surplus dialog that opens late still fails the case.
    spin(300);
    ASSERT_EQ(ui->dialogs().size(), c.dialogs);
    EXPECT_EQ(ui->dialogs().last().title, c.title);
    if (!c.message.isEmpty())
        EXPECT_EQ(ui->dialogs().last().message, c.message);
    // The captured lines are joined first, so the expected report may stand anywhere in the log.
    if (*c.log)
        EXPECT_TRUE(waitFor([&] { return capturedLog().join('\n').contains(c.log); }))
            << capturedLog().join('\n').toStdString();
    expectStillAnswering();
}

// The expected values follow from the limits. The largest list sends 500 names more than
// kMaxRoles, so 1,000 roles and "None" make 1,001 entries and the log reports 500 left out. The
// name of 101 characters is dropped, which leaves "Admin" and "None", 2 entries. The long error is
// cut to kMaxShownTextLength characters plus an ellipsis. The reply over the cap holds
// kMaxReplySize characters in its payload alone, so the JSON around them takes it past the limit.
INSTANTIATE_TEST_SUITE_P(
    Screen, HostileReplyTest,
    ::testing::Values(
        HostileCase{"80k keys", kRolesReply, replyWith(manyKeys(80000)), 1, "Success", "Roles updated"},
        HostileCase{"80k keys then an error", kRolesReply, replyWith(manyKeys(80000, R"("error":"no")")), 1,
                    "Error", "no"},
        HostileCase{"deep error", kRolesReply, replyWith(nested("error", 500000)), 1, "Error", kTooDeep},
        HostileCase{"deep payload", kRolesReply, replyWith(nested("payload", 500000)), 1, "Success",
                    "Roles updated"},
        HostileCase{"long error text", kRolesReply,
                    replyWith(R"({"error":")" + std::string(10000, 'e') + R"("})"), 1, "Error",
                    QString(MyHomePageState::kMaxShownTextLength, 'e') + QChar(0x2026)},
        HostileCase{"reply over the cap", kRolesReply,
                    replyWith(R"({"payload":")" + std::string(Backend::kMaxReplySize, 'p') + R"("})"), 1,
                    "Error", "", 4, "rolvane.backend"},
        HostileCase{"member stream", kRolesReply, stream(200), int(Backend::kMaxRepliesPerExchange),
                    "Success", "Roles updated", 4, "replies on one connection"},
        HostileCase{"largest list and more", roleList(MyHomePageState::kMaxRoles + 500, 100),
                    replyWith(R"({"payload":{}})"), 1, "Success", "Roles updated",
                    MyHomePageState::kMaxRoles + 1, "500 roles past the first 1000 left out"},
        HostileCase{"names over the length",
                    R"({"payload":{"Admin":1,")" + std::string(101, 'n') + R"(":1}})",
                    replyWith(R"({"payload":{}})"), 1, "Success", "Roles updated", 2,
                    "1 roles with names over 100 characters"}),
    CaseName());
