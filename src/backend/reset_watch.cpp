#include "backend/reset_watch.h"

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace rolvane {

ResetWatch::~ResetWatch()
{
    release();
}

void ResetWatch::watch(qintptr socketDescriptor)
{
    release();
#ifdef Q_OS_LINUX
    if (socketDescriptor >= 0)
        fd_ = ::fcntl(static_cast<int>(socketDescriptor), F_DUPFD_CLOEXEC, 0);
#else
    Q_UNUSED(socketDescriptor);
#endif
}

bool ResetWatch::wasReset() const
{
#ifdef Q_OS_LINUX
    if (fd_ < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    // An orderly close leaves the connection half-open (CLOSE_WAIT, or on past it once we have
    // closed our side too); a reset takes it straight to CLOSE.
    return info.tcpi_state == TCP_CLOSE;
#else
    return false;
#endif
}

void ResetWatch::release()
{
#ifdef Q_OS_LINUX
    if (fd_ >= 0)
        ::close(fd_);
#endif
    fd_ = -1;
}

} // namespace rolvane
