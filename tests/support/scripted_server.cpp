#include "scripted_server.h"

#include "wire/gzip_member.h"
#include "wire/member_decoder.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <optional>
#include <thread>

namespace rolvane::test {
namespace {

using asio::ip::tcp;

// How long a connection whose script ended without closing waits for the client's EOF.
constexpr int kLingerAfterScriptMs = 5000;

} // namespace

Action Action::write(std::string bytes)
{
    return {Write, std::move(bytes), 0};
}

Action Action::writeJson(const std::string &json)
{
    return write(encodeGzipMember(json));
}

Action Action::pause(int ms)
{
    return {Pause, {}, ms};
}

Action Action::close()
{
    return {Close, {}, 0};
}

Action Action::reset()
{
    return {Reset, {}, 0};
}

Action Action::waitForClientEof(int maxMs)
{
    return {WaitForClientEof, {}, maxMs};
}

struct ScriptedServer::Impl {
    Impl(Handler h, uint16_t port);
    ~Impl();
    void accept();

    Handler handler;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    uint16_t port = 0;

    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::size_t connections = 0;
    std::thread thread;
};

namespace {

// One accepted connection: reads the request member, runs the handler's script, records what
// the client did. A read is always pending, so everything the client sends is recorded.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ScriptedServer::Impl &server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.io)
    {
    }

    void start()
    {
        asio::error_code ignored;
        // Each scripted write leaves at once, as its own segment.
        socket_.set_option(tcp::no_delay(true), ignored);
        read();
    }

private:
    void read()
    {
        if (!socket_.is_open())
            return;
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](auto error, std::size_t n) { self->onRead(error, n); });
    }

    void onRead(const asio::error_code &error, std::size_t n)
    {
        if (error == asio::error::operation_aborted || !socket_.is_open())
            return;
        if (error) {
            ended(error);
            return;
        }
        received(std::string_view(buffer_.data(), n));
        read();
    }

    void received(std::string_view bytes)
    {
        if (index_) {
            std::lock_guard lock(server_.mutex);
            server_.requests[*index_].received.append(bytes);
            return;
        }
        early_.append(bytes);
        decoder_.feed(bytes);
        const auto step = decoder_.next();
        if (step.status == MemberDecoder::Status::Member)
            begin(step.content);
        else if (step.status == MemberDecoder::Status::Error)
            begin("");
    }

    // The client's end of data, or its reset.
    void ended(const asio::error_code &error)
    {
        (error == asio::error::eof ? eof_ : broken_) = true;
        if (!index_) {
            // Nothing at all is no request; bytes that are not a member are one with no text.
            if (early_.empty())
                close();
            else
                begin("");
            return;
        }
        {
            std::lock_guard lock(server_.mutex);
            Request &request = server_.requests[*index_];
            (replied_ ? request.eofAfterReply : request.eofBeforeReply) = true;
        }
        if (closeAtEof_) {
            close();
        } else if (waitingForEof_) {
            waitingForEof_ = false;
            timer_.cancel();
            next();
        }
    }

    void begin(const std::string &text)
    {
        {
            std::lock_guard lock(server_.mutex);
            index_ = server_.requests.size();
            server_.requests.push_back({text, eof_, false, std::move(early_)});
        }
        script_ = server_.handler(text);
        // Silent scripts keep the connection until the server stops.
        if (!script_.empty())
            next();
    }

    void next()
    {
        if (!socket_.is_open())
            return;
        if (step_ == script_.size()) {
            waitForEof(kLingerAfterScriptMs, true);
            return;
        }
        const Action &action = script_[step_++];
        switch (action.kind) {
        case Action::Write:
            drain();
            replied_ = true;
            asio::async_write(socket_, asio::buffer(action.bytes),
                              [self = shared_from_this()](const asio::error_code &error, std::size_t) {
                                  if (error) {
                                      self->broken_ = true;
                                      self->close();
                                  } else {
                                      self->next();
                                  }
                              });
            return;
        case Action::Pause:
            timer_.expires_after(std::chrono::milliseconds(action.milliseconds));
            timer_.async_wait([self = shared_from_this()](const asio::error_code &error) {
                if (!error)
                    self->next();
            });
            return;
        case Action::WaitForClientEof:
            waitForEof(action.milliseconds, false);
            return;
        case Action::Close:
            // Unread bytes would turn the close into a reset.
            drain();
            close();
            return;
        case Action::Reset: {
            asio::error_code ignored;
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
            close();
            return;
        }
        }
    }

    // Goes on with the script at the client's EOF or after `ms`, whichever comes first; at the end
    // of the script the connection is closed then.
    void waitForEof(int ms, bool thenClose)
    {
        if (eof_ || broken_) {
            thenClose ? close() : next();
            return;
        }
        waitingForEof_ = !thenClose;
        closeAtEof_ = thenClose;
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = shared_from_this(), thenClose](const asio::error_code &error) {
            if (error)
                return;
            self->waitingForEof_ = false;
            thenClose ? self->close() : self->next();
        });
    }

    // Takes in what has already arrived, so that an end of data sent before the reply is seen as
    // such. Windows completes reads on its own queue, so there the pending read has it already.
    void drain()
    {
#ifndef _WIN32
        if (eof_ || broken_ || !socket_.is_open())
            return;
        asio::error_code error;
        socket_.non_blocking(true, error);
        for (;;) {
            std::array<char, 64 * 1024> chunk;
            const std::size_t n = socket_.read_some(asio::buffer(chunk), error);
            if (error == asio::error::would_block || error == asio::error::try_again)
                break;
            if (error) {
                ended(error);
                break;
            }
            received(std::string_view(chunk.data(), n));
        }
#endif
    }

    void close()
    {
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    ScriptedServer::Impl &server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 64 * 1024> buffer_{};
    MemberDecoder decoder_;
    std::string early_; // bytes received before the request was recorded
    std::optional<std::size_t> index_;
    Script script_;
    std::size_t step_ = 0;
    bool eof_ = false;
    bool broken_ = false;
    bool replied_ = false;
    bool waitingForEof_ = false;
    bool closeAtEof_ = false;
};

} // namespace

ScriptedServer::Impl::Impl(Handler h, uint16_t wanted) : handler(std::move(h))
{
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), wanted);
    acceptor.open(loopback.protocol());
#ifndef _WIN32
    // A given port may have been used a moment ago (a server that appears where none was). On
    // Windows the option would let a second listener share the port instead.
    if (wanted != 0)
        acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(loopback);
    // The system's longest queue: a burst of connections (a benchmark's hundreds in flight) is
    // queued rather than left to retry its handshake a second later.
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    accept();
    thread = std::thread([this] { io.run(); });
}

ScriptedServer::Impl::~Impl()
{
    io.stop();
    thread.join();
    // The connections go with the pending handlers that hold them, closing their sockets.
}

void ScriptedServer::Impl::accept()
{
    acceptor.async_accept([this](const asio::error_code &error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (!error) {
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            std::make_shared<Connection>(*this, std::move(socket))->start();
        }
        accept();
    });
}

ScriptedServer::ScriptedServer(Handler handler, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(handler), port))
{
}

ScriptedServer::~ScriptedServer() = default;

uint16_t ScriptedServer::port() const
{
    return impl_->port;
}

std::vector<Request> ScriptedServer::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t ScriptedServer::requestCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

std::size_t ScriptedServer::connectionCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

ScriptedServer::Handler ScriptedServer::alwaysReply(std::string json)
{
    return [json = std::move(json)](const std::string &) -> Script {
        return {Action::writeJson(json), Action::waitForClientEof(), Action::close()};
    };
}

uint16_t closedPort()
{
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

} // namespace rolvane::test
