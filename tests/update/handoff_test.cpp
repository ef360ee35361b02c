// The hand-off on real processes: the real tool, installed in a folder whose name holds a space
// and a single quote and started through a symbolic link, finds a newer build, is told "Update
// Now", starts the updater beside it and exits with status 0; the updater outlives it.

#include "https_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace rolvane::test;

namespace {

// The tool stamps its button press with the same steady clock, which on Linux has one origin for
// all processes, so its times and the test's can be subtracted.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The probe lets the system pick a free port and closes on return, which leaves a port number that
// nothing listens on.
quint16 portWithoutListener()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Records how it was started, waits until the test has seen the tool exit, then writes to its
// output (fatal if that were a pipe to the gone tool) and leaves a mark that it finished.
const char kUpdaterScript[] = R"sh(#!/bin/sh
rec="$ROLVANE_TEST_RECORD"
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
sid=$(cut -d' ' -f6 /proc/$$/stat)
printf 'argc=%s\nself=%s\ncwd=%s\nmarker=%s\nsid=%s\nstdin=%s\nstdout=%s\nstderr=%s\n' \
  "$#" "$0" "$(pwd)" "$ROLVANE_TEST_MARKER" "$sid" "$stdin" "$stdout" "$stderr" > "$rec/started.tmp"
mv "$rec/started.tmp" "$rec/started"
i=0
while [ ! -e "$rec/go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
i=0
while [ $i -lt 200 ]; do echo "updating $i"; echo "progress $i" >&2; i=$((i+1)); done
echo done > "$rec/finished"
)sh";

// Each test gets its own folder tree, server and tool process. What the tool prints arrives
// through signal handlers as the test waits, and they fill lines, errors and finishedAt.
class HandoffTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        installDir = tmp.path() + "/Tool's install dir";
        records = tmp.path() + "/records";
        workDir = tmp.path() + "/work";
        for (const QString &dir : {installDir, records, workDir, tmp.path() + "/bin"})
            ASSERT_TRUE(QDir().mkpath(dir));
        // Copied rather than linked, so that the real file sits in the folder with the space and
        // the quote. The link in bin leads there, and the updater has to be looked for beside the
        // target.
        ASSERT_TRUE(QFile::copy(QStringLiteral(ROLVANE_HANDOFF_TOOL), installDir + "/rolvane"));
        link = tmp.path() + "/bin/rolvane";
        ASSERT_TRUE(QFile::link(installDir + "/rolvane", link));
        https.serve("/latest.json", HttpsServer::reply(200, "application/json", R"({"build": 10})"));
    }

    void TearDown() override
    {
        QFile go(records + "/go"); // lets a waiting updater end
        // Opening creates the file, and an empty one is enough, since the script only tests that
        // it exists. Without it a waiting script would poll for 600 × 0.1 s, about a minute.
        go.open(QIODevice::WriteOnly);
        // The tool is stopped here because its handlers write to fields declared after it, which
        // are destroyed first.
        if (tool.state() != QProcess::NotRunning) {
            tool.kill();
            tool.waitForFinished(10000);
        }
    }

    void writeUpdater(bool executable)
    {
        ASSERT_TRUE(QDir().mkpath(installDir + "/updater"));
        QFile script(updaterPath());
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(kUpdaterScript);
        // Closed before anything starts it: Linux refuses to execute a file that is open for
        // writing.
        script.close();
        auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable)
            permissions |= QFileDevice::ExeOwner;
        ASSERT_TRUE(script.setPermissions(permissions));
    }
    QString updaterPath() const { return installDir + "/updater/updater"; }

    void startTool()
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("ROLVANE_TEST_MANIFEST_URL", https.url("/latest.json").toString());
        env.insert("ROLVANE_TEST_ROLE_PORT", QString::number(portWithoutListener()));
        env.insert("ROLVANE_TEST_RECORD", records);
        env.insert("ROLVANE_TEST_MARKER", "from the tool's environment");
        // The tool's exit status is under test, not what a leak checker finds at exit.
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        tool.setProcessEnvironment(env);
        tool.setWorkingDirectory(workDir);
        // Connected before the start, so that no early line is missed. A line still without its
        // line feed stays in the process's buffer until the rest comes; chopped(1) drops the line
        // feed.
        QObject::connect(&tool, &QProcess::readyReadStandardOutput, [this] {
            while (tool.canReadLine())
                lines.append(QString::fromUtf8(tool.readLine()).chopped(1));
        });
        QObject::connect(&tool, &QProcess::readyReadStandardError,
                         [this] { errors += QString::fromUtf8(tool.readAllStandardError()); });
        QObject::connect(&tool, &QProcess::finished, [this] { finishedAt = steadyMs(); });
        tool.start(link, {});
        ASSERT_TRUE(tool.waitForStarted(30000)) << tool.errorString().toStdString();
    }

    // The first line of the tool's report that starts with the prefix, once it has come.
    QString waitForLine(const QString &prefix, int timeoutMs = 60000)
    {
        // Each pass searches from the first line, so a line that came before the call is found at
        // once. The result stays empty if the time runs out or the tool ends without such a line,
        // so a crash fails the test without the full wait.
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                for (const auto &line : lines)
                    if (line.startsWith(prefix)) {
                        found = line;
                        return true;
                    }
                return tool.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }

    // The script writes under a temporary name and then renames, so the file is complete as soon
    // as it exists. Each line is split at its first =, which lets a value hold more of them. A
    // missing file gives an empty hash.
    QHash<QString, QString> startRecord() const
    {
        QFile file(records + "/started");
        QHash<QString, QString> out;
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const auto eq = line.indexOf('=');
            if (eq > 0)
                out.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return out;
    }

    QTemporaryDir tmp;
    QString installDir, records, workDir, link;
    HttpsServer https;
    QProcess tool;
    QStringList lines;
    QString errors;
    qint64 finishedAt = 0;
};

} // namespace

TEST_F(HandoffTest, UpdateNowStartsTheUpdaterAndExitsWithStatus0)
{
    writeUpdater(true);
    startTool();
    ASSERT_FALSE(waitForLine("dialog\tUpdate available\t").isEmpty()) << errors.toStdString();
    const QString pressed = waitForLine("pressed\t");
    ASSERT_FALSE(pressed.isEmpty()) << errors.toStdString();
    const qint64 pressedAt = pressed.section('\t', 1).toLongLong();

    ASSERT_TRUE(QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 60000))
        << "the tool kept running";
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    // Runs from just before the press to when the test sees the exit, so it can only be longer
    // than the real delay. A press at 1000 and an exit at 1900 give 900, within the bounds.
    const qint64 delay = finishedAt - pressedAt;
    EXPECT_GE(delay, 700) << "exited before the delay";
    EXPECT_LE(delay, 5000);
    // The tool has ended, so this does not wait and only looks through the lines already received.
    EXPECT_EQ(waitForLine("dialog\tUpdate failed"), QString());

    // The updater was started and is still waiting, after the tool has gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(records + "/started"); }, 30000));
    EXPECT_FALSE(QFile::exists(records + "/finished"));
    const auto started = startRecord();
    EXPECT_EQ(started.value("argc"), "0");
    EXPECT_EQ(started.value("self"), updaterPath()) << "the updater of the link's target";
    EXPECT_EQ(started.value("cwd"), workDir);
    EXPECT_EQ(started.value("marker"), "from the tool's environment");
    EXPECT_EQ(started.value("stdin"), "/dev/null");
    EXPECT_EQ(started.value("stdout"), "/dev/null");
    EXPECT_EQ(started.value("stderr"), "/dev/null");
    // QProcess by default leaves the tool in the test's session, so getsid(0) gives the tool's
    // session as well.
    EXPECT_NE(started.value("sid").toLongLong(), qint64(getsid(0)))
        << "the updater shares the tool's session";

    // It writes to its output now, and still runs to its end.
    QFile go(records + "/go");
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(records + "/finished"); }, 30000))
        << "the updater did not finish";
}

// The executable flag counts only when installUpdater is true; reason is text that the error
// dialog must contain.
struct FailureCase {
    const char *name;
    bool installUpdater;
    bool executable;
    const char *reason;
};

// GoogleTest calls this to show the parameter by its name, not as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class HandoffFailureTest : public HandoffTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandoffFailureTest, SaysWhyAndKeepsRunning)
{
    const auto &c = GetParam();
    if (c.installUpdater)
        writeUpdater(c.executable);
    startTool();
    ASSERT_FALSE(waitForLine("pressed\t").isEmpty()) << errors.toStdString();
    const QString failed = waitForLine("dialog\tUpdate failed\t");
    ASSERT_FALSE(failed.isEmpty()) << errors.toStdString();
    // The report is dialog, title, message, so field 2 up to the end of the line is the message.
    const QString message = failed.section('\t', 2);
    EXPECT_TRUE(message.contains(updaterPath())) << message.toStdString();
    EXPECT_TRUE(message.contains(c.reason)) << message.toStdString();

    QTest::qWait(2000); // well past the exit delay
    EXPECT_EQ(tool.state(), QProcess::Running) << "the tool quit without an update";
    EXPECT_TRUE(errors.contains("rolvane.update") || errors.contains("unhandled error"))
        << errors.toStdString();
    EXPECT_FALSE(QFile::exists(records + "/started"));
}

// The case name becomes the last part of the test's name, as in
// SaysWhyAndKeepsRunning/MissingUpdater, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Handoff, HandoffFailureTest,
                         ::testing::Values(FailureCase{"MissingUpdater", false, false, "does not exist"},
                                           FailureCase{"UpdaterNotExecutable", true, false,
                                                       "not an executable"}),
                         [](const auto &p) { return std::string(p.param.name); });
