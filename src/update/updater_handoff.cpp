#include "update/updater_handoff.h"

#include "update/updater_launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace rolvane {

Result<QString> UpdaterHandoff::start(const QString &executablePath)
{
    const Platform platform = currentPlatform();
    // Qt writes '/' everywhere; the updater path is cut at the platform's own separator.
    const std::string updater = updaterPath(platform, QDir::toNativeSeparators(executablePath).toStdString());
    const QString updaterQ = QString::fromStdString(updater);
    const QFileInfo info(updaterQ);
    if (!info.exists())
        return Failure{"The updater " + updater + " does not exist."};
    if (!info.isFile() || !info.isExecutable())
        return Failure{"The updater " + updater + " is not an executable file."};

    const ShellCommand command = shellCommand(platform, updater);
    QStringList arguments;
    for (const auto &argument : command.arguments)
        arguments.append(QString::fromStdString(argument));
    QProcess shell;
    shell.setProgram(QString::fromStdString(command.program));
#ifdef Q_OS_WIN
    // The words are quoted already; Windows passes the command line as it is.
    shell.setNativeArguments(arguments.join(u' '));
#else
    shell.setArguments(arguments);
#endif
    // Nothing reads the updater's output and nothing writes to it: a pipe to the tool would kill
    // it at its first write after the tool has gone. Detached, it runs in a session of its own.
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    if (!shell.startDetached())
        return Failure{"The updater " + updater +
                       " could not be started: " + shell.errorString().toStdString()};
    return updaterQ;
}

QString UpdaterHandoff::runningExecutablePath()
{
    const QString path = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QFileInfo(path).absoluteFilePath() : resolved;
}

} // namespace rolvane
