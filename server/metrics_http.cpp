/*
 * Answers short HTTP requests asynchronously on one event loop. accept() puts each peer through
 * the address, rate and connection checks and gives it a Scrape; read() collects bytes until
 * parseHttpRequest() reaches a verdict, reply() sends the answer, and drain() discards what
 * follows until the close. The pending socket handler owns the Scrape, while open_ and the timers
 * hold weak pointers, so a connection is freed once its last handler has run. finish() and stop()
 * set done before they close the socket, and the socket handlers test it before touching anything
 * else.
 */
#include "metrics_http.h"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace rolvane::server {

// Starts over from the first byte on each call, so the caller passes everything received so far.
// The method is judged before the path: a POST to an unknown path gives NotAllowedMethod, not
// NotFound.
HttpAsk parseHttpRequest(std::string_view received, std::size_t maxBytes)
{
    HttpAsk ask;
    const std::string_view seen = received.substr(0, maxBytes);
    // The request line alone decides; the headers are only waited for, up to their blank line.
    std::size_t end = seen.find("\r\n\r\n");
    // Bare line feeds are accepted as line ends too.
    if (end == std::string_view::npos)
        end = seen.find("\n\n");
    if (end == std::string_view::npos) {
        // With a limit of 4096, 4095 bytes without a blank line ask for more and 4096 are too
        // large. The blank line itself must lie within the limit.
        ask.status = received.size() >= maxBytes ? HttpAsk::Status::TooLarge : HttpAsk::Status::NeedMore;
        return ask;
    }
    std::string_view line = seen.substr(0, seen.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    // Fewer than two spaces means a part is missing, as in "GET /metrics" without a version.
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        ask.status = HttpAsk::Status::BadRequest;
        return ask;
    }
    const std::string_view method = line.substr(0, firstSpace);
    // In "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters
    // from position 4.
    std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    // A surplus space ends up inside the target and is rejected here with the control characters.
    // The parameter is unsigned char so that bytes from 0x80 up compare as large values, not as
    // negative ones.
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
    // A copy, because target points into the received bytes, which read() frees before it looks at
    // the path.
    ask.path = std::string(target);
    ask.status = HttpAsk::Status::Ok;
    return ask;
}

// One connection. It goes from reading (neither flag set) to answering, then to draining with
// answering still set, and ends in done; idle() is true in the first and third of these.
struct MetricsEndpoint::Scrape {
    Scrape(asio::ip::tcp::socket s, std::string k)
        : socket(std::move(s)), timer(socket.get_executor()), key(std::move(k))
    {
    }
    // Declared before the timer, which is built from this socket's executor.
    asio::ip::tcp::socket socket;
    // Serves first as the request's deadline, then as the drain's.
    asio::steady_timer timer;
    std::string key; // the client, for the per-address cap
    // Can reach 4095 + 1024 bytes before the parser calls it too large.
    std::string received;
    // asio does not copy what it writes, so this must stay untouched until the write completes.
    std::string outgoing;
    // Shared by read() and drain(), which never have a read pending at the same time.
    std::array<char, 1024> buffer;
    bool answering = false; // the request is complete (or refused): a reply is owed or sent
    bool draining = false;  // the reply is sent; reading what the client still sends
    std::size_t drained = 0;
    // Never reset. Handlers still queued when the socket is closed see it and return.
    bool done = false;
    // Owed nothing: may be dropped to make room.
    bool idle() const { return !done && (!answering || draining); }
};

MetricsEndpoint::MetricsEndpoint(asio::io_context &loop, std::vector<Cidr> allow, double rate, Page page,
                                 Health health)
    : loop_(loop), allow_(std::move(allow)), page_(std::move(page)), health_(std::move(health)),
      limiter_(rate), acceptor_(loop)
{
}

// The reference is good until the next rendering; reply() copies the text before its write starts.
const std::string &MetricsEndpoint::page()
{
    // A scrape flood costs one rendering a second, not one per request.
    const auto now = std::chrono::steady_clock::now();
    // A page made at 10.0 s is reused at 10.9 s and made anew at 11.0 s. rendered_ covers the
    // first call, when renderedAt_ holds no real time yet.
    if (!rendered_ || now - renderedAt_ >= kPageReuse) {
        pageText_ = page_();
        renderedAt_ = now;
        rendered_ = true;
    }
    return pageText_;
}

bool MetricsEndpoint::makeRoom(const std::string &key)
{
    const auto fromKey =
        static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const auto &weak) {
            const auto scrape = weak.lock();
            return scrape && !scrape->done && scrape->key == key;
        }));
    // With 4 connections from this key, only one of those 4 may be dropped. With 8 open but fewer
    // than 4 from this key, the oldest idle one goes, whoever owns it.
    const bool perAddressFull = fromKey >= kMaxScrapersPerAddress;
    // accept() removes dead entries just before this call, so the size counts live connections.
    if (!perAddressFull && open_.size() < kMaxScrapers)
        return true;
    // At the per-address cap only that address's own connections make room.
    for (auto &weak : open_) {
        const auto scrape = weak.lock();
        if (scrape && scrape->idle() && (!perAddressFull || scrape->key == key)) {
            finish(scrape.get());
            // This erase invalidates the loop's iterators, so the return must follow at once. One
            // drop is enough, since the caps are never exceeded.
            open_.erase(std::remove_if(open_.begin(), open_.end(),
                                       [](const auto &w) { return w.expired() || w.lock()->done; }),
                        open_.end());
            return true;
        }
    }
    return false;
}

// Runs to its end inside the accept handler, without a Scrape or a timer. Errors are ignored
// because the socket is closed either way.
void MetricsEndpoint::refuse(asio::ip::tcp::socket &socket, int code, const char *reason, const char *body)
{
    asio::error_code ignored;
    // Without this, a peer that sends nothing would block the event loop in read_some.
    socket.non_blocking(true, ignored);
    static thread_local std::array<char, 4096> sink;
    // Input left unread at the close can make TCP send a reset, which may cost the peer the reply.
    socket.read_some(asio::buffer(sink), ignored);
    const std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                              std::to_string(std::strlen(body)) + "\r\nConnection: close\r\n\r\n" + body;
    socket.write_some(asio::buffer(reply), ignored);
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

MetricsEndpoint::~MetricsEndpoint()
{
    stop();
}

// Each step runs only if the ones before it succeeded, so the message names the first error.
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

// Needs a successful listen() first.
void MetricsEndpoint::start()
{
    accept();
}

void MetricsEndpoint::stop()
{
    if (stopped_)
        return;
    // Set before the close, so that neither the accept handler nor the retry timer starts another
    // accept. Nothing clears it: a stopped endpoint cannot be started again.
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto &weak : open_)
        if (auto scrape = weak.lock()) {
            // Closing makes pending reads and writes complete with an error later on; done tells
            // their handlers to leave the connection alone.
            scrape->done = true;
            scrape->timer.cancel();
            scrape->socket.close(ignored);
        }
    open_.clear();
}

// Loopback gets in whatever the allowlist holds, so an empty list admits loopback only.
bool MetricsEndpoint::admitted(const asio::ip::address &address) const
{
    const auto ip = normalized(address);
    if (ip.is_loopback())
        return true;
    return std::any_of(allow_.begin(), allow_.end(), [&](const Cidr &range) { return range.contains(ip); });
}

// One accept is pending at a time, and its handler starts the next, at once or after the pause.
void MetricsEndpoint::accept()
{
    acceptor_.async_accept([this](const asio::error_code &error, asio::ip::tcp::socket socket) {
        if (stopped_ || error == asio::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors, most likely: the role server's own listener matters more; wait.
            auto pause = std::make_shared<asio::steady_timer>(loop_, std::chrono::milliseconds(100));
            // The handler holds the timer too, or it would be destroyed, and its wait cancelled,
            // when this scope ends.
            pause->async_wait([this, pause](const asio::error_code &e) {
                if (!e && !stopped_)
                    accept();
            });
            return;
        }
        // Finished connections must not count against the caps checked below.
        open_.erase(std::remove_if(open_.begin(), open_.end(),
                                   [](const auto &weak) { return weak.expired() || weak.lock()->done; }),
                    open_.end());
        asio::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        // The peer may already be gone, and without its address none of the checks can be made.
        if (ec) {
            socket.close(ec);
            return accept();
        }
        const auto ip = normalized(peer.address());
        const std::string key = clientKey(ip);
        // The order matters. makeRoom() comes last because it may close another client's
        // connection, which a peer refused for its address or rate must not bring about.
        if (!admitted(ip))
            refuse(socket, 403, "Forbidden", "address not allowed\n");
        else if (!limiter_.admit(key, RateLimiter::Clock::now()))
            refuse(socket, 429, "Too Many Requests", "too many requests\n");
        else if (!makeRoom(key))
            refuse(socket, 503, "Service Unavailable", "too many connections\n");
        else {
            auto scrape = std::make_shared<Scrape>(std::move(socket), key);
            // Only a weak pointer is kept; the handler of the read started below keeps the Scrape
            // alive.
            open_.push_back(scrape);
            // One deadline for the request and the reply's write.
            scrape->timer.expires_after(kRequestTimeout);
            // The timer is a member of the Scrape, so a shared pointer here would keep a finished
            // wait's owner alive. A cancelled wait arrives with an error and does nothing.
            scrape->timer.async_wait([this, weak = std::weak_ptr<Scrape>(scrape)](const asio::error_code &e) {
                if (auto s = weak.lock(); s && !e && !s->done)
                    finish(s.get());
            });
            read(scrape);
        }
        accept();
    });
}

void MetricsEndpoint::read(const std::shared_ptr<Scrape> &scrape)
{
    scrape->socket.async_read_some(
        asio::buffer(scrape->buffer), [this, scrape](const asio::error_code &error, std::size_t size) {
            // The deadline or makeRoom() may have closed the connection while this read was
            // pending.
            if (scrape->done)
                return;
            // A client that closes its side before the request is complete also ends up here and
            // gets no reply.
            if (error)
                return finish(scrape.get());
            scrape->received.append(scrape->buffer.data(), size);
            const HttpAsk ask = parseHttpRequest(scrape->received, kMaxRequestBytes);
            // From here idle() is false, so makeRoom() leaves this connection alone until its
            // reply is sent.
            if (ask.status != HttpAsk::Status::NeedMore) {
                scrape->answering = true;
                // The swap gives the memory back; clear() would keep the capacity.
                std::string().swap(scrape->received);
            }
            switch (ask.status) {
            case HttpAsk::Status::NeedMore:
                // The deadline is not renewed, so a client sending a byte at a time still has 5
                // seconds in all.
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
                return reply(scrape, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", page(), ask.head);
            // Asked anew on each request, unlike the page. A value is the reason to show, sent
            // with a 503.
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
    // Content-Length is the body's size for HEAD too, telling the client what a GET would have
    // returned.
    out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + contentType +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
          (code == 405 ? "Allow: GET, HEAD\r\n" : "") + "Connection: close\r\n\r\n";
    if (!head)
        out += body;
    asio::async_write(
        scrape->socket, asio::buffer(out), [this, scrape](const asio::error_code &error, std::size_t) {
            if (scrape->done)
                return;
            if (error)
                return finish(scrape.get());
            std::string().swap(scrape->outgoing);
            // Our end of data follows the reply; what the client still sends (a
            // body, a pipelined request) is read before the close.
            asio::error_code ignored;
            scrape->socket.shutdown(asio::socket_base::shutdown_send, ignored);
            scrape->draining = true;
            // Setting a new expiry cancels the wait for the request's deadline, so just the
            // drain's one second applies from here.
            scrape->timer.expires_after(kDrainTimeout);
            scrape->timer.async_wait([this, weak = std::weak_ptr<Scrape>(scrape)](const asio::error_code &e) {
                if (auto s = weak.lock(); s && !e && !s->done)
                    finish(s.get());
            });
            drain(scrape);
        });
}

void MetricsEndpoint::drain(const std::shared_ptr<Scrape> &scrape)
{
    scrape->socket.async_read_some(asio::buffer(scrape->buffer),
                                   [this, scrape](const asio::error_code &error, std::size_t size) {
                                       if (scrape->done)
                                           return;
                                       scrape->drained += size;
                                       // The client's end of data arrives as an error and is the
                                       // normal way out. Exactly 65536 bytes are still tolerated;
                                       // one more ends the connection.
                                       if (error || scrape->drained > kMaxDrainBytes)
                                           return finish(scrape.get());
                                       drain(scrape);
                                   });
}

// Takes a plain pointer, so the caller must hold a shared one. The entry stays in open_ until
// accept() or makeRoom() removes it.
void MetricsEndpoint::finish(Scrape *scrape)
{
    scrape->done = true;
    scrape->timer.cancel();
    asio::error_code ignored;
    scrape->socket.close(ignored);
}

} // namespace rolvane::server
