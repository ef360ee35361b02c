#pragma once
// The PEM certificates embedded at build time from ROLVANE_EXTRA_CA_FILE (empty when none), which
// the update check trusts besides the platform's roots. The definition is generated.

#include <QByteArray>

namespace rolvane {

QByteArray extraCaPem();

} // namespace rolvane
