// rolvane-server: the reference role server, and its read-only subcommands.

#include "commit_queue.h"
#include "dump.h"
#include "log.h"
#include "options.h"
#include "request_handler.h"
#include "role_catalog.h"
#include "server.h"
#include "store.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

using namespace rolvane::server;

namespace {

std::string endpointText(const asio::ip::tcp::endpoint &endpoint)
{
    const auto address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

int serve(const ServerOptions &options)
{
    auto roles = options.rolesFile.empty() ? rolvane::Result<RoleCatalog>(RoleCatalog::demo())
                                           : RoleCatalog::load(options.rolesFile);
    if (!roles) {
        std::fprintf(stderr, "rolvane-server: %s\n", roles.error().c_str());
        return 1;
    }
    auto store = Store::open(options.dbPath);
    if (!store) {
        std::fprintf(stderr, "rolvane-server: %s\n", store.error().c_str());
        return 1;
    }
    CommitQueue commits(*store.value());
    const RequestHandler handler(roles.value());
    asio::io_context loop(1);
    Server server(loop, options, handler, commits);
    auto endpoint = server.listen();
    if (!endpoint) {
        std::fprintf(stderr, "rolvane-server: %s\n", endpoint.error().c_str());
        return 1;
    }
    std::string allow;
    for (const auto &range : options.allow)
        allow += (allow.empty() ? "" : ",") + range.text();
    logLine("listening on " + endpointText(endpoint.value()) + " db=" + quoted(options.dbPath) +
            " roles=" + std::to_string(roles.value().names().size()) + " allow=" + allow);
    // Tests and scripts read the actual port from this line.
    std::printf("listening on %s\n", endpointText(endpoint.value()).c_str());
    std::fflush(stdout);
    server.start();
    loop.run();
    commits.stop();
    logLine("stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef SIGPIPE
    // A client that vanishes mid-reply is an error value on its socket, not the end of the server.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const auto command = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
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
            return printAudit(command->options.dbPath, std::cout);
        case Mode::Serve:
            return serve(command->options);
        }
    } catch (const std::exception &e) {
        logLine(std::string("fatal: ") + e.what());
    }
    return 1;
}
