#pragma once
// The updater's window on Windows: the build being installed, its notes, the download's progress,
// a status line with each step and refusal, and Cancel. The work runs on a thread of its own; the
// window only shows what it reports, and passes on the user's Cancel.

#include "update_run.h"

#include <functional>

namespace rolvane::updater {

// The window's class name and its controls' ids, for tests that look for them. The button is
// IDCANCEL, so that Escape presses it.
inline constexpr wchar_t windowClassName[] = L"RolvaneUpdaterWindow";
enum WindowControl : int {
    buildId = 100,
    notesLabelId,
    notesId,
    progressLabelId,
    bytesId,
    progressId,
    statusId
};

// Shows the window and runs `work` on another thread with a reporter that shows each report in the
// window and passes it on to `log`. After a success (0) the window closes by itself; after a
// refusal it stays, its button now "Close", until the user closes it. Returns what `work` returned.
int runInWindow(const std::function<int(Reporter &)> &work, Reporter &log);

} // namespace rolvane::updater
