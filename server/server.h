#pragma once
// The listener: accepts connections on one event loop thread, applies the allowlist and the
// rate limit, and stops cleanly on SIGINT or SIGTERM.
//
// Threads: everything network-facing runs on this loop; the only other thread is the
// CommitQueue's writer, which does the fsyncs and posts each completion back here. So no
// socket, connection or rate-limit state is shared between threads, and a slow disk delays
// only the replies to assignments, never the role lists or the accepting of connections.

#include "commit_queue.h"
#include "connection.h"
#include "options.h"
#include "rate_limiter.h"
#include "request_handler.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <unordered_map>

namespace rolvane::server {

class Server {
public:
    // Catches SIGINT and SIGTERM from here on.
    Server(asio::io_context &loop, const ServerOptions &options, const RequestHandler &handler,
           CommitQueue &commits);

    // Binds and listens; returns the actual address (port 0 picks a free port).
    Result<asio::ip::tcp::endpoint> listen();
    // Starts accepting; the caller runs the loop, which returns once the server has stopped.
    void start();
    // Stops accepting, drops unfinished requests and lets stored ones get their replies.
    void stop();

private:
    void accept();
    void onAccept(const asio::error_code &error, asio::ip::tcp::socket socket);
    void sweep();
    bool allowed(const asio::ip::address &address) const;
    void commit(std::vector<Change> changes, std::function<void(std::optional<std::string>)> done);

    asio::io_context &loop_;
    const ServerOptions &options_;
    ConnectionSettings settings_;
    const RequestHandler &handler_;
    CommitQueue &commits_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer retry_;
    asio::steady_timer sweep_;
    asio::ip::tcp::endpoint peer_; // filled by each accept
    RateLimiter limiter_;
    std::unordered_map<Connection *, std::weak_ptr<Connection>> connections_;
    bool stopping_ = false;
};

} // namespace rolvane::server
