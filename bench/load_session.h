#pragma once
// One simulated client: connection after connection, one request each, as the tool does it
// (send the member, read the reply, half-close, wait for the server to close), or an HTTP GET
// with Connection: close for the comparison with a web server.

#include "load_options.h"
#include "wire/member_decoder.h"

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace rolvane::bench {

struct LoadTally {
    long long started = 0;
    long long errors = 0;
    std::vector<double> latenciesMs; // successful requests only
    // From the reply's end to the server's end of data, which the client waits for before it is
    // done with the connection (role server modes only).
    std::vector<double> endMs;
};

class LoadSession : public std::enable_shared_from_this<LoadSession> {
public:
    using Clock = std::chrono::steady_clock;
    // `more` says whether another request may start.
    LoadSession(asio::io_context &loop, const LoadOptions &options, int index, LoadTally &tally,
                std::function<bool()> more);
    void next();

private:
    // Handlers carry the attempt they belong to; a late one from a closed connection is dropped.
    template <typename Handler> auto bound(Handler handler);
    void onConnected(const asio::error_code &error);
    void onRead(const asio::error_code &error, std::size_t size);
    void read();
    void drainUntilClosed();
    void done(bool ok);
    std::string request();

    asio::ip::tcp::socket socket_;
    const LoadOptions &options_;
    int index_;
    LoadTally &tally_;
    std::function<bool()> more_;
    long long sequence_ = 0;
    std::mt19937_64 random_;
    unsigned attempt_ = 0;
    Clock::time_point started_;
    Clock::time_point replied_;
    std::unique_ptr<MemberDecoder> decoder_;
    std::string outgoing_;
    std::string received_;
    std::array<char, 8192> buffer_{};
};

} // namespace rolvane::bench
