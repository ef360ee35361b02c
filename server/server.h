#pragma once
// The listener: accepts connections on one event loop thread, applies the allowlist, the rate
// limit and the connection caps, and stops on SIGINT or SIGTERM within a bounded grace.
//
// Threads: everything network-facing runs on this loop; the other threads are the CommitQueue's
// writer, which does the fsyncs and posts each completion back here, and the JudgeWorker, which
// inflates and judges large requests and posts each verdict back here. So no socket, connection
// or rate-limit state is shared between threads, a slow disk delays only the replies to
// assignments, and a request near the size caps delays only itself, never the role lists or the
// accepting of connections.

#include "connection.h"
#include "judge_worker.h"
#include "metrics.h"
#include "options.h"
#include "rate_limiter.h"
#include "request_handler.h"
#include "store/commit_queue.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <unordered_map>

namespace rolvane::server {

class Server {
public:
    // Refusals and drops are logged as counts once per this interval, not a line each.
    static constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

    // Catches SIGINT and SIGTERM from here on.
    Server(asio::io_context &loop, const ServerOptions &options, const RequestHandler &handler,
           CommitQueue &commits);

    // Binds and listens; returns the actual address (port 0 picks a free port).
    Result<asio::ip::tcp::endpoint> listen();
    // Starts accepting; the caller runs the loop, which returns once the server has stopped.
    void start();
    // Stops accepting, drops unfinished requests and gives replies still owed the grace time.
    void stop();

    // Called on the loop when a signal starts the stop, and when the grace is over and the loop is
    // about to end (whatever else keeps the loop running must end then).
    void onStop(std::function<void()> stopping, std::function<void()> finished)
    {
        stoppingHook_ = std::move(stopping);
        finishedHook_ = std::move(finished);
    }
    bool stopping() const { return stopping_; }
    // The loop's counts, for the metrics page and the service status; used on the loop only.
    Metrics &metrics() { return metrics_; }
    std::size_t openConnections() const { return connections_.size(); }

private:
    struct Counts {
        long long notAllowed = 0, overRate = 0, overCap = 0, dropped = 0;
        bool any() const { return notAllowed + overRate + overCap + dropped > 0; }
    };

    void waitForSignal();
    void accept();
    void retryAccept(const std::string &why);
    // The reply for a peer that is turned away by the allowlist or the rate (and counts it), or
    // nullptr when it may go on.
    const std::string *admission(const asio::ip::address &ip, const std::string &key);
    // Whether a connection may stay open under the caps (making room if it can; counts a refusal).
    // One owed a commit is held to the per-address cap only: its own budget bounds the rest.
    bool roomFor(const std::string &key, bool owedCommit);
    std::shared_ptr<Connection> track(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer,
                                      const std::string &key);
#ifdef __linux__
    void onAcceptable(const asio::error_code &error);
    void take(int fd, const asio::ip::tcp::endpoint &peer);
#else
    void onAccept(const asio::error_code &error, asio::ip::tcp::socket socket);
    void refuse(asio::ip::tcp::socket &socket, const std::string &member);
#endif
    bool makeRoom(const std::string *key);
    void sweep();
    void endGrace();
    void finish();
    void logCounts();
    bool allowed(const asio::ip::address &address) const;
    std::optional<std::string> commit(std::vector<Change> changes,
                                      std::function<void(std::optional<std::string>)> done,
                                      CommitQueue::Early early, bool counted);
    void closed(Connection *connection);

    asio::io_context &loop_;
    const ServerOptions &options_;
    Metrics metrics_;
    ConnectionSettings settings_;
    const RequestHandler &handler_;
    CommitQueue &commits_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer retry_;
    asio::steady_timer sweep_;
    asio::ip::tcp::endpoint peer_; // filled by each accept
    RateLimiter limiter_;
    std::list<std::weak_ptr<Connection>> connections_; // oldest first
    std::unordered_map<std::string, std::size_t> perClient_;
    // Connections owed a commit have a budget of their own, so that a slow or locked database
    // never takes the slots that role lists need.
    std::size_t commitBudget_;
    std::size_t owedCommits_ = 0;
    const std::string notAllowedReply_, overRateReply_, overRateV6Reply_, overCapReply_; // compressed once
    Counts counts_;
    std::chrono::steady_clock::time_point nextCountLog_;
    std::chrono::steady_clock::time_point graceEnd_;
    bool stopping_ = false;
    bool graceOver_ = false;
    bool finished_ = false;
    long long acceptFailures_ = 0; // since the last accept that worked
#ifdef __linux__
    static constexpr int kAcceptBatch = 64;
    // A wake this soon after the last one's end found the listener ready without waiting.
    static constexpr auto kBackToBack = std::chrono::microseconds(8);
    bool queued_ = false;                            // the last burst found more than one connection
    std::chrono::steady_clock::time_point lastWake_; // when the last wake's accepting ended
#endif
    std::function<void()> stoppingHook_, finishedHook_;
    // Last, so that it ends first: connections it still holds leave the books above.
    JudgeWorker judge_;
};

} // namespace rolvane::server
