// The update prompt in the real window, opened by a real update check against an HTTPS server.

#include "https_server.h"
#include "screen_fixture.h"
#include "update/update_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace rolvane;
using namespace rolvane::test;

namespace {

const char kPromptMessage[] = "An update is available. Do you want to update?";

QByteArray manifest(const QByteArray &json)
{
    return HttpsServer::reply(200, "application/json", json);
}

class UpdatePromptTest : public ScreenTest {
protected:
    // Opens the window; the update check reads the manifest from the HTTPS server, and the
    // executable is taken to lie in `installDir`.
    void open(const QByteArray &manifestReply, const QString &installDir)
    {
        ScreenSettings settings = serveManifest(manifestReply);
        settings.executablePath = installDir + "/rolvane";
        openWith(settings);
    }

    // Starts the role server and the HTTPS server of the manifest; settings for build 9 that trust it.
    ScreenSettings serveManifest(const QByteArray &manifestReply)
    {
        https.serve("/latest.json", manifestReply);
        server = std::make_unique<ScriptedServer>(ScriptedServer::alwaysReply(kRolesReply));
        ScreenSettings settings = settingsFor(server->port());
        settings.updateManifestUrl = https.url("/latest.json");
        settings.updateTls =
            UpdateCheck::tlsTrusting(QSslCertificate::fromPath(certificateDir() + "/trusted-ca.pem"));
        settings.appBuildNumber = 9;
        return settings;
    }

    // An installation whose updater leaves a file behind when it runs.
    QString installWithUpdater()
    {
        const QString dir = install.path() + "/tool's dir";
        EXPECT_TRUE(QDir().mkpath(dir + "/updater"));
        QFile script(dir + "/updater/updater");
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ntouch \"$0.ran\"\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        return dir;
    }
    bool updaterRan() const { return QFile::exists(install.path() + "/tool's dir/updater/updater.ran"); }

    bool promptOpen() const
    {
        const auto open = ui->dialogs();
        return !open.isEmpty() && open.last().title == "Update available";
    }

    QStringList topDialogButtons() const
    {
        const auto open = ui->dialogs();
        if (open.isEmpty())
            return {};
        QQuickItem *top = popupItemOf(open.last().popup);
        auto buttons = ui->items(
            [&](QQuickItem *i) { return i->inherits("QQuickAbstractButton") && top->isAncestorOf(i); });
        std::sort(buttons.begin(), buttons.end(), [](QQuickItem *a, QQuickItem *b) {
            return a->mapToScene(QPointF()).x() < b->mapToScene(QPointF()).x();
        });
        QStringList texts;
        for (auto *b : buttons)
            texts.append(b->property("text").toString());
        return texts;
    }

    QTemporaryDir install;
    HttpsServer https;
};

struct CloseCase {
    const char *name;
    std::function<void(WindowDriver &)> close;
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class PromptCloseTest : public UpdatePromptTest, public ::testing::WithParamInterface<CloseCase> {};

} // namespace

TEST_P(PromptCloseTest, ClosesAndNothingElseHappens)
{
    open(manifest(R"({"build": 10})"), installWithUpdater());
    ASSERT_TRUE(waitFor([&] { return promptOpen(); }, 30000));
    const auto prompt = ui->dialogs().last();
    EXPECT_EQ(prompt.message, kPromptMessage);
    EXPECT_EQ(topDialogButtons(), (QStringList{"Later", "Update Now"}));
    ASSERT_TRUE(waitFor([&] {
        return ui->dropdownEntries() == QStringList({"Owner", "Admin", "Mod", "None"});
    }));

    GetParam().close(*ui);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    spin(1500); // longer than the hand-off's exit delay
    EXPECT_TRUE(ui->dialogs().isEmpty());
    EXPECT_FALSE(updaterRan());
    EXPECT_TRUE(capturedLog(QStringLiteral("rolvane.update")).isEmpty())
        << capturedLog(QStringLiteral("rolvane.update")).join('\n').toStdString();
    EXPECT_TRUE(ui->window()->isVisible());

    // The screen works on, and no rebuild checks again.
    ASSERT_TRUE(ui->pickRole("Admin"));
    EXPECT_EQ(state->selectedRole(), "Admin");
    ui->typeUserId("nobody");
    ui->pressApply();
    ASSERT_TRUE(waitFor([&] { return !ui->userIdErrorText().isEmpty(); }));
    spin(500);
    EXPECT_TRUE(ui->dialogs().isEmpty());
    EXPECT_EQ(https.requestLines().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, PromptCloseTest,
    ::testing::Values(CloseCase{"Later",
                                [](WindowDriver &ui) { ASSERT_TRUE(ui.pressDialogButton("Later")); }},
                      CloseCase{"ClickOutside",
                                [](WindowDriver &ui) { ui.clickAt(QPointF(5, ui.window()->height() - 5)); }},
                      // Return presses "Later", never "Update Now".
                      CloseCase{"Return",
                                [](WindowDriver &ui) {
                                    ASSERT_EQ(ui.focusedControl(), "Later");
                                    ASSERT_TRUE(ui.waitForDialogKeys());
                                    ui.key(Qt::Key_Return);
                                }},
                      CloseCase{"Escape",
                                [](WindowDriver &ui) {
                                    ASSERT_TRUE(ui.waitForDialogKeys());
                                    ui.key(Qt::Key_Escape);
                                }}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(UpdatePromptTest, OneGetHoweverManyRebuilds)
{
    open(manifest(R"({"build": 9})"), installWithUpdater());
    ASSERT_TRUE(waitFor([&] {
        return ui->dropdownEntries() == QStringList({"Owner", "Admin", "Mod", "None"});
    }));
    ASSERT_TRUE(waitFor([&] { return https.requestLines().size() == 1; }, 30000));
    for (int i = 0; i < 5; ++i)
        state->build();
    ASSERT_TRUE(ui->pickRole("Admin"));
    ASSERT_TRUE(ui->pickRole("None"));
    ui->typeUserId("x");
    ui->pressApply();
    spin(1000);
    EXPECT_EQ(https.requestLines(), QStringList{"GET /latest.json HTTP/1.1"});
    EXPECT_TRUE(ui->dialogs().isEmpty()) << "build 9 is not newer";
    EXPECT_TRUE(capturedLog(QStringLiteral("rolvane.update")).isEmpty());
}

TEST_F(UpdatePromptTest, TheFirstBuildStartsTheCheckButItsRequestWaitsUntilTheWindowIsShown)
{
    // The window holds the request back until its first frame: TLS and the network stack would
    // hold up that frame. The check itself still starts in the first build, before the role list.
    state = std::make_unique<MyHomePageState>(serveManifest(manifest(R"({"build": 10})")));
    QSignalSpy prompts(state.get(), &MyHomePageState::updatePromptRequested);
    state->holdUpdateRequestUntilShown();
    state->build();
    EXPECT_TRUE(state->updateCheckStarted());
    EXPECT_EQ(state->findChild<UpdateCheck *>(), nullptr) << "the request went before the window was shown";
    // A whole role-list exchange completes meanwhile, and still no request reaches the server.
    ASSERT_TRUE(waitFor([&] { return state->roles() != QStringList{"Loading"}; }));
    EXPECT_EQ(https.connections(), 0);

    state->windowShown();
    ASSERT_TRUE(waitFor([&] { return prompts.count() == 1; }, 30000));
    EXPECT_EQ(https.requestLines(), QStringList{"GET /latest.json HTTP/1.1"});
    state->windowShown(); // a later frame sends nothing more
    spin(500);
    EXPECT_EQ(https.requestLines().size(), 1);
}

TEST_F(UpdatePromptTest, UpdateNowWithoutUpdaterSaysWhyAndKeepsTheScreen)
{
    const QString dir = install.path() + "/no updater here";
    ASSERT_TRUE(QDir().mkpath(dir));
    open(manifest(R"({"build": 10})"), dir);
    ASSERT_TRUE(waitFor([&] { return promptOpen(); }, 30000));
    ASSERT_TRUE(ui->pressDialogButton("Update Now"));
    // The prompt closes, and the failure shows alone.
    ASSERT_TRUE(
        waitFor([&] { return ui->dialogs().size() == 1 && ui->dialogs().last().title == "Update failed"; }));
    const QString message = ui->dialogs().last().message;
    EXPECT_TRUE(message.contains(dir + "/updater/updater")) << message.toStdString();
    EXPECT_TRUE(message.contains("does not exist")) << message.toStdString();
    ASSERT_EQ(capturedLog(QStringLiteral("rolvane.update")).size(), 1);
    EXPECT_TRUE(capturedLog(QStringLiteral("rolvane.update")).first().contains(message));

    ASSERT_TRUE(ui->pressDialogButton("Close"));
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    ASSERT_TRUE(ui->pickRole("Admin"));
    EXPECT_EQ(state->selectedRole(), "Admin");
}

TEST_F(UpdatePromptTest, TabReachesUpdateNowAndTheFailureKeepsTheFocus)
{
    const QString dir = install.path() + "/no updater here";
    ASSERT_TRUE(QDir().mkpath(dir));
    open(manifest(R"({"build": 10})"), dir);
    ASSERT_TRUE(waitFor(
        [&] { return promptOpen() && ui->dialogs().last().popup->property("opened").toBool(); }, 30000));
    EXPECT_EQ(ui->focusedControl(), "Later");
    EXPECT_TRUE(ui->focusShows());
    ASSERT_TRUE(ui->waitForDialogKeys());
    ui->key(Qt::Key_Tab);
    EXPECT_EQ(ui->focusedControl(), "Update Now");
    EXPECT_TRUE(ui->focusShows());
    ui->key(Qt::Key_Return);
    // The failure opens while the prompt closes, and keeps the focus the prompt gives back.
    ASSERT_TRUE(
        waitFor([&] { return ui->dialogs().size() == 1 && ui->dialogs().last().title == "Update failed"; }));
    spin(500);
    EXPECT_EQ(ui->focusedControl(), "Close");
    EXPECT_TRUE(ui->focusShows());
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    EXPECT_EQ(ui->focusedControl(), "input") << "the focus is back where it was before the prompt";
}

TEST_F(UpdatePromptTest, ThePromptWaitsForAPauseInTypingAndNoKeystrokeIsLost)
{
    ScreenSettings settings = serveManifest(manifest(R"({"build": 10})"));
    settings.executablePath = installWithUpdater() + "/rolvane";
    settings.typingPauseMs = 800;
    https.holdReplies();
    openWith(settings);

    // The operator types a character every 100 ms from the start.
    const QString id = "76561198000000000@steam#0123456789";
    qsizetype typed = 0;
    const auto typeOne = [&] {
        ui->type(id.mid(typed++, 1));
        spin(100);
    };
    // The request goes while typing goes on: its timing is the window's, not the operator's.
    while (typed < 5)
        typeOne();
    EXPECT_EQ(https.requestLines(), QStringList{"GET /latest.json HTTP/1.1"});

    // The newer build is found mid-word: the prompt waits while the keys keep coming, for longer
    // than the pause.
    https.releaseReplies();
    ASSERT_TRUE(waitFor([&] {
        typeOne();
        return state->updatePromptHeld();
    }));
    for (int i = 0; i < 12; ++i) {
        typeOne();
        ASSERT_TRUE(ui->dialogs().isEmpty()) << "the prompt opened after " << typed << " characters";
    }
    EXPECT_EQ(state->userIdController()->text(), id.left(typed)) << "every keystroke reached the field";

    // Once the keys stop, it opens after the pause; Return picks "Later".
    QElapsedTimer quiet;
    quiet.start();
    ASSERT_TRUE(waitFor([&] { return promptOpen() && ui->focusedControl() == "Later"; }));
    EXPECT_GE(quiet.elapsed(), 600);
    ASSERT_TRUE(ui->waitForDialogKeys());
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return ui->dialogs().isEmpty(); }));
    EXPECT_EQ(ui->focusedControl(), "input");
    EXPECT_EQ(state->userIdController()->text(), id.left(typed));
    spin(1000);
    EXPECT_FALSE(updaterRan());
    EXPECT_EQ(https.requestLines().size(), 1);
}

TEST_F(UpdatePromptTest, AnEarlyAnswerWaitsForAnOperatorAboutToType)
{
    ScreenSettings settings = serveManifest(manifest(R"({"build": 10})"));
    settings.executablePath = installWithUpdater() + "/rolvane";
    settings.typingPauseMs = 1500;
    QElapsedTimer sinceOpen;
    sinceOpen.start();
    openWith(settings);

    // The newer build is found before the operator has pressed a key: the window has only just
    // been shown, so the prompt still waits.
    ASSERT_TRUE(waitFor([&] { return state->updatePromptHeld(); }));
    EXPECT_TRUE(ui->dialogs().isEmpty());
    // The operator starts within the first second and types on past the pause.
    spin(int(std::max<qint64>(0, 800 - sinceOpen.elapsed())));
    const QString id = "76561198000000000@steam";
    for (const QChar ch : id) {
        ASSERT_TRUE(ui->dialogs().isEmpty()) << "the prompt opened while the operator typed";
        ui->type(QString(ch));
        spin(100);
    }
    EXPECT_EQ(state->userIdController()->text(), id) << "every keystroke reached the field";
    EXPECT_EQ(ui->focusedControl(), "input");

    QElapsedTimer quiet;
    quiet.start();
    ASSERT_TRUE(waitFor([&] { return promptOpen() && ui->focusedControl() == "Later"; }));
    EXPECT_GE(quiet.elapsed(), 1300);
}
