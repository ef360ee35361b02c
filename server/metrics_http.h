#pragma once
// The operators' endpoint: GET /metrics (the Prometheus text format) and GET /healthz, served by a
// small HTTP/1.1 responder on the server's own event loop. A scrape is one short request and one
// reply, then the connection closes; the page is rendered at once from counts kept in memory, so
// a scrape never waits for the disk or the database and never holds up a role list for long.
//
// Scrapers are peers like any other: a request is read into at most kMaxRequestBytes within
// kRequestTimeout, only GET and HEAD of the two paths are served, at most kMaxScrapers are open at
// once (kMaxScrapersPerAddress from one address or IPv6 /64; at a cap the oldest connection without
// a complete request makes room), each address may ask as often as the role port allows, and only
// loopback and the server's allowlist may connect. The page is rendered at most once per
// kPageReuse, however often it is asked for.

#include "cidr.h"
#include "core/result.h"
#include "rate_limiter.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rolvane::server {

// What a scraper's request asked for, or why it is answered with an error.
struct HttpAsk {
    enum class Status { NeedMore, Ok, BadRequest, TooLarge, NotAllowedMethod, NotFound };
    Status status = Status::NeedMore;
    bool head = false; // HEAD: the reply without its body
    std::string path;  // "/metrics" or "/healthz" when Ok
};
// Judges the bytes received so far (at most maxBytes are looked at).
HttpAsk parseHttpRequest(std::string_view received, std::size_t maxBytes);

class MetricsEndpoint {
public:
    static constexpr std::size_t kMaxRequestBytes = 4096;
    static constexpr std::size_t kMaxScrapers = 8;
    static constexpr std::size_t kMaxScrapersPerAddress = 4;
    static constexpr auto kRequestTimeout = std::chrono::seconds(5);
    // After the reply, what the client still sends is read (and dropped) up to this much or this
    // long before the close, so that unread bytes do not turn the close into a reset that could
    // cut the reply short.
    static constexpr std::size_t kMaxDrainBytes = 64 * 1024;
    static constexpr auto kDrainTimeout = std::chrono::seconds(1);
    static constexpr auto kPageReuse = std::chrono::seconds(1);

    // Renders the metrics page.
    using Page = std::function<std::string()>;
    // Nothing while the server can serve and store; otherwise why not, for /healthz.
    using Health = std::function<std::optional<std::string>()>;

    // `rate`: requests per second per client address, as on the role port (0: no limit).
    MetricsEndpoint(asio::io_context &loop, std::vector<Cidr> allow, double rate, Page page, Health health);
    ~MetricsEndpoint();

    // Binds and listens; the actual address (port 0 picks a free one).
    Result<asio::ip::tcp::endpoint> listen(const std::string &address, std::uint16_t port);
    void start();
    // Closes the listener and every open scrape.
    void stop();

private:
    struct Scrape;
    void accept();
    void read(const std::shared_ptr<Scrape> &scrape);
    void reply(const std::shared_ptr<Scrape> &scrape, int code, const char *reason, const char *contentType,
               const std::string &body, bool head = false);
    void drain(const std::shared_ptr<Scrape> &scrape);
    void finish(Scrape *scrape);
    bool admitted(const asio::ip::address &address) const;
    // Room for one more from `key` under both caps, dropping the oldest connection that is owed
    // nothing if need be; false when there is none to drop.
    bool makeRoom(const std::string &key);
    // A turned-away peer: what it sent is read, the short reply written, the socket closed.
    void refuse(asio::ip::tcp::socket &socket, int code, const char *reason, const char *body);
    const std::string &page();

    asio::io_context &loop_;
    std::vector<Cidr> allow_;
    Page page_;
    Health health_;
    RateLimiter limiter_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::weak_ptr<Scrape>> open_; // oldest first
    std::string pageText_;
    std::chrono::steady_clock::time_point renderedAt_;
    bool rendered_ = false;
    bool stopped_ = false;
};

} // namespace rolvane::server
