#include "server.h"

#include "cidr.h"
#include "log.h"
#include "wire/gzip_member.h"
#include "wire/member_scanner.h"
#include "wire/requests.h"

#include <algorithm>
#include <asio/post.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifdef __linux__
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace rolvane::server {
namespace {

std::chrono::steady_clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

const char *signalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// The rate refusal: the limit as given (0.5 stays 0.5), and the unit the limiter counts by.
std::string overRateText(double rate, bool v6)
{
    char number[32];
    std::snprintf(number, sizeof number, "%g", rate);
    return std::string("too many requests: at most ") + number + " per second from one " +
           (v6 ? "IPv6 /64 network" : "address");
}

} // namespace

Server::Server(asio::io_context &loop, const ServerOptions &options, const RequestHandler &handler,
               CommitQueue &commits)
    : loop_(loop),
      options_(options), settings_{toDuration(options.idleTimeoutSeconds), toDuration(options.lingerSeconds),
                                   toDuration(options.writeTimeoutSeconds), options.maxRequestBytes,
                                   options.maxContentBytes},
      handler_(handler), commits_(commits), acceptor_(loop), signals_(loop, SIGINT, SIGTERM), retry_(loop),
      sweep_(loop), limiter_(options.rate),
      commitBudget_(std::min(commits.limits().maxJobs, options.maxConnections)),
      notAllowedReply_(encodeGzipMember(errorObjectText("address not allowed"))),
      overRateReply_(encodeGzipMember(errorObjectText(overRateText(options.rate, false)))),
      overRateV6Reply_(encodeGzipMember(errorObjectText(overRateText(options.rate, true)))),
      overCapReply_(encodeGzipMember(errorObjectText("too many connections: try again later"))),
      judge_(handler, options.maxContentBytes,
             [&loop](std::function<void()> completion) { asio::post(loop, std::move(completion)); })
{
    settings_.metrics = &metrics_;
    settings_.judge = &judge_;
    // The loop, not the server, is captured: it outlives the writer thread (see main).
    commits_.deliverTo(
        [&loop](std::function<void()> completions) { asio::post(loop, std::move(completions)); });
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
    // Accepted connections inherit it. A fixed buffer turns off the kernel's autotuning, which on
    // loopback takes in megabytes before a write waits for a slow reader.
    if (!ec && options_.sendBufferBytes > 0)
        acceptor_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(options_.sendBufferBytes)),
                             ec);
    if (!ec)
        acceptor_.bind(wanted, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
#ifdef TCP_DEFER_ACCEPT
    if (!ec) {
        // A connection is handed over once its first bytes (or its end) have arrived: the first
        // read then finds the request instead of waiting for it, and a peer that connects and says
        // nothing stays in the kernel for up to the idle time-out instead of holding a descriptor.
        const int wait = std::max(1, static_cast<int>(options_.idleTimeoutSeconds));
        ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
    }
#endif
    if (ec)
        return Failure{"cannot listen on " + options_.listenAddress + ":" +
                       std::to_string(options_.listenPort) + ": " + ec.message()};
    return acceptor_.local_endpoint();
}

void Server::start()
{
    nextCountLog_ = std::chrono::steady_clock::now() + kRefusalLogInterval;
    waitForSignal();
    accept();
    sweep();
}

void Server::waitForSignal()
{
    signals_.async_wait([this](const asio::error_code &error, int signal) {
        if (error)
            return;
        if (stopping_) {
            // Whoever sends a second signal wants the process gone; the database is as safe as
            // after a crash (write-ahead log, synchronous=FULL).
            logLine(std::string("received ") + signalName(signal) + " again: exiting now");
            flushLog();
            std::_Exit(1);
        }
        logLine(std::string("received ") + signalName(signal) + ": stopping");
        stop();
        waitForSignal();
    });
}

void Server::sweep()
{
    // Deadlines are checked every 100 ms: time-outs are coarse by that much, and cost nothing
    // per request.
    sweep_.expires_after(std::chrono::milliseconds(100));
    sweep_.async_wait([this](const asio::error_code &error) {
        if (error || finished_)
            return;
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Connection>> live;
        live.reserve(connections_.size());
        for (auto &weak : connections_)
            if (auto connection = weak.lock())
                live.push_back(std::move(connection));
        for (auto &connection : live)
            connection->checkDeadline(now);
        if (now >= nextCountLog_) {
            logCounts();
            nextCountLog_ = now + kRefusalLogInterval;
        }
        if (stopping_ && !graceOver_ && now >= graceEnd_)
            endGrace();
        flushLog();
        if (stopping_ && connections_.empty())
            return finish();
        sweep();
    });
}

void Server::logCounts()
{
    if (!counts_.any())
        return;
    logLine("refused " + std::to_string(counts_.notAllowed + counts_.overRate + counts_.overCap) +
            " connections (not allowed " + std::to_string(counts_.notAllowed) + ", over the rate " +
            std::to_string(counts_.overRate) + ", at the connection caps " + std::to_string(counts_.overCap) +
            "), dropped " + std::to_string(counts_.dropped) + " idle connections at the caps");
    counts_ = {};
}

void Server::stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    graceEnd_ = std::chrono::steady_clock::now() + toDuration(options_.stopGraceSeconds);
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    // stop() may close a connection, which removes it from the list.
    std::vector<std::shared_ptr<Connection>> live;
    for (auto &weak : connections_)
        if (auto connection = weak.lock())
            live.push_back(std::move(connection));
    for (auto &connection : live)
        connection->stop();
    if (stoppingHook_)
        stoppingHook_();
}

void Server::endGrace()
{
    // Nothing more is owed to a client that has not taken its reply. Assignments still queued for
    // the disk are failed instead of stored, and their clients told so; those in the commit under
    // way keep their connections until it ends and then get their replies.
    graceOver_ = true;
    commits_.dropQueued();
    std::vector<std::shared_ptr<Connection>> live;
    for (auto &weak : connections_)
        if (auto connection = weak.lock())
            live.push_back(std::move(connection));
    std::size_t closed = 0;
    for (auto &connection : live)
        closed += connection->graceOver() ? 0 : 1;
    if (closed > 0)
        logLine("closing " + std::to_string(closed) + " connections still open after the grace");
    if (live.size() > closed)
        logLine(std::to_string(live.size() - closed) +
                " connections wait for their assignments' outcome after the grace");
}

void Server::finish()
{
    // Every connection has ended; the commit under way, if any, ends on its own.
    finished_ = true;
    commits_.dropQueued();
    logCounts();
    flushLog();
    // With no signal handled any more, a further SIGINT or SIGTERM ends the process the default
    // way while the last commit finishes.
    asio::error_code ignored;
    signals_.clear(ignored);
    signals_.cancel(ignored);
    sweep_.cancel();
    if (finishedHook_)
        finishedHook_();
}

void Server::retryAccept(const std::string &why)
{
    // Typically out of descriptors: pause instead of spinning on the failing accept, and log the
    // first failure and the recovery rather than every attempt.
    if (acceptFailures_++ == 0)
        logLine("accept failed: " + why + "; retrying every 100 ms");
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const asio::error_code &e) {
        if (!e && !stopping_)
            accept();
    });
}

const std::string *Server::admission(const asio::ip::address &ip, const std::string &key)
{
    if (!allowed(ip)) {
        ++counts_.notAllowed;
        metrics_.refused(Refusal::NotAllowed);
        return &notAllowedReply_;
    }
    if (!limiter_.admit(key, RateLimiter::Clock::now())) {
        ++counts_.overRate;
        metrics_.refused(Refusal::OverRate);
        return ip.is_v6() ? &overRateV6Reply_ : &overRateReply_;
    }
    return nullptr;
}

bool Server::roomFor(const std::string &key, bool owedCommit)
{
    const auto found = perClient_.find(key);
    const bool roomForClient =
        found == perClient_.end() || found->second < options_.maxConnectionsPerAddress || makeRoom(&key);
    // Connections owed a commit are counted against their own budget, not this cap.
    if (!roomForClient || (!owedCommit && connections_.size() - owedCommits_ >= options_.maxConnections &&
                           !makeRoom(nullptr))) {
        ++counts_.overCap;
        metrics_.refused(Refusal::ConnectionCap);
        return false;
    }
    return true;
}

std::shared_ptr<Connection> Server::track(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer,
                                          const std::string &key)
{
    auto connection = std::make_shared<Connection>(
        std::move(socket), peer, key, settings_, handler_,
        [this](std::vector<Change> changes, std::function<void(std::optional<std::string>)> done,
               CommitQueue::Early early, bool counted) {
            return commit(std::move(changes), std::move(done), std::move(early), counted);
        },
        [this](Connection *closed) { this->closed(closed); });
    connection->slot = connections_.insert(connections_.end(), connection);
    ++perClient_[key];
    return connection;
}

#ifdef __linux__

// On Linux the listener accepts by itself (accept4 gives a non-blocking socket at once) and answers
// what it can on the spot: with TCP_DEFER_ACCEPT the request has usually arrived with the
// connection, so a role list or an error is one read, one write and a close, and the socket never
// meets the event loop's reactor (no registration to add and remove). Anything else (an assignment,
// a request still arriving, bytes after the request, a large reply) becomes a Connection.
void Server::accept()
{
    acceptor_.async_wait(asio::socket_base::wait_read,
                         [this](const asio::error_code &error) { onAcceptable(error); });
}

void Server::onAcceptable(const asio::error_code &error)
{
    if (stopping_ || error == asio::error::operation_aborted)
        return;
    if (error)
        return retryAccept(error.message());
    // Waiting again re-arms the listener, so a connection left in the queue wakes the loop at once:
    // taking one per wake is as safe as draining the queue. With connections arriving one at a time
    // it saves the accept that finds the queue empty; when they queue up, a burst saves a wake per
    // connection. So the loop bursts while the last burst found more than one, or when this wake
    // came straight after the last (the queue was not empty), and otherwise takes one.
    const auto woke = std::chrono::steady_clock::now();
    const bool burst = queued_ || woke - lastWake_ < kBackToBack;
    // A bounded batch, so that a flood of connections cannot keep the loop from everything else.
    int taken = 0;
    for (int i = 0; i < (burst ? kAcceptBatch : 1); ++i) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr *>(&address), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            return retryAccept(std::strerror(errno));
        }
        ++taken;
        if (acceptFailures_ > 0) {
            logLine("accepting again after " + std::to_string(acceptFailures_) + " failed attempts");
            acceptFailures_ = 0;
        }
        asio::ip::tcp::endpoint peer;
        std::memcpy(peer.data(), &address, std::min<std::size_t>(size, peer.capacity()));
        peer.resize(std::min<std::size_t>(size, peer.capacity()));
        take(fd, peer);
    }
    queued_ = burst && taken > 1;
    lastWake_ = std::chrono::steady_clock::now();
    accept();
}

namespace {

// A reply that fits an empty socket buffer is written at once and the socket closed: no connection
// state, no linger. What the peer sent was read first, so that the close is a plain end of data
// rather than a reset that could destroy the reply before the client reads it.
void answerAndClose(int fd, const std::string &member)
{
    (void)::send(fd, member.data(), member.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace

void Server::take(int fd, const asio::ip::tcp::endpoint &peer)
{
    const auto started = std::chrono::steady_clock::now();
    const auto ip = normalized(peer.address());
    const std::string key = clientKey(ip);
    static thread_local std::array<char, 4096> first;
    if (const std::string *refusal = admission(ip, key)) {
        // A refused peer costs one small write and a close, and no log line.
        (void)::recv(fd, first.data(), first.size(), MSG_DONTWAIT);
        metrics_.request(std::nullopt, Outcome::Refused, started);
        return answerAndClose(fd, *refusal);
    }
    const ssize_t got = ::recv(fd, first.data(), first.size(), MSG_DONTWAIT);
    const std::string_view received(first.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    std::string rest;
    Decision decision;
    bool judged = false;
    bool large = false;
    if (!received.empty()) {
        MemberScanner scanner(options_.maxRequestBytes, options_.maxContentBytes);
        std::size_t used = 0;
        std::string &content = requestContent();
        const bool complete =
            scanner.feed(received, used) == MemberScanner::Status::Complete && used == received.size();
        // A large request is judged off the loop, by a connection of its own (its member is all
        // that was received).
        large = complete && JudgeWorker::worthHandingOver(scanner.member());
        if (!large && complete && inflateMember(scanner.member(), content, options_.maxContentBytes)) {
            try {
                decision = handler_.handle(content);
            } catch (const std::exception &e) {
                // Nothing of the request was taken: the client hears so, the server goes on.
                logLine(std::string("a request could not be handled: ") + e.what());
                logRequest(peerText(peer), std::nullopt, "error", "handler failed", started);
                metrics_.request(std::nullopt, Outcome::Error, started);
                return answerAndClose(
                    fd, encodeGzipMember(
                            errorObjectText("the server could not handle the request: nothing was stored")));
            }
            judged = true;
            // A complete request that needs no storage is answered here, whatever the connection
            // caps: it holds no descriptor past this call.
            if (decision.assignment.empty()) {
                std::string member = decision.replyMember.empty() ? encodeReply(decision.reply)
                                                                  : std::move(decision.replyMember);
                constexpr std::size_t kAtOnce = 8 * 1024; // fits an empty socket buffer
                const ssize_t sent = member.size() <= kAtOnce ? ::send(fd, member.data(), member.size(),
                                                                       MSG_DONTWAIT | MSG_NOSIGNAL)
                                                              : 0;
                if (sent == static_cast<ssize_t>(member.size())) {
                    metrics_.request(decision.netCode, decision.ok ? Outcome::Ok : Outcome::Error, started);
                    logRequest(peerText(peer), decision.netCode, decision.ok ? "ok" : "error",
                               decision.detail, started);
                    ::close(fd);
                    return;
                }
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    metrics_.request(decision.netCode, Outcome::Error, started);
                    logRequest(peerText(peer), decision.netCode, decision.ok ? "ok" : "error",
                               decision.detail + "; reply not sent: " + std::strerror(errno), started);
                    ::close(fd);
                    return;
                }
                rest = member.substr(sent > 0 ? static_cast<std::size_t>(sent) : 0);
            } else if (owedCommits_ >= commitBudget_) {
                // The commit budget is full: refused at once, before it takes a connection.
                logRequest(peerText(peer), decision.netCode, "busy", decision.detail, started);
                metrics_.refused(Refusal::QueueFull);
                metrics_.request(decision.netCode, Outcome::Busy, started);
                static thread_local const std::string busy =
                    encodeGzipMember(errorObjectText(CommitQueue::kBusy));
                return answerAndClose(fd, busy);
            }
        }
    }
    // An assignment goes to the commit budget at once; anything else takes a connection slot.
    if (!roomFor(key, judged && !decision.assignment.empty())) {
        metrics_.request(std::nullopt, Outcome::Refused, started);
        return answerAndClose(fd, overCapReply_);
    }
    asio::ip::tcp::socket socket(loop_);
    asio::error_code ec;
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto connection = track(std::move(socket), peer, key);
    if (!rest.empty())
        connection->sendRest(std::move(rest), decision.netCode, decision.ok ? "ok" : "error",
                             std::move(decision.detail));
    else if (judged) {
        ++owedCommits_;
        connection->store(std::move(decision));
    } else if (large)
        connection->judge(received);
    else
        connection->start(received);
}

#else

void Server::accept()
{
    acceptor_.async_accept(peer_, [this](const asio::error_code &error, asio::ip::tcp::socket socket) {
        onAccept(error, std::move(socket));
    });
}

void Server::refuse(asio::ip::tcp::socket &socket, const std::string &member)
{
    // A refused peer costs one small write and a close: no connection state, no linger, no log
    // line. What it already sent is read first, so that the close is a plain end of data rather
    // than a reset that could destroy the reply before the client reads it.
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    static thread_local char sink[4096];
    socket.read_some(asio::buffer(sink), ignored);
    socket.write_some(asio::buffer(member), ignored);
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

void Server::onAccept(const asio::error_code &error, asio::ip::tcp::socket socket)
{
    if (stopping_ || error == asio::error::operation_aborted)
        return;
    if (error)
        return retryAccept(error.message());
    if (acceptFailures_ > 0) {
        logLine("accepting again after " + std::to_string(acceptFailures_) + " failed attempts");
        acceptFailures_ = 0;
    }
    const auto ip = normalized(peer_.address());
    const std::string key = clientKey(ip);
    if (const std::string *refusal = admission(ip, key)) {
        refuse(socket, *refusal);
        metrics_.request(std::nullopt, Outcome::Refused, std::chrono::steady_clock::now());
    } else if (!roomFor(key, false)) {
        refuse(socket, overCapReply_);
        metrics_.request(std::nullopt, Outcome::Refused, std::chrono::steady_clock::now());
    } else
        track(std::move(socket), peer_, key)->start();
    accept();
}

#endif

bool Server::makeRoom(const std::string *key)
{
    // The oldest connection owed nothing (an unfinished request, or a reply already sent) goes;
    // failing that, the oldest still writing a role list, which its client may ask for again. One
    // waiting for its commit or another reply is never dropped for a newcomer.
    std::shared_ptr<Connection> victim, roleList;
    for (auto &weak : connections_) {
        auto connection = weak.lock();
        if (!connection || (key && connection->key() != *key))
            continue;
        if (connection->idle()) {
            victim = std::move(connection);
            break;
        }
        if (!roleList && connection->writingRoleList())
            roleList = std::move(connection);
    }
    if (!victim)
        victim = std::move(roleList);
    if (!victim)
        return false;
    ++counts_.dropped;
    metrics_.droppedIdle();
    victim->drop();
    return true;
}

void Server::closed(Connection *connection)
{
    connections_.erase(connection->slot);
    if (connection->owesCommit())
        --owedCommits_;
    const auto found = perClient_.find(connection->key());
    if (found != perClient_.end() && --found->second == 0)
        perClient_.erase(found);
}

bool Server::allowed(const asio::ip::address &address) const
{
    for (const auto &range : options_.allow)
        if (range.contains(address))
            return true;
    return false;
}

std::optional<std::string> Server::commit(std::vector<Change> changes,
                                          std::function<void(std::optional<std::string>)> done,
                                          CommitQueue::Early early, bool counted)
{
    // A full budget is refused at once, like a full queue: the client learns that nothing was
    // stored instead of waiting behind a database that does not answer.
    if (!counted && owedCommits_ >= commitBudget_)
        return std::string(CommitQueue::kBusy);
    // The tracked executor keeps the loop running until every reply that waits on the disk is sent.
    auto work = asio::prefer(loop_.get_executor(), asio::execution::outstanding_work.tracked);
    auto refused = commits_.submit(
        std::move(changes),
        [work, done = std::move(done)](std::optional<std::string> error) { done(std::move(error)); },
        std::move(early));
    if (!refused && !counted)
        ++owedCommits_; // the connection marks itself (owesCommit) on this answer
    if (refused)
        metrics_.refused(commits_.stats().databaseUp.load(std::memory_order_relaxed)
                             ? Refusal::QueueFull
                             : Refusal::DatabaseUnreachable);
    return refused;
}

} // namespace rolvane::server
