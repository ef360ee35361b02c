#include "service_notify.h"

#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#ifdef __linux__
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace rolvane::server {

ServiceNotifier::ServiceNotifier(asio::io_context &loop) : watchdogTimer_(loop), statusTimer_(loop)
{
#ifdef __linux__
    const char *socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath)
        return;
    address_ = socketPath;
    sockaddr_un probe{};
    if ((address_[0] != '/' && address_[0] != '@') || address_.size() >= sizeof probe.sun_path) {
        logLine("NOTIFY_SOCKET is not a socket path: not telling the service manager anything");
        return;
    }
    if (address_[0] == '@')
        address_[0] = '\0';
    // Non-blocking: a service manager that does not read never holds up the loop.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    if (const char *usec = std::getenv("WATCHDOG_USEC")) {
        const char *pid = std::getenv("WATCHDOG_PID");
        const long long value = std::atoll(usec);
        // The watchdog is meant for the process it names, when it names one.
        if (value > 0 && (!pid || std::atoll(pid) == static_cast<long long>(::getpid())))
            watchdog_ = std::chrono::microseconds(value);
    }
    if (const char *ms = std::getenv("ROLVANE_START_EXTEND_MS"); ms && std::atoll(ms) > 0)
        extendInterval_ = std::chrono::milliseconds(std::atoll(ms));
#else
    (void)loop;
#endif
}

ServiceNotifier::~ServiceNotifier()
{
    stillStartingDone();
#ifdef __linux__
    if (fd_ >= 0)
        ::close(fd_);
#endif
}

bool ServiceNotifier::send(std::string_view state)
{
#ifdef __linux__
    if (fd_ < 0)
        return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address_.data(), address_.size());
    // An abstract address is exactly its bytes long; a path ends with its NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                               (address_[0] == '\0' ? 0 : 1));
    return ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                    length) == static_cast<ssize_t>(state.size());
#else
    (void)state;
    return false;
#endif
}

void ServiceNotifier::ready(std::function<std::string()> status)
{
    if (!enabled())
        return;
    status_ = std::move(status);
    send("READY=1\nSTATUS=" + status_());
    if (watchdog_.count() > 0)
        keepAlive();
    statusTimer_.expires_after(kStatusInterval);
    statusTimer_.async_wait([this](const asio::error_code &error) {
        if (!error)
            reportStatus();
    });
}

void ServiceNotifier::keepAlive()
{
    if (stopped_)
        return;
    send("WATCHDOG=1");
    // A floor on the interval: a tiny WATCHDOG_USEC would otherwise keep the loop busy sending
    // keep-alives. Systemd's own watchdog granularity is far coarser than this.
    watchdogTimer_.expires_after(std::max<std::chrono::microseconds>(watchdog_ / 2, kMinKeepAlive));
    watchdogTimer_.async_wait([this](const asio::error_code &error) {
        if (!error)
            keepAlive();
    });
}

void ServiceNotifier::reportStatus()
{
    if (stopped_)
        return;
    send("STATUS=" + status_());
    statusTimer_.expires_after(kStatusInterval);
    statusTimer_.async_wait([this](const asio::error_code &error) {
        if (!error)
            reportStatus();
    });
}

void ServiceNotifier::stillStarting(const std::string &what)
{
    if (!enabled() || extender_.joinable())
        return;
    extending_ = true;
    // Asks for three intervals each time: one late wake-up of this thread on a loaded machine does
    // not let the start timeout run out.
    const std::string extend =
        "EXTEND_TIMEOUT_USEC=" +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(3 * extendInterval_).count()) +
        "\nSTATUS=" + what;
    extender_ = std::thread([this, extend] {
        std::unique_lock lock(extendMutex_);
        do
            send(extend);
        while (!extendWake_.wait_for(lock, extendInterval_, [this] { return !extending_; }));
    });
}

void ServiceNotifier::stillStartingDone()
{
    if (!extender_.joinable())
        return;
    {
        std::lock_guard lock(extendMutex_);
        extending_ = false;
    }
    extendWake_.notify_all();
    extender_.join();
}

void ServiceNotifier::stopping()
{
    if (!enabled())
        return;
    send("STOPPING=1\nSTATUS=stopping: finishing the replies still owed");
    statusTimer_.cancel();
}

void ServiceNotifier::stop()
{
    stopped_ = true;
    watchdogTimer_.cancel();
    statusTimer_.cancel();
}

} // namespace rolvane::server
