// How the screen looks in the renderer it runs under: the software renderer offscreen, and
// OpenGL under a real X server. Material's elevation layers must not take surfaces with them.

#include "screen_fixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QSGRendererInterface>
#include <QTest>
#include <atomic>
#include <cmath>

using namespace rolvane;
using namespace rolvane::test;

namespace {

class Look : public ScreenTest {
protected:
    QImage grab() { return ui->window()->grabWindow(); }

    // Saves the picture when screenshots are asked for (scripts/screenshots).
    void save(const QImage &image, const QString &name)
    {
        const QString dir = qEnvironmentVariable("ROLVANE_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        const QString api = isSoftware() ? QStringLiteral("software") : QStringLiteral("opengl");
        image.save(dir + QStringLiteral("/%1-%2.png").arg(name, api));
    }

    bool isSoftware() const
    {
        return ui->window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    }

    QColor pixelAt(const QImage &image, QQuickItem *item, QPointF local)
    {
        const QPointF p = item->mapToScene(local) * image.devicePixelRatio();
        return image.pixelColor(p.toPoint());
    }

    // Pixels as light as a white surface in the two rows just above and just below the item, over
    // its width: a surface drawn at a fraction of a pixel leaves slivers of itself there.
    int sliversOutside(const QImage &image, QQuickItem *item)
    {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const qreal ratio = image.devicePixelRatio();
        // A row that an edge only partly covers counts as outside.
        const int top = int(std::ceil(r.top() * ratio)), bottom = int(std::floor(r.bottom() * ratio));
        int slivers = 0;
        for (int y : {top - 2, top - 1, bottom, bottom + 1})
            for (int x = int(std::ceil(r.left() * ratio)); x < int(r.right() * ratio); ++x)
                if (image.rect().contains(x, y) && qGray(image.pixel(x, y)) > 235)
                    ++slivers;
        return slivers;
    }
};

bool near(const QColor &a, const QColor &b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describe(const QColor &c)
{
    return c.name().toStdString();
}

const QColor kBlue(0x21, 0x96, 0xF3);

} // namespace

TEST_F(Look, SurfacesKeepTheirColours)
{
    open(serve(kRolesReply, R"({"payload":{}})"));
    if (qEnvironmentVariable("ROLVANE_EXPECT_RENDERER") == QLatin1String("opengl"))
        ASSERT_EQ(ui->window()->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);

    // The refresh button comes right after the first frame.
    ASSERT_TRUE(waitFor([&] { return ui->item("refreshButton") != nullptr; }));
    QImage first = grab();
    save(first, QStringLiteral("first-display"));

    QQuickItem *appBar = ui->item("appBar");
    const QColor bar = pixelAt(first, appBar, {appBar->width() - 20, appBar->height() / 2});
    EXPECT_TRUE(near(bar, kBlue)) << "app bar is " << describe(bar);

    QQuickItem *fab = ui->item("applyButton");
    const QColor fabColour = pixelAt(first, fab, {10, fab->height() / 2});
    EXPECT_TRUE(near(fabColour, kBlue)) << "Apply button is " << describe(fabColour);
    // The label and icon are drawn light on the blue pill.
    const QColor label = pixelAt(first, fab, {fab->width() - 10, fab->height() / 2});
    EXPECT_TRUE(near(label, kBlue)) << "the pill's top right is " << describe(label);

    // The field has the keyboard focus at first: Material's accent outline (FocusShowsOnEachControl
    // sees the black one).
    QQuickItem *outline = ui->item("outline");
    const QColor border = pixelAt(first, outline, {0.5, outline->height() / 2});
    EXPECT_TRUE(near(border, kBlue, 40)) << "field border is " << describe(border);
    const QColor inside = pixelAt(first, outline, {outline->width() / 2, outline->height() / 2});
    EXPECT_TRUE(near(inside, Qt::white)) << "field inside is " << describe(inside);

    // The dropdown's box stays visible: its edge differs from the page around it.
    auto *box = ui->item("roleDropdown")->property("background").value<QQuickItem *>();
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    QImage loaded = grab();
    save(loaded, QStringLiteral("roles-loaded"));
    const QColor page = pixelAt(loaded, box, {box->width() / 2, -8});
    bool edgeSeen = false;
    for (double y = -2; y <= 2 && !edgeSeen; y += 1)
        edgeSeen = !near(pixelAt(loaded, box, {box->width() / 2, y}), page, 6);
    EXPECT_TRUE(edgeSeen) << "the dropdown's box has vanished";

    ui->typeUserId("nobody");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return !ui->userIdErrorText().isEmpty(); }));
    QTest::qWait(300); // the label's float animation
    save(grab(), QStringLiteral("invalid-id"));

    ui->typeUserId("76561198000000000@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    QTest::qWait(400); // the dialog's enter transition
    QImage dialog = grab();
    save(dialog, QStringLiteral("success-dialog"));
    // The dialog's surface is drawn over the dimmed page.
    QQuickItem *popupItem = popupItemOf(ui->dialogs()[0].popup);
    ASSERT_NE(popupItem, nullptr);
    const QColor surface = pixelAt(dialog, popupItem, {popupItem->width() - 6, 40});
    EXPECT_TRUE(near(surface, Qt::white)) << "dialog surface is " << describe(surface);
}

TEST_F(Look, PromptsKeepTheirSurfaces)
{
    open(serve(kRolesReply));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    const struct {
        const char *name;
        std::function<void()> request;
        const char *title;
    } prompts[] = {
        {"update-prompt", [&] { emit state->updatePromptRequested(); }, "Update available"},
        {"update-failed",
         [&] {
             emit state->updateFailedDialogRequested(
                 QStringLiteral("The updater /opt/tool/updater/updater does not exist."));
         },
         "Update failed"},
    };
    for (const auto &p : prompts) {
        SCOPED_TRACE(p.name);
        p.request();
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
        EXPECT_EQ(ui->dialogs()[0].title, p.title);
        // The enter transition has ended (the first prompt's effects may take a while to set up).
        ASSERT_TRUE(waitFor([&] { return ui->dialogs()[0].popup->property("opened").toBool(); }));
        QTest::qWait(100);
        QImage image = grab();
        save(image, QString::fromLatin1(p.name));
        QQuickItem *popupItem = popupItemOf(ui->dialogs()[0].popup);
        ASSERT_NE(popupItem, nullptr);
        // The surface is white to its edge, the outline (or shadow) just outside it differs.
        const QColor surface = pixelAt(image, popupItem, {10, popupItem->height() / 2}); // in the padding
        EXPECT_TRUE(near(surface, Qt::white)) << "surface is " << describe(surface);
        const QColor edge = pixelAt(image, popupItem, {popupItem->width() - 1, popupItem->height() / 2});
        const QColor outside = pixelAt(image, popupItem, {popupItem->width() + 1, popupItem->height() / 2});
        EXPECT_FALSE(near(edge, outside, 6)) << "the surface's edge does not show";
        ASSERT_TRUE(ui->pressDialogButton(p.name == std::string("update-prompt") ? "Later" : "Close"));
        ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    }
}

TEST_F(Look, PeerTextStaysInsideTheWindow)
{
    // Markup shows as written, and a name of the longest length fits: the dropdown keeps inside
    // the page and its list elides what does not fit.
    const std::string longName(std::size_t(MyHomePageState::kMaxRoleNameLength), 'W');
    open(serve(R"({"payload":{"<b>Beta</b>":1,")" + longName + R"(":1,"Mod":1}})"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    QQuickItem *dropdown = ui->item("roleDropdown");
    ui->click(dropdown);
    QObject *popup = dropdown->property("popup").value<QObject *>();
    ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
    spin(300);
    save(grab(), QStringLiteral("peer-text-dropdown"));
    const QRectF box = dropdown->mapRectToScene(dropdown->boundingRect());
    EXPECT_GE(box.left(), 0);
    EXPECT_LE(box.right(), ui->window()->width());
    const auto longText = ui->items([&](QQuickItem *i) {
        return i->inherits("QQuickText") &&
               i->property("text").toString() == QString::fromStdString(longName) &&
               popupItemOf(popup)->isAncestorOf(i);
    });
    ASSERT_EQ(longText.size(), 1);
    EXPECT_TRUE(longText.first()->property("truncated").toBool()) << "the long name is not elided";

    ui->click(longText.first());
    ASSERT_TRUE(waitFor([&] { return !popup->property("visible").toBool(); }));
    ASSERT_EQ(state->selectedRole(), QString::fromStdString(longName));
    spin(300);
    save(grab(), QStringLiteral("peer-text-selected"));
    const QRectF picked = dropdown->mapRectToScene(dropdown->boundingRect());
    EXPECT_LE(picked.right(), ui->window()->width());
}

namespace {

Script answer(const std::string &json, int pauseMs = 0)
{
    return {Action::pause(pauseMs), Action::writeJson(json), Action::waitForClientEof(), Action::close()};
}

// The status lines under the dropdown, as drawn.
QList<QQuickItem *> statusLines(const WindowDriver &ui)
{
    return ui.items([](QQuickItem *i) { return i->objectName() == QLatin1String("roleStatus"); });
}

} // namespace

TEST_F(Look, WhatTheOperatorIsToldShows)
{
    // No role server: the line under the dropdown says why and when.
    openOnPort(closedPort());
    ASSERT_TRUE(waitFor([&] { return statusLines(*ui).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return ui->item("refreshButton") != nullptr; }));
    QTest::qWait(300);
    QImage failure = grab();
    save(failure, QStringLiteral("role-list-failure"));
    QQuickItem *line = statusLines(*ui).first();
    EXPECT_FALSE(line->property("truncated").toBool()) << "the line is cut at the window's default width";
    EXPECT_LE(line->mapRectToScene(line->boundingRect()).right(), ui->window()->width());
    // The refresh icon is drawn beside the dropdown: not all of its box is the page's white.
    QQuickItem *refresh = ui->item("refreshButton");
    bool drawn = false;
    for (int x = 8; x < 32 && !drawn; ++x)
        drawn = !near(pixelAt(failure, refresh, {double(x), 20}), Qt::white, 30);
    EXPECT_TRUE(drawn) << "the refresh icon is not drawn";

    ui->typeUserId("early@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    QTest::qWait(400);
    save(grab(), QStringLiteral("no-role-list"));
    TearDown();

    // A list with roles left out; an assignment on its way; one whose answer never comes.
    std::string many = R"({"payload":{)";
    for (int i = 0; i < MyHomePageState::kMaxRoles + 300; ++i)
        many += (i ? ",\"" : "\"") +
                std::string(i < 3 ? (i == 0   ? "Owner"
                                     : i == 1 ? "Admin"
                                              : "Mod")
                                  : "Role " + std::to_string(i)) +
                "\":{}";
    many += "}}";
    server = std::make_unique<ScriptedServer>([&](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return answer(many);
        return {}; // silent: the window waits, then gives up
    });
    ScreenSettings settings = settingsFor(server->port());
    settings.replyDeadline = std::chrono::milliseconds(2500);
    openWith(settings);
    ASSERT_TRUE(waitFor([&] { return statusLines(*ui).size() == 1; }, 20000));
    ASSERT_TRUE(waitFor([&] { return ui->item("refreshButton") != nullptr; }));
    QTest::qWait(300);
    save(grab(), QStringLiteral("roles-left-out"));
    EXPECT_EQ(statusLines(*ui).first()->property("text").toString(),
              "300 roles past the first 1,000 are not shown");

    ui->typeUserId("76561198000000000@steam");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return state->applyBusy(); }));
    QTest::qWait(500); // the ring is under way
    QImage busy = grab();
    save(busy, QStringLiteral("apply-busy"));
    // The ring is drawn light on the blue pill where the save icon was.
    QQuickItem *ring = ui->item("busyIndicator");
    ASSERT_NE(ring, nullptr);
    bool light = false;
    for (int x = 0; x < 24 && !light; ++x)
        for (int y = 0; y < 24 && !light; ++y)
            light = near(pixelAt(busy, ring, {double(x), double(y)}), Qt::white, 60);
    EXPECT_TRUE(light) << "no busy ring in the Apply button";

    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    QTest::qWait(400);
    save(grab(), QStringLiteral("outcome-unknown"));
}

TEST_F(Look, TheFieldMenuAndTheCloseQuestionShow)
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    server = std::make_unique<ScriptedServer>([](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return answer(kRolesReply);
        return {};
    });
    openOnPort(server->port());
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("76561198000000000@steam");
    QTest::keyClick(ui->window(), Qt::Key_A, Qt::ControlModifier);
    QQuickItem *input = ui->item("input");
    QTest::mouseClick(ui->window(), Qt::RightButton, Qt::NoModifier,
                      input->mapToScene(QPointF(40, input->height() / 2)).toPoint());
    ASSERT_TRUE(waitFor([&] {
        return ui->item("fieldMenu") ||
               !ui->items([](QQuickItem *i) { return i->inherits("QQuickMenuItem"); }).isEmpty();
    }));
    QTest::qWait(400);
    save(grab(), QStringLiteral("field-menu"));
    QTest::keyClick(ui->window(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor(
        [&] { return ui->items([](QQuickItem *i) { return i->inherits("QQuickMenuItem"); }).isEmpty(); }));

    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return state->applyBusy(); }));
    ui->window()->close();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    QTest::qWait(400);
    const QImage question = grab();
    save(question, QStringLiteral("close-question"));
    QQuickItem *questionItem = popupItemOf(ui->dialogs()[0].popup);
    ASSERT_NE(questionItem, nullptr);
    EXPECT_EQ(sliversOutside(question, questionItem), 0) << "the dialog's surface shows outside its edges";
    ASSERT_TRUE(ui->pressDialogButton("Cancel"));
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(Look, FocusShowsOnEachControl)
{
    // Each control reached by keys shows the focus: the field its accent outline, the others an
    // accent ring around their surface, which is not there without the focus.
    open(serve(kRolesReply, R"({"payload":{}})"));
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    QQuickItem *outline = ui->item("outline");
    auto *box = ui->item("roleDropdown")->property("background").value<QQuickItem *>();
    auto *pill = ui->item("applyButton")->property("background").value<QQuickItem *>();
    // The ring lies 2 to 4 px left of a surface's middle; a surface at a fractional position blends
    // its edges, so one of the three pixels is all ring.
    const auto ringOf = [](QQuickItem *surface) { return QPointF(-3, surface->height() / 2); };
    const auto ringShows = [&](const QImage &image, QQuickItem *surface) {
        for (double x : {-2.0, -3.0, -4.0})
            if (near(pixelAt(image, surface, {x, surface->height() / 2}), kBlue, 40))
                return true;
        return false;
    };
    // Material's own focus state fades in.
    const auto settle = [] { QTest::qWait(400); };

    settle();
    const QImage onField = grab();
    save(onField, QStringLiteral("focus-userid"));
    for (double x : {0.0, 1.0}) {
        const QColor c = pixelAt(onField, outline, {x, outline->height() / 2});
        EXPECT_TRUE(near(c, kBlue, 40)) << "focused field border at " << x << " is " << describe(c);
    }
    EXPECT_FALSE(ringShows(onField, box));
    EXPECT_FALSE(ringShows(onField, pill));

    ui->key(Qt::Key_Tab);
    settle();
    const QImage onRole = grab();
    save(onRole, QStringLiteral("focus-role"));
    const QColor border = pixelAt(onRole, outline, {0, outline->height() / 2});
    EXPECT_TRUE(near(border, Qt::black, 40)) << "field border without focus is " << describe(border);
    const QColor inner = pixelAt(onRole, outline, {1, outline->height() / 2});
    EXPECT_FALSE(near(inner, kBlue, 40)) << "the border without focus is 1 wide, not " << describe(inner);
    EXPECT_TRUE(ringShows(onRole, box))
        << "the dropdown shows no focus: " << describe(pixelAt(onRole, box, ringOf(box)));
    EXPECT_FALSE(ringShows(onRole, pill));

    ui->key(Qt::Key_Tab);
    settle();
    const QImage onApply = grab();
    save(onApply, QStringLiteral("focus-apply"));
    EXPECT_TRUE(ringShows(onApply, pill))
        << "Apply shows no focus: " << describe(pixelAt(onApply, pill, ringOf(pill)));
    EXPECT_FALSE(ringShows(onApply, box));

    // A dialog's default button has the focus, and shows it.
    ui->typeUserId("76561198000000000@steam");
    ui->key(Qt::Key_Tab);
    ui->key(Qt::Key_Tab);
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1 && ui->focusedControl() == "Close"; }));
    settle();
    const QImage onClose = grab();
    save(onClose, QStringLiteral("focus-dialog"));
    auto *closeBox = ui->window()->activeFocusItem()->property("background").value<QQuickItem *>();
    EXPECT_TRUE(ringShows(onClose, closeBox))
        << "Close shows no focus: " << describe(pixelAt(onClose, closeBox, ringOf(closeBox)));
    ASSERT_TRUE(ui->waitForDialogKeys());
    ui->key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
}

TEST_F(Look, TheChosenRoleGoneAndAnOutcomeShow)
{
    std::atomic<int> lists{0}, assignments{0};
    open([&](const std::string &request) -> Script {
        if (request == kRolesRequest)
            return answer(lists++ == 0 ? kRolesReply : R"({"payload":{"Owner":{},"Mod":{}}})");
        return answer(assignments++ == 0 ? R"({"error":"no such role: Admin"})" : R"({"payload":{}})");
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 4; }));
    ui->typeUserId("76561198000000000@steam");
    ASSERT_TRUE(ui->pickRole("Admin"));
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 3 && statusLines(*ui).size() == 2; }));
    ASSERT_TRUE(ui->waitForDialogKeys());
    ui->key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    QTest::qWait(300);
    const QImage gone = grab();
    save(gone, QStringLiteral("role-gone"));
    for (QQuickItem *line : statusLines(*ui))
        EXPECT_FALSE(line->property("truncated").toBool()) << line->property("text").toString().toStdString();

    ASSERT_TRUE(ui->pickRole("Mod"));
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().size() == 1; }));
    ASSERT_TRUE(ui->waitForDialogKeys());
    ui->key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    QTest::qWait(300);
    save(grab(), QStringLiteral("outcome-stored"));
    ASSERT_EQ(statusLines(*ui).size(), 1);
    EXPECT_EQ(statusLines(*ui).first()->property("text").toString(), "Stored: 76561198000000000@steam → Mod");
}

TEST_F(Look, TheLargestListShows)
{
    std::string list = R"({"payload":{)";
    for (int i = 0; i < MyHomePageState::kMaxRoles; ++i) {
        std::string name =
            "Moderator of the north-western region, channel group " + std::to_string(i / 10) + " ";
        name.resize(std::size_t(MyHomePageState::kMaxRoleNameLength) - 4, '.');
        name += std::to_string(1000 + i).substr(1);
        name.insert(name.size() - 3, "#");
        list += (i ? ",\"" : "\"") + name + "\":{}";
    }
    list += "}}";
    open([&](const std::string &request) -> Script {
        return request == kRolesRequest ? answer(list) : answer(R"({"payload":{}})");
    });
    ASSERT_TRUE(waitFor([&] { return ui->dropdownEntries().size() == 1001; }, 20000));
    QTest::qWait(300);
    save(grab(), QStringLiteral("largest-list-closed"));
    ui->key(Qt::Key_Tab);
    ui->key(Qt::Key_Down, Qt::AltModifier);
    QObject *popup = ui->item("roleDropdown")->property("popup").value<QObject *>();
    ASSERT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
    ui->key(Qt::Key_Down);
    ui->key(Qt::Key_Down);
    ASSERT_TRUE(waitFor([&] { return !ui->visibleToolTip().isEmpty(); }));
    QTest::qWait(1000); // the press ripple is over
    save(grab(), QStringLiteral("largest-list-open"));
    // Two names alike but for their end look different: both ends are kept.
    const auto rows = ui->items([](QQuickItem *i) { return i->inherits("QQuickMenuItem"); });
    ASSERT_GE(rows.size(), 2);
    EXPECT_TRUE(rows[0]->property("contentItem").value<QQuickItem *>()->property("truncated").toBool());
}
