#pragma once
// The updater starts a newly installed build with ROLVANE_HEALTH_MARKER naming a file; the build
// writes it once its window has shown its first frame, and the updater keeps the build only then.

namespace rolvane {

// Writes the marker named by ROLVANE_HEALTH_MARKER, if the variable is set; nothing otherwise.
// A marker that cannot be written is not an error of the tool's: the updater then rolls back.
void writeHealthMarker();

} // namespace rolvane
