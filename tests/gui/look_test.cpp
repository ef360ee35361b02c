// How the screen looks in the renderer it runs under: the software renderer offscreen, and
// OpenGL under a real X server. Material's elevation layers must not take surfaces with them.

#include "screen_fixture.h"

#include <QDir>
#include <QImage>
#include <QSGRendererInterface>
#include <QTest>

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

    QQuickItem *outline = ui->item("outline");
    const QColor border = pixelAt(first, outline, {0, outline->height() / 2});
    EXPECT_TRUE(near(border, Qt::black, 40)) << "field border is " << describe(border);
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
