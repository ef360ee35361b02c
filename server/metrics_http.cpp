#include "metrics_http.h"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace rolvane::server {

HttpAsk parseHttpRequest(std::string_view received, std::size_t maxBytes)
{
    HttpAsk ask;
    const std::string_view seen = received.substr(0, maxBytes);
    // The request line alone decides; the headers are only waited for, up to their blank line.
    std::size_t end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos)
        end = seen.find("\n\n");
    if (end == std::string_view::npos) {
        ask.status = received.size() >= maxBytes ? HttpAsk::Status::TooLarge : HttpAsk::Status::NeedMore;
        return ask;
    }
    std::string_view line = seen.substr(0, seen.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        ask.status = HttpAsk::Status::BadRequest;
        return ask;
    }
    const std::string_view method = line.substr(0, firstSpace);
    std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || target.empty() || target.front() != '/' ||
        std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7f; })) {
        ask.status = HttpAsk::Status::BadRequest;
        return ask;
    }
    target = target.substr(0, target.find('?')); // a scraper's parameters change nothing here
    if (method != "GET" && method != "HEAD") {
        ask.status = HttpAsk::Status::NotAllowedMethod;
        return ask;
    }
    ask.head = method == "HEAD";
    if (target != "/metrics" && target != "/healthz") {
        ask.status = HttpAsk::Status::NotFound;
        return ask;
    }
    ask.path = std::string(target);
    ask.status = HttpAsk::Status::Ok;
    return ask;
}

struct MetricsEndpoint::Scrape {
    explicit Scrape(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::string received;
    std::string outgoing;
    std::array<char, 1024> buffer;
    bool done = false;
};

MetricsEndpoint::MetricsEndpoint(asio::io_context &loop, std::vector<Cidr> allow, Page page, Health health)
    : loop_(loop), allow_(std::move(allow)), page_(std::move(page)), health_(std::move(health)),
      acceptor_(loop)
{
}

MetricsEndpoint::~MetricsEndpoint()
{
    stop();
}

Result<asio::ip::tcp::endpoint> MetricsEndpoint::listen(const std::string &address, std::uint16_t port)
{
    asio::error_code ec;
    const asio::ip::tcp::endpoint wanted(asio::ip::make_address(address, ec), port);
    if (!ec)
        acceptor_.open(wanted.protocol(), ec);
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(wanted, ec);
    if (!ec)
        acceptor_.listen(16, ec);
    if (ec)
        return Failure{"cannot serve metrics on " + address + ":" + std::to_string(port) + ": " +
                       ec.message()};
    return acceptor_.local_endpoint();
}

void MetricsEndpoint::start()
{
    accept();
}

void MetricsEndpoint::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto &weak : open_)
        if (auto scrape = weak.lock()) {
            scrape->done = true;
            scrape->timer.cancel();
            scrape->socket.close(ignored);
        }
    open_.clear();
}

bool MetricsEndpoint::admitted(const asio::ip::address &address) const
{
    const auto ip = normalized(address);
    if (ip.is_loopback())
        return true;
    return std::any_of(allow_.begin(), allow_.end(), [&](const Cidr &range) { return range.contains(ip); });
}

void MetricsEndpoint::accept()
{
    acceptor_.async_accept([this](const asio::error_code &error, asio::ip::tcp::socket socket) {
        if (stopped_ || error == asio::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors, most likely: the role server's own listener matters more; wait.
            auto pause = std::make_shared<asio::steady_timer>(loop_, std::chrono::milliseconds(100));
            pause->async_wait([this, pause](const asio::error_code &e) {
                if (!e && !stopped_)
                    accept();
            });
            return;
        }
        open_.erase(
            std::remove_if(open_.begin(), open_.end(), [](const auto &weak) { return weak.expired(); }),
            open_.end());
        asio::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec || open_.size() >= kMaxScrapers) {
            socket.close(ec);
        } else {
            auto scrape = std::make_shared<Scrape>(std::move(socket));
            open_.push_back(scrape);
            // One deadline for the whole exchange: the request and the reply's write.
            scrape->timer.expires_after(kRequestTimeout);
            scrape->timer.async_wait([this, weak = std::weak_ptr<Scrape>(scrape)](const asio::error_code &e) {
                if (auto s = weak.lock(); s && !e && !s->done)
                    finish(s.get());
            });
            if (!admitted(peer.address()))
                reply(scrape, 403, "Forbidden", "text/plain; charset=utf-8", "address not allowed\n");
            else
                read(scrape);
        }
        accept();
    });
}

void MetricsEndpoint::read(const std::shared_ptr<Scrape> &scrape)
{
    scrape->socket.async_read_some(asio::buffer(scrape->buffer), [this, scrape](const asio::error_code &error,
                                                                                std::size_t size) {
        if (scrape->done)
            return;
        if (error)
            return finish(scrape.get());
        scrape->received.append(scrape->buffer.data(), size);
        const HttpAsk ask = parseHttpRequest(scrape->received, kMaxRequestBytes);
        switch (ask.status) {
        case HttpAsk::Status::NeedMore:
            return read(scrape);
        case HttpAsk::Status::TooLarge:
            return reply(scrape, 431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                         "request too large\n");
        case HttpAsk::Status::BadRequest:
            return reply(scrape, 400, "Bad Request", "text/plain; charset=utf-8", "bad request\n");
        case HttpAsk::Status::NotAllowedMethod:
            return reply(scrape, 405, "Method Not Allowed", "text/plain; charset=utf-8", "GET only\n");
        case HttpAsk::Status::NotFound:
            return reply(scrape, 404, "Not Found", "text/plain; charset=utf-8",
                         "not found: try /metrics or /healthz\n");
        case HttpAsk::Status::Ok:
            break;
        }
        if (ask.path == "/metrics")
            return reply(scrape, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", page_(), ask.head);
        if (const auto problem = health_())
            return reply(scrape, 503, "Service Unavailable", "text/plain; charset=utf-8", *problem + "\n",
                         ask.head);
        reply(scrape, 200, "OK", "text/plain; charset=utf-8", "ok\n", ask.head);
    });
}

void MetricsEndpoint::reply(const std::shared_ptr<Scrape> &scrape, int code, const char *reason,
                            const char *contentType, const std::string &body, bool head)
{
    std::string &out = scrape->outgoing;
    out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + contentType +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
          (code == 405 ? "Allow: GET, HEAD\r\n" : "") + "Connection: close\r\n\r\n";
    if (!head)
        out += body;
    asio::async_write(scrape->socket, asio::buffer(out),
                      [this, scrape](const asio::error_code &, std::size_t) {
                          if (!scrape->done)
                              finish(scrape.get());
                      });
}

void MetricsEndpoint::finish(Scrape *scrape)
{
    scrape->done = true;
    scrape->timer.cancel();
    asio::error_code ignored;
    scrape->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    scrape->socket.close(ignored);
}

} // namespace rolvane::server
