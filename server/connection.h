#pragma once
// One client connection: reads one gzip member without waiting for the client's end of data,
// answers with one member written at once followed by its own end of data, then waits (bounded)
// for the client's half-close and closes. Runs on the server's event loop; storing an assignment is handed
// off.

#include "request_handler.h"
#include "store.h"
#include "wire/member_decoder.h"

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rolvane::server {

struct ConnectionSettings {
    std::chrono::steady_clock::duration idleTimeout;
    std::chrono::steady_clock::duration linger;
    std::size_t maxRequestBytes;
    std::size_t maxContentBytes;
};

// Stores changes; `done` runs on the event loop once they are durable, or with the error.
using Committer =
    std::function<void(std::vector<Change> changes, std::function<void(std::optional<std::string>)> done)>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Closed = std::function<void(Connection *)>;

    Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer,
               const ConnectionSettings &settings, const RequestHandler &handler, Committer commit,
               Closed closed);

    const std::string &address() const { return address_; }
    const asio::ip::address &ip() const { return ip_; }

    // Reads and answers one request.
    void start();
    // Answers with an error without reading a request (a refused address, the rate limit).
    void refuse(const std::string &message);
    // The server stops: an unfinished request is dropped; one being stored still gets its reply.
    void stop();
    // Called by the server's periodic sweep: ends an unfinished request or a linger that is due.
    // One coarse sweep costs far less than a timer per connection armed and cancelled each time.
    void checkDeadline(std::chrono::steady_clock::time_point now);

private:
    enum class State { Reading, Storing, Writing, Lingering, Closed };

    void readMore();
    void onRead(const asio::error_code &error, std::size_t size);
    void takeRequestBytes(std::size_t size);
    void decide(const std::string &content);
    void answer(std::string json, std::string member = {});
    void onWritten(const asio::error_code &error);
    void setDeadline(std::chrono::steady_clock::duration after);
    void fail(const std::string &outcome, const std::string &message);
    void close(const char *why);
    void log(const char *extra);

    asio::ip::tcp::socket socket_;
    const ConnectionSettings &settings_;
    const RequestHandler &handler_;
    Committer commit_;
    Closed closed_;

    State state_ = State::Reading;
    std::string peer_;    // address:port, for the log
    std::string address_; // address only, for the database, the allowlist and the rate limit
    asio::ip::address ip_;
    MemberDecoder decoder_;
    std::size_t received_ = 0;
    bool peerDone_ = false;   // the client half-closed or the connection failed
    bool reading_ = false;    // a read is outstanding
    std::size_t drained_ = 0; // bytes read after the request
    bool stopping_ = false;
    bool logged_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point started_;
    std::array<char, 16 * 1024> buffer_; // not zeroed: only what a read filled is used
    std::string outgoing_;

    // What the log line says about the request.
    std::optional<long long> netCode_;
    std::string outcome_ = "dropped";
    std::string detail_;
};

} // namespace rolvane::server
