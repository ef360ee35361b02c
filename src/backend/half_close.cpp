/*
 * Passes a native descriptor to the platform's own shutdown call; the descriptor itself stays
 * open.
 */
#include "backend/half_close.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace rolvane {

bool shutdownSend(qintptr socketDescriptor)
{
    // Qt gives -1 for a socket without a descriptor.
    if (socketDescriptor < 0)
        return false;
#ifdef Q_OS_WIN
    return ::shutdown(static_cast<SOCKET>(socketDescriptor), SD_SEND) == 0;
#else
    return ::shutdown(static_cast<int>(socketDescriptor), SHUT_WR) == 0;
#endif
}

} // namespace rolvane
