/*
 * Defines the logging categories and prints each reported message as a warning, without QDebug's
 * quotes and escapes.
 */
#include "log/report.h"

Q_LOGGING_CATEGORY(lcBackend, "rolvane.backend")
Q_LOGGING_CATEGORY(lcScreen, "rolvane.screen")
Q_LOGGING_CATEGORY(lcUpdate, "rolvane.update")

namespace rolvane {

void reportUnhandled(const QLoggingCategory &category, const QString &message)
{
    qCWarning(category).noquote() << "unhandled error:" << message;
}

} // namespace rolvane
