/*
 * Keeps each message that reaches the installed Qt handler as one line in a shared list and echoes
 * it to stderr. The mutex guards the list because Qt calls the handler on whichever thread logs.
 * Readers get a copy, so later messages leave it unchanged.
 */
#include "log_capture.h"

#include <QMutex>
#include <QRegularExpression>
#include <cstdio>

namespace rolvane::test {
namespace {

QMutex logMutex;
QStringList logLines;

void captureMessages(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    const QString line = QStringLiteral("%1: %2").arg(QString::fromUtf8(context.category), message);
    {
        // The lock ends before the print, so slow stderr output holds up no other thread.
        QMutexLocker lock(&logMutex);
        logLines.append(line);
    }
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

} // namespace

void captureLog()
{
    static const bool installed = [] {
        qInstallMessageHandler(captureMessages);
        return true;
    }();
    (void)installed;
}

QStringList capturedLog()
{
    captureLog();
    QMutexLocker lock(&logMutex);
    return logLines;
}

QStringList capturedLog(const QString &category)
{
    return capturedLog().filter(
        QRegularExpression(QStringLiteral("^%1: ").arg(QRegularExpression::escape(category))));
}

void clearCapturedLog()
{
    captureLog();
    QMutexLocker lock(&logMutex);
    logLines.clear();
}

} // namespace rolvane::test
