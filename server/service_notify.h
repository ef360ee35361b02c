#pragma once
// Tells systemd how the server is doing, with the datagrams of its notify protocol (sd_notify(3)):
// READY=1 once it serves, a STATUS= line every few seconds, STOPPING=1 on a signal, and WATCHDOG=1
// at half the watchdog interval. The keep-alives are sent by a timer on the event loop itself, so a
// loop that is stuck stops them and systemd restarts the server.
//
// The protocol is a few lines over an AF_UNIX datagram socket, written here directly rather than
// linking libsystemd: nothing more to load into the sandboxed service, and nothing at all happens
// without NOTIFY_SOCKET (a start by hand, a test, another service manager).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rolvane::server {

class ServiceNotifier {
public:
    static constexpr auto kStatusInterval = std::chrono::seconds(5);

    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    // Keep-alives are sent at most this often, whatever WATCHDOG_USEC asks for.
    static constexpr std::chrono::milliseconds kMinKeepAlive{50};
    // While a long step holds up the start, systemd's start timeout is pushed out this often, each
    // time by three intervals. ROLVANE_START_EXTEND_MS overrides the interval (for tests).
    static constexpr std::chrono::milliseconds kExtendInterval{10000};

    explicit ServiceNotifier(asio::io_context &loop);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    bool enabled() const { return fd_ >= 0; }
    // Zero when systemd watches nothing.
    std::chrono::microseconds watchdogInterval() const { return watchdog_; }

    // The server listens and its store is open: READY=1, then the keep-alives and, every
    // kStatusInterval, STATUS= with what `status` says.
    void ready(std::function<std::string()> status);
    // A signal asked the server to stop: STOPPING=1. Keep-alives go on while replies are finished.
    void stopping();
    // The loop is about to end: no more timers.
    void stop();

    // A long step before READY=1 (a schema upgrade, before the loop runs): from a thread of its own,
    // EXTEND_TIMEOUT_USEC= now and every extend interval, with STATUS=what, until stillStartingDone().
    void stillStarting(const std::string &what);
    void stillStartingDone();

    // One datagram; false when it could not be sent (or nothing listens).
    bool send(std::string_view state);

private:
    void keepAlive();
    void reportStatus();

    asio::steady_timer watchdogTimer_;
    asio::steady_timer statusTimer_;
    std::function<std::string()> status_;
    std::string address_; // NOTIFY_SOCKET, '@' turned into the abstract namespace's NUL
    std::chrono::microseconds watchdog_{0};
    int fd_ = -1;
    bool stopped_ = false;
    std::chrono::milliseconds extendInterval_ = kExtendInterval;
    std::thread extender_;
    std::mutex extendMutex_;
    std::condition_variable extendWake_;
    bool extending_ = false;
};

} // namespace rolvane::server
