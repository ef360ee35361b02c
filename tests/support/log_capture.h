#pragma once
// Everything written to the diagnostic output while a test runs, kept for the test to read and
// still printed to stderr.

#include <QStringList>

namespace rolvane::test {

// Installs the capturing message handler (once; later calls do nothing). Reading or clearing the
// log installs it too.
void captureLog();
// The lines since the last clear, as "<category>: <message>".
QStringList capturedLog();
// Only the lines of one logging category, e.g. "rolvane.update".
QStringList capturedLog(const QString &category);
void clearCapturedLog();

} // namespace rolvane::test
