#pragma once
// Everything written to the diagnostic output while a test runs, kept for the test to read and
// still printed to stderr.

#include <QStringList>

namespace rolvane::test {

// Installs the capturing message handler (once; later calls do nothing).
void captureLog();
// The lines since the last clear, as "<category>: <message>".
QStringList capturedLog();
void clearCapturedLog();

} // namespace rolvane::test
