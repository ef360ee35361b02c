#pragma once
// Everything the tests' process writes to the diagnostic output, kept for the checks and still
// written to stderr.

#include <QStringList>

namespace rolvane::test {

// Lines as "<category>: <message>".
QStringList loggedLines();
// The lines of the update check's category.
QStringList updateReports();
void clearLog();

} // namespace rolvane::test
