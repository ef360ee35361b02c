#pragma once
// Closes only the sending direction of a connected socket; QTcpSocket has no call for it.

#include <QtGlobal>

namespace rolvane {

// Returns false when the descriptor is not a connected socket any more.
bool shutdownSend(qintptr socketDescriptor);

} // namespace rolvane
