// rolvane-server: the reference role server, and its subcommands.

#include "audit_archive.h"
#include "dump.h"
#include "log.h"
#include "metrics_http.h"
#include "open_store.h"
#include "options.h"
#include "request_handler.h"
#include "role_catalog.h"
#include "server.h"
#include "service_notify.h"
#include "store/commit_queue.h"
#include "store/store.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <exception>
#include <iostream>
#include <memory>

using namespace rolvane::server;

namespace {

std::string endpointText(const asio::ip::tcp::endpoint &endpoint)
{
    const auto address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// Descriptors kept aside for the database, its write-ahead log, the log and the listener.
constexpr std::size_t kReservedDescriptors = 64;

// Raises the descriptor limit to its hard maximum and returns it; the connection cap must fit
// under it, or accept() would fail with EMFILE for everyone.
std::size_t raiseDescriptorLimit()
{
#ifdef _WIN32
    return 1 << 20;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
#endif
}

std::string hostName()
{
#ifndef _WIN32
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0])
        return name;
#endif
    return "rolvane-server";
}

// A password written into --db is overwritten where the process's arguments live, which is what
// ps and /proc/PID/cmdline show: with the connection string as it may be shown when that fits,
// padded with NULs. Returns whether one was hidden. (Until this runs, and in the shell's history, it
// is visible: the file, the environment or libpq's password file are the ways that never show it.)
bool hidePasswordArguments(int argc, char **argv)
{
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        char *value = nullptr;
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], "--db=", 5) == 0)
            value = argv[i] + 5;
        if (!value || !mayHoldPassword(value))
            continue;
        const std::size_t size = std::strlen(value);
        std::string shown = redactedDb(value);
        if (shown.size() > size)
            shown = std::string("hidden").substr(0, size);
        std::memset(value, 0, size);
        std::memcpy(value, shown.data(), shown.size());
        hidden = true;
    }
    return hidden;
}

int serve(ServerOptions options)
{
    auto roles = options.rolesFile.empty() ? rolvane::Result<RoleCatalog>(RoleCatalog::demo())
                                           : RoleCatalog::load(options.rolesFile);
    if (!roles) {
        std::fprintf(stderr, "rolvane-server: %s\n", roles.error().c_str());
        return 1;
    }
    if (options.name.empty())
        options.name = hostName();
    // The loop outlives the writer thread, which posts completions to it: should anything throw
    // out of run(), the queue is destroyed (and its thread joined) first.
    asio::io_context loop(1);
    ServiceNotifier notifier(loop);
    // Building the audit indexes of a large store can outlast systemd's start timeout, and a start
    // killed half-way would only begin again: the service manager hears that the start goes on.
    std::chrono::steady_clock::time_point indexBuildStart;
    auto store = openStore(options.dbPath, options.name, false, [&](bool done) {
        if (!done) {
            logLine("building the audit indexes (once, after an upgrade)...");
            flushLog();
            notifier.stillStarting("building the audit indexes (once, after an upgrade)");
            indexBuildStart = std::chrono::steady_clock::now();
            return;
        }
        notifier.stillStartingDone();
        char took[32];
        std::snprintf(
            took, sizeof took, "%.1f",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - indexBuildStart).count());
        logLine(std::string("the audit indexes are built, in ") + took + " s");
    });
    // Also when the upgrade failed half-way.
    notifier.stillStartingDone();
    if (!store) {
        std::fprintf(stderr, "rolvane-server: %s\n", store.error().c_str());
        return 1;
    }
    // Connections owed a commit have a budget of their own, up to as many again (see Server).
    const std::size_t descriptors = raiseDescriptorLimit();
    if (2 * options.maxConnections + kReservedDescriptors > descriptors) {
        const std::size_t fitting =
            descriptors > 3 * kReservedDescriptors ? (descriptors - kReservedDescriptors) / 2 : 16;
        logLine("--max-connections " + std::to_string(options.maxConnections) + " does not fit under the " +
                std::to_string(descriptors) + " descriptors allowed: using " + std::to_string(fitting));
        options.maxConnections = fitting;
    }
    const RequestHandler handler(roles.value());
    CommitQueue commits(*store.value());
    Server server(loop, options, handler, commits);
    auto endpoint = server.listen();
    if (!endpoint) {
        std::fprintf(stderr, "rolvane-server: %s\n", endpoint.error().c_str());
        return 1;
    }
    std::string allow;
    for (const auto &range : options.allow) {
        if (!allow.empty())
            allow += ',';
        allow += range.text();
    }
    logLine("listening on " + endpointText(endpoint.value()) + " db=" + quoted(redactedDb(options.dbPath)) +
            " name=" + quoted(options.name) + " roles=" + std::to_string(roles.value().names().size()) +
            " allow=" + allow + " max_connections=" + std::to_string(options.maxConnections) +
            " per_address=" + std::to_string(options.maxConnectionsPerAddress));
    // Tests and scripts read the actual port from this line.
    flushLog();
    std::printf("listening on %s\n", endpointText(endpoint.value()).c_str());
    std::fflush(stdout);
    const std::size_t roleCount = roles.value().names().size();
    const double startTime =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto databaseUp = [&commits] { return commits.stats().databaseUp.load(std::memory_order_relaxed); };
    std::unique_ptr<MetricsEndpoint> metrics;
    if (!options.metricsAddress.empty()) {
        metrics = std::make_unique<MetricsEndpoint>(
            loop, options.allow, options.rate,
            [&] {
                Metrics::Gauges gauges;
                gauges.openConnections = server.openConnections();
                gauges.commitQueueDepth = commits.depth();
                gauges.roles = roleCount;
                gauges.databaseUp = databaseUp();
                gauges.reconnects = commits.stats().reconnects.load(std::memory_order_relaxed);
                gauges.commitSeconds = commits.stats().commitSeconds.snapshot();
                gauges.commitBatch = commits.stats().batch.snapshot();
                gauges.startTime = startTime;
                return server.metrics().render(gauges);
            },
            [&]() -> std::optional<std::string> {
                if (server.stopping())
                    return "stopping";
                if (!databaseUp())
                    return "the database is unreachable";
                return std::nullopt;
            });
        auto at = metrics->listen(options.metricsAddress, options.metricsPort);
        if (!at) {
            std::fprintf(stderr, "rolvane-server: %s\n", at.error().c_str());
            return 1;
        }
        logLine("metrics on http://" + endpointText(at.value()) + "/metrics");
        flushLog();
        std::printf("metrics on %s\n", endpointText(at.value()).c_str());
        std::fflush(stdout);
    }
    server.onStop([&notifier] { notifier.stopping(); },
                  [&] {
                      if (metrics)
                          metrics->stop();
                      notifier.stop();
                  });
    server.start();
    if (metrics)
        metrics->start();
    // Requests per second since the last status line.
    auto lastTotal = server.metrics().requestsTotal();
    auto lastAt = std::chrono::steady_clock::now();
    notifier.ready([&] {
        const auto now = std::chrono::steady_clock::now();
        const auto total = server.metrics().requestsTotal();
        const double seconds = std::chrono::duration<double>(now - lastAt).count();
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f",
                      seconds > 0 ? static_cast<double>(total - lastTotal) / seconds : 0.0);
        lastTotal = total;
        lastAt = now;
        return std::to_string(server.openConnections()) + " connections, " + rate + " requests/s, database " +
               (databaseUp() ? "up" : "down");
    });
    // A handler that throws ends only what it was doing: the loop goes on with everything else.
    for (;;) {
        try {
            loop.run();
            break;
        } catch (const std::exception &e) {
            logLine(std::string("an event handler failed, serving on: ") + e.what());
        }
    }
    commits.stop();
    logLine("stopped");
    flushLog();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef SIGPIPE
    // A client that vanishes mid-reply is an error value on its socket, not the end of the server.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    auto command = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (hidePasswordArguments(argc, argv))
        logLine(std::string("the password given in --db is hidden from the process's arguments now, but was "
                            "visible until the start: give it in libpq's password file (~/.pgpass or "
                            "PGPASSFILE), or the connection string with --db-file or ") +
                kDbEnvironment);
    flushLog();
    if (command) {
        CommandLine resolved = command.value();
        if (auto found = resolveDatabase(resolved.options, std::getenv(kDbEnvironment)); !found)
            command = rolvane::Failure{found.error()};
        else
            command = std::move(resolved);
    }
    if (!command) {
        std::fprintf(stderr, "rolvane-server: %s\n(see rolvane-server --help)\n", command.error().c_str());
        return 2;
    }
    try {
        switch (command->mode) {
        case Mode::Help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case Mode::Assignments:
            return printAssignments(command->options.dbPath, std::cout);
        case Mode::Audit:
            return printAudit(command->options.dbPath, command->audit, std::cout);
        case Mode::AuditArchive:
            return archiveAudit(command->options.dbPath, command->archiveBefore, command->archiveTo,
                                hostName(), std::cout);
        case Mode::Serve:
            return serve(command->options);
        }
    } catch (const std::exception &e) {
        logLine(std::string("fatal: ") + e.what());
    }
    flushLog();
    return 1;
}
