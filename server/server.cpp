#include "server.h"

#include "log.h"

#include <asio/post.hpp>
#include <csignal>
#include <cstdio>

namespace rolvane::server {
namespace {

std::chrono::steady_clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace

Server::Server(asio::io_context &loop, const ServerOptions &options, const RequestHandler &handler,
               CommitQueue &commits)
    : loop_(loop),
      options_(options), settings_{toDuration(options.idleTimeoutSeconds), toDuration(options.lingerSeconds),
                                   options.maxRequestBytes, options.maxContentBytes},
      handler_(handler), commits_(commits), acceptor_(loop), signals_(loop, SIGINT, SIGTERM), retry_(loop),
      sweep_(loop), limiter_(options.rate)
{
}

Result<asio::ip::tcp::endpoint> Server::listen()
{
    asio::error_code ec;
    const asio::ip::tcp::endpoint wanted(asio::ip::make_address(options_.listenAddress, ec),
                                         options_.listenPort);
    if (!ec)
        acceptor_.open(wanted.protocol(), ec);
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(wanted, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Failure{"cannot listen on " + options_.listenAddress + ":" +
                       std::to_string(options_.listenPort) + ": " + ec.message()};
    return acceptor_.local_endpoint();
}

void Server::start()
{
    signals_.async_wait([this](const asio::error_code &error, int signal) {
        if (error)
            return;
        logLine(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        stop();
    });
    accept();
    sweep();
}

void Server::sweep()
{
    // Deadlines are checked every 100 ms: time-outs are coarse by that much, and cost nothing
    // per request.
    sweep_.expires_after(std::chrono::milliseconds(100));
    sweep_.async_wait([this](const asio::error_code &error) {
        if (error || stopping_)
            return;
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Connection>> live;
        live.reserve(connections_.size());
        for (auto &[raw, weak] : connections_)
            if (auto connection = weak.lock())
                live.push_back(std::move(connection));
        for (auto &connection : live)
            connection->checkDeadline(now);
        sweep();
    });
}

void Server::stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    sweep_.cancel();
    signals_.cancel();
    // stop() may close a connection, which removes it from the map.
    std::vector<std::shared_ptr<Connection>> live;
    for (auto &[raw, weak] : connections_)
        if (auto connection = weak.lock())
            live.push_back(std::move(connection));
    for (auto &connection : live)
        connection->stop();
}

void Server::accept()
{
    acceptor_.async_accept(peer_, [this](const asio::error_code &error, asio::ip::tcp::socket socket) {
        onAccept(error, std::move(socket));
    });
}

void Server::onAccept(const asio::error_code &error, asio::ip::tcp::socket socket)
{
    if (stopping_ || error == asio::error::operation_aborted)
        return;
    if (error) {
        // Typically out of descriptors: pause instead of spinning on the failing accept.
        logLine("accept failed: " + error.message());
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](const asio::error_code &e) {
            if (!e && !stopping_)
                accept();
        });
        return;
    }
    auto connection = std::make_shared<Connection>(
        std::move(socket), peer_, settings_, handler_,
        [this](std::vector<Change> changes, std::function<void(std::optional<std::string>)> done) {
            commit(std::move(changes), std::move(done));
        },
        [this](Connection *closed) { connections_.erase(closed); });
    connections_.emplace(connection.get(), connection);
    if (!allowed(connection->ip()))
        connection->refuse("address not allowed");
    else if (!limiter_.admit(connection->address(), RateLimiter::Clock::now()))
        connection->refuse("too many requests: at most " +
                           std::to_string(static_cast<long long>(options_.rate)) +
                           " per second from one address");
    else
        connection->start();
    accept();
}

bool Server::allowed(const asio::ip::address &address) const
{
    for (const auto &range : options_.allow)
        if (range.contains(address))
            return true;
    return false;
}

void Server::commit(std::vector<Change> changes, std::function<void(std::optional<std::string>)> done)
{
    // The tracked executor keeps the loop running until every reply that waits on the disk is sent.
    auto loop = asio::prefer(loop_.get_executor(), asio::execution::outstanding_work.tracked);
    commits_.submit(std::move(changes), [loop, done = std::move(done)](std::optional<std::string> error) {
        asio::post(loop, [done, error = std::move(error)]() { done(error); });
    });
}

} // namespace rolvane::server
