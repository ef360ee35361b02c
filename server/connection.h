#pragma once
// One client connection: reads one gzip member without waiting for the client's end of data,
// answers with one member written at once followed by its own end of data, then waits (bounded)
// for the client's half-close and closes. Runs on the server's event loop; storing an assignment is
// handed off.
//
// Memory: until its request is complete a connection holds only the compressed bytes received
// (at most --max-request-bytes), one inflate state and a 512-byte read buffer (16 KiB while a
// request outgrows it); the request's content is made only once the member is whole.

#include "judge_worker.h"
#include "metrics.h"
#include "request_handler.h"
#include "store/store.h"
#include "wire/member_scanner.h"

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rolvane::server {

struct ConnectionSettings {
    std::chrono::steady_clock::duration idleTimeout;
    std::chrono::steady_clock::duration linger;
    std::chrono::steady_clock::duration writeTimeout;
    std::size_t maxRequestBytes;
    std::size_t maxContentBytes;
    Metrics *metrics = nullptr;   // counts each request's end; the loop's own
    JudgeWorker *judge = nullptr; // takes large requests off the loop; none: all are judged inline
};

// Queues changes to be stored; `done` runs on the event loop once they are durable, or with the
// error. With nothing queued, the refusal for the client (the writer cannot take more, or the
// database is unreachable).
// `counted`: the connection already holds a place in the commit budget (see Connection::owesCommit).
// `early` (may be empty) runs on the writer thread as soon as the outcome is known, before `done`.
using Committer = std::function<std::optional<std::string>(
    std::vector<Change> changes, std::function<void(std::optional<std::string>)> done,
    std::function<void(const std::optional<std::string> &)> early, bool counted)>;

// "address:port" ("[address]:port" for IPv6), IPv4-mapped addresses shown as IPv4.
std::string peerText(const asio::ip::tcp::endpoint &peer);
// The one log line of a request.
void logRequest(const std::string &peer, std::optional<long long> netCode, const std::string &outcome,
                const std::string &detail, std::chrono::steady_clock::time_point started);
// Where a complete request's content is made while it is judged; reused by the loop.
std::string &requestContent();

// Replies up to this size go out stored, without compression.
constexpr std::size_t kStoredReplyMax = 1024;
// A reply as one gzip member. A small one (an assignment's echo, an error) is stored: building a
// deflate block's codes for a few dozen bytes costs more than the rest of the request's work in the
// server's own code, and would save a few bytes. A larger one is compressed, so that it stays
// small enough to reach the client as one block.
std::string encodeReply(std::string_view json);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Closed = std::function<void(Connection *)>;

    // `key` groups the connections of one client for the caps (see clientKey).
    Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer, std::string key,
               const ConnectionSettings &settings, const RequestHandler &handler, Committer commit,
               Closed closed);

    // A connection ended by an exception in one of its handlers still leaves the server's books.
    ~Connection();

    const std::string &address() const { return address_; }
    const std::string &key() const { return key_; }

    // Reads and answers one request; `received` is what was already read from the socket.
    void start(std::string_view received = {});
    // The request's whole member arrived with the connection (and nothing after it): judges it.
    void judge(std::string_view member);
    // The request was already judged and part of its reply sent: sends the rest, then closes.
    void sendRest(std::string rest, std::optional<long long> netCode, std::string outcome,
                  std::string detail);
    // The request was already read and judged to be an assignment, and the connection given a
    // place in the commit budget: stores it, then replies.
    void store(Decision decision);
    // The server stops: an unfinished request is dropped; one being judged, stored or written still
    // gets its reply (bounded by the write time-out and the server's grace).
    void stop();
    // Closes at once, with no reply (the server counts these); a log line only for a request whose
    // reply was being written, which has had none.
    void drop();
    // The server's grace is over: a reply still being written, or a request still being judged, is
    // given up (with its log line); an assignment being stored keeps the connection until its commit ends,
    // and then has a short time for its reply. Returns whether the connection stays open.
    bool graceOver();
    // Nothing is owed to the client: the request is unfinished or the reply is already sent. Such a
    // connection may be dropped to make room.
    bool idle() const { return state_ == State::Reading || state_ == State::Lingering; }
    // Still writing a role list: its client can simply ask again, so it may make room for a newcomer
    // when no connection is idle (clients that never read cannot hold every slot against role lists).
    bool writingRoleList() const { return state_ == State::Writing && netCode_ == 1 && !owesCommit_; }
    // It holds a place in the commit budget (its changes were taken for storing, or it was admitted
    // for that) until it closes.
    bool owesCommit() const { return owesCommit_; }
    // How long an assignment may wait for its outcome before its client is told it is unknown: a
    // last resort, far past every bound the stores have of their own (busy time-out, statement
    // time-out, reconnect attempts), for a commit that never reports back.
    static constexpr auto kStoringDeadline = std::chrono::seconds(120);
    // After the server's grace, what a reply still has to reach its client.
    static constexpr auto kWriteAfterGrace = std::chrono::seconds(1);

    // Called by the server's periodic sweep: ends an unfinished request, a write or a linger that
    // is due. One coarse sweep costs far less than a timer per connection armed and cancelled each
    // time.
    void checkDeadline(std::chrono::steady_clock::time_point now);

    // The server's bookkeeping: where this connection stands in its list, oldest first.
    std::list<std::weak_ptr<Connection>>::iterator slot;

private:
    // Judging: the request is complete and on the judge worker.
    enum class State { Reading, Judging, Storing, Writing, Lingering, Closed };

    // An assignment's reply as the writer thread sends it the moment the commit is durable, so that
    // the client does not also wait for the loop's turn. The socket stays the loop's: the writer
    // writes to it only while the loop has not given it up, which both decide under the mutex.
    struct StoredReply {
        std::mutex mutex;
        int fd = -1;
        bool revoked = false; // the loop closed the socket (its number may be another's by now)
        std::string member;   // the reply that says stored
        long sent = -1;       // bytes the writer sent; -1: it sent nothing
        int error = 0;        // why its send failed
        void send();          // on the writer thread
    };

    void readMore();
    void onRead(const asio::error_code &error, std::string_view bytes);
    void takeRequestBytes(std::string_view bytes);
    void decide(std::string_view member);
    void judged(Verdict verdict);
    void proceed(Decision decision);
    void answer(std::string json, std::string member = {});
    // The reply to a stored assignment: what the writer thread did not send goes out from here.
    void answerStored(std::string json);
    // The commit's outcome, on the loop.
    void committed(const std::string &reply, std::optional<std::string> error);
    // The commit did not report back within kStoringDeadline.
    void storingTooLong();
    void onWritten(const asio::error_code &error);
    void setDeadline(std::chrono::steady_clock::duration after);
    void fail(const std::string &outcome, const std::string &message);
    void close(const char *why, bool quiet = false);
    void log(const char *extra);

    asio::ip::tcp::socket socket_;
    const ConnectionSettings &settings_;
    const RequestHandler &handler_;
    Committer commit_;
    Closed closed_;

    State state_ = State::Reading;
    std::string peer_;    // address:port, for the log
    std::string address_; // address only, for the database and the log
    std::string key_;
    MemberScanner scanner_;
    bool peerDone_ = false;   // the client half-closed or the connection failed
    bool reading_ = false;    // a read is outstanding
    std::size_t drained_ = 0; // bytes read after the request
    bool stopping_ = false;
    bool graceOver_ = false;
    bool replyBegun_ = false; // bytes of a reply were sent, or its write began
    bool logged_ = false;
    bool owesCommit_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point started_;
    std::string outgoing_;
    std::shared_ptr<StoredReply> stored_; // while an assignment is stored
    // Reads go straight into the connection: a speculative read needs no readiness wait first,
    // which saves an epoll round and a registration change per request.
    std::array<char, 512> small_;   // not zeroed: only what a read filled is used
    std::unique_ptr<char[]> large_; // while a request does not fit small reads

    // What the log line says about the request.
    std::optional<long long> netCode_;
    std::string outcome_ = "dropped";
    std::string detail_;
};

} // namespace rolvane::server
