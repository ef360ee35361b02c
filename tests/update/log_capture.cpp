/*
 * Installs a Qt message handler before main runs, which keeps each message as a formatted line and
 * also prints it; the functions below return or clear those lines under the same mutex.
 */
#include "log_capture.h"

#include <QMutex>
#include <cstdio>

namespace rolvane::test {
namespace {

QMutex mutex;
QStringList lines;

void capture(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    const QString line = QStringLiteral("%1: %2").arg(QString::fromUtf8(context.category), message);
    {
        QMutexLocker lock(&mutex);
        lines.append(line);
    }
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

// Defined after mutex and lines, which must exist before the handler can run.
const bool installed = [] {
    qInstallMessageHandler(capture);
    return true;
}();

} // namespace

QStringList loggedLines()
{
    (void)installed;
    QMutexLocker lock(&mutex);
    return lines;
}

QStringList updateReports()
{
    return loggedLines().filter(QStringLiteral("rolvane.update: "));
}

void clearLog()
{
    QMutexLocker lock(&mutex);
    lines.clear();
}

} // namespace rolvane::test
