#pragma once
// One request/reply exchange with the role server, on the client's network thread: connect,
// one write of the request member, then every reply member and failure handed on.

#include "backend/backend.h"
#include "wire/member_decoder.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace rolvane {

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    // What the exchange hands on, in order: the reports it makes and the texts its callback
    // receives. Both are called on the network thread; the owner forwards them.
    struct Sink {
        std::function<void(std::string message)> report;
        std::function<void(std::string reply, ExchangeEnd end)> reply;
    };

    // When the exchange gives up without a complete reply, and what it says then: still
    // connecting, or connected with no complete reply.
    struct Deadline {
        std::chrono::milliseconds after;
        std::string noAnswer;
        std::string noConnection;
    };

    Exchange(asio::io_context &io, std::string host, std::uint16_t port, std::string member, Sink sink,
             Deadline deadline);
    void start();

private:
    void onResolved(const asio::error_code &error, const asio::ip::tcp::resolver::results_type &endpoints);
    void onConnected(const asio::error_code &error);
    void onDeadline();
    void read();
    void onRead(const asio::error_code &error, std::size_t size);
    void onReadFailed(const asio::error_code &error);
    // Closes the sending direction once; the server sees the end of our data then.
    void halfClose();
    // Reports a failure, and gives it to the callback if the exchange has not answered yet.
    void fail(const std::string &description);
    void close();

    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::string host_;
    std::uint16_t port_;
    std::string member_;
    Sink sink_;
    Deadline deadline_;
    MemberDecoder decoder_;
    std::size_t members_ = 0;
    // Bounds what one read takes; the decoder bounds the rest.
    std::array<char, 64 * 1024> buffer_;
    bool answered_ = false; // a reply or an error has reached the callback
    bool errored_ = false;  // the callback was given an error
    bool halfClosed_ = false;
    bool connected_ = false;
    bool closed_ = false;
};

} // namespace rolvane
