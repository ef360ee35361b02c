#pragma once
// The report of unhandled errors: every failure that nothing else shows is written to the
// diagnostic output (stderr) through the logging category of its area.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcBackend)
Q_DECLARE_LOGGING_CATEGORY(lcScreen)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

namespace rolvane {

void reportUnhandled(const QLoggingCategory &category, const QString &message);

} // namespace rolvane
