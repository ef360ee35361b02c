/*
 * Drives one simulated client as a chain of asynchronous steps: a connection is opened, the
 * request is written while the reply is read, the outcome is tallied, the socket is closed and the
 * next request begins, until the caller's check says stop. Against the role server, a good reply
 * is followed by a half-close and a wait for the server's end of data. Pending handlers keep the
 * session alive, so it goes away once nothing is pending and no one else holds it. The options and
 * the tally are shared by reference and must outlive it.
 */
#include "load_session.h"

#include "wire/gzip_member.h"
#include "wire/requests.h"

#include <asio/write.hpp>
#include <fstream>
#include <sstream>

namespace rolvane::bench {

// The seed depends only on the index, so clients draw different users and a rerun draws the same
// ones. Adding 1 keeps client 0 from a seed of zero.
LoadSession::LoadSession(asio::io_context &loop, const LoadOptions &options, int index, LoadTally &tally,
                         std::function<bool()> more)
    : socket_(loop), options_(options), index_(index), tally_(tally), more_(std::move(more)),
      random_(0x9e3779b97f4a7c15ULL * static_cast<unsigned long long>(index + 1))
{
}

template <typename Handler> auto LoadSession::bound(Handler handler)
{
    // Owning self keeps the session alive until the operation completes, so the session must be
    // held by a shared_ptr. The attempt is copied now and compared later: a read from attempt 5
    // that completes during attempt 6 is dropped instead of failing the new request.
    return [self = shared_from_this(), attempt = attempt_, handler](auto &&...args) {
        if (attempt == self->attempt_)
            handler(*self, std::forward<decltype(args)>(args)...);
    };
}

std::string LoadSession::request()
{
    switch (options_.mode) {
    case LoadOptions::Mode::Roles: {
        // Compressed once: a deflate stream costs more to set up than the server takes to answer.
        static const std::string member = encodeGzipMember(rolesRequestText());
        return member;
    }
    case LoadOptions::Mode::Assign: {
        // A fresh user ID each time, so every request is a real insert with an audit row; or, in a
        // filled store, any of its users, so that the writes reach every part of the tables.
        static thread_local GzipMemberEncoder encoder;
        // The "n" keeps generated names apart: client 1's number 12 is bench1n12 and client 11's
        // number 2 is bench11n2, where plain digits would give 112 for both.
        std::string user;
        if (options_.users > 0)
            user = userOfIndex(std::uniform_int_distribution<long long>(0, options_.users - 1)(random_));
        else
            user = "bench" + std::to_string(index_) + "n" + std::to_string(sequence_++) + "@steam";
        return encoder.encode(assignmentRequestText({{user, options_.role}}));
    }
    case LoadOptions::Mode::Http:
        return "GET " + options_.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    case LoadOptions::Mode::Raw: {
        static const std::string bytes = [this] {
            std::ifstream in(options_.memberFile, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }();
        return bytes;
    }
    }
    return {};
}

void LoadSession::next()
{
    if (!more_())
        return;
    // Raised before any new operation starts, so handlers left from the previous connection no
    // longer match.
    ++attempt_;
    ++tally_.started;
    outgoing_ = request();
    received_.clear();
    // A decoder that stopped cleanly between members is reused; one that failed or holds part of a
    // member would misread the next reply.
    if (!decoder_ || decoder_->failed() || decoder_->midMember())
        decoder_ = std::make_unique<MemberDecoder>();
    // Taken after the request is built and before the connect, so latency covers the connection
    // but not compression.
    started_ = Clock::now();
    const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), options_.port);
    if (!options_.from.empty()) {
        asio::error_code ec;
        // Binding needs an open socket; without a source address async_connect opens it itself.
        // Port 0 leaves the local port to the system.
        socket_.open(asio::ip::tcp::v4(), ec);
        if (!ec)
            socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address(options_.from), 0), ec);
        if (ec)
            return done(false);
    }
    socket_.async_connect(server, bound([](LoadSession &s, const asio::error_code &e) { s.onConnected(e); }));
}

void LoadSession::onConnected(const asio::error_code &error)
{
    if (error)
        return done(false);
    asio::async_write(socket_, asio::buffer(outgoing_),
                      bound([](LoadSession &s, const asio::error_code &e, std::size_t) {
                          if (e)
                              s.done(false);
                      }));
    // Reading starts without waiting for the write, so an early reply is seen. The write handler
    // therefore reports failures only.
    read();
}

void LoadSession::read()
{
    socket_.async_read_some(asio::buffer(buffer_), bound([](LoadSession &s, const asio::error_code &e,
                                                            std::size_t n) { s.onRead(e, n); }));
}

void LoadSession::onRead(const asio::error_code &error, std::size_t size)
{
    if (options_.mode == LoadOptions::Mode::Http) {
        if (!error) {
            received_.append(buffer_.data(), size);
            return read();
        }
        // With Connection: close the end of data marks a complete reply, so the latency includes
        // the whole body.
        const bool ok = error == asio::error::eof && received_.rfind("HTTP/1.1 200", 0) == 0;
        if (ok)
            tally_.latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started_).count());
        return done(ok);
    }
    if (error)
        return done(false);
    decoder_->feed(std::string_view(buffer_.data(), size));
    auto step = decoder_->next();
    if (step.status == MemberDecoder::Status::NeedMore)
        return read();
    // A raw request is answered when any member comes back (a flood expects error replies).
    const bool expected =
        options_.mode == LoadOptions::Mode::Raw || step.content.rfind("{\"payload\":", 0) == 0;
    if (step.status == MemberDecoder::Status::Error || !expected)
        return done(false);
    replied_ = Clock::now();
    // Recorded before the half-close, so the wait for the server's end counts only in endMs.
    tally_.latenciesMs.push_back(std::chrono::duration<double, std::milli>(replied_ - started_).count());
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    drainUntilClosed();
}

void LoadSession::drainUntilClosed()
{
    socket_.async_read_some(
        asio::buffer(buffer_), bound([](LoadSession &s, const asio::error_code &e, std::size_t) {
            // Any error ends the wait, end of data included. The request still counts as answered,
            // its latency being recorded already.
            if (e) {
                s.tally_.endMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - s.replied_).count());
                s.done(true);
            } else
                s.drainUntilClosed();
        }));
}

// Closes the connection and moves on. Closing cancels pending operations, whose handlers are
// dropped once next() has raised the attempt. Successes are not counted here: each is an entry in
// latenciesMs.
void LoadSession::done(bool ok)
{
    if (!ok)
        ++tally_.errors;
    asio::error_code ignored;
    socket_.close(ignored);
    next();
}

} // namespace rolvane::bench
