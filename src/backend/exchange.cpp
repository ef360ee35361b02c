#include "backend/exchange.h"

#include "backend/backend.h"
#include "wire/requests.h"
#include "wire/utf8.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>

namespace rolvane {

Exchange::Exchange(asio::io_context &io, std::string host, std::uint16_t port, std::string member, Sink sink,
                   Deadline deadline)
    : resolver_(io), socket_(io), timer_(io), host_(std::move(host)), port_(port), member_(std::move(member)),
      sink_(std::move(sink)), deadline_(std::move(deadline)), decoder_(Backend::kMaxReplySize)
{
}

void Exchange::start()
{
    // A numeric host is connected to at once: Asio resolves on a thread of its own, and the hop
    // there and back cost more than the whole exchange on loopback.
    asio::error_code notNumeric;
    const asio::ip::address address = asio::ip::make_address(host_, notNumeric);
    if (!notNumeric) {
        socket_.async_connect({address, port_}, [self = shared_from_this()](const asio::error_code &error) {
            self->onConnected(error);
        });
    } else {
        resolver_.async_resolve(
            host_, std::to_string(port_),
            [self = shared_from_this()](const asio::error_code &error, const auto &endpoints) {
                self->onResolved(error, endpoints);
            });
    }
    // One deadline from the connection attempt on: a connection that hangs (a host that drops
    // packets) is bounded as well as a server that takes the request and stays silent. Armed once
    // the attempt is under way, so that setting the timer does not delay it; neither handler can
    // run before this function returns.
    timer_.expires_after(deadline_.after);
    timer_.async_wait([self = shared_from_this()](const asio::error_code &error) {
        if (!error)
            self->onDeadline();
    });
}

void Exchange::onResolved(const asio::error_code &error,
                          const asio::ip::tcp::resolver::results_type &endpoints)
{
    if (error) {
        onConnected(error);
        return;
    }
    asio::async_connect(
        socket_, endpoints,
        [self = shared_from_this()](const asio::error_code &e, const asio::ip::tcp::endpoint &) {
            self->onConnected(e);
        });
}

void Exchange::onConnected(const asio::error_code &error)
{
    if (closed_) {
        // The deadline ended the exchange; a range connect may have gone on to the next address.
        asio::error_code ignored;
        socket_.close(ignored);
        return;
    }
    if (error) {
        if (error == asio::error::operation_aborted)
            return; // the deadline closed the attempt and has said so
        fail("cannot connect to the role server at " + host_ + ":" + std::to_string(port_) + ": " +
             error.message());
        close();
        return;
    }
    connected_ = true;
    // A read is waiting before anything is sent, so that a reset is reported to it: some
    // platforms tell a reset only to a read already pending.
    read();
    // One write of exactly the member; the server finds the end from the member itself. A
    // failed write shows up on the pending read, which says what happened to the connection.
    asio::async_write(socket_, asio::buffer(member_),
                      [self = shared_from_this()](const asio::error_code &, std::size_t) {});
}

void Exchange::onDeadline()
{
    if (answered_ || closed_)
        return;
    if (connected_)
        fail(deadline_.noAnswer);
    else
        fail("cannot connect to the role server at " + host_ + ":" + std::to_string(port_) + ": " +
             deadline_.noConnection);
    resolver_.cancel();
    close();
}

void Exchange::read()
{
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const asio::error_code &error, std::size_t size) {
                                self->onRead(error, size);
                            });
}

void Exchange::onRead(const asio::error_code &error, std::size_t size)
{
    if (error) {
        onReadFailed(error);
        return;
    }
    decoder_.feed(std::string_view(buffer_.data(), size));
    for (;;) {
        MemberDecoder::Step step = decoder_.next();
        if (step.status == MemberDecoder::Status::NeedMore)
            break;
        if (step.status == MemberDecoder::Status::Error) {
            // The stream cannot be resynchronised: stop reading this connection.
            fail(step.error);
            close();
            return;
        }
        if (++members_ > Backend::kMaxRepliesPerExchange) {
            fail("the role server sent more than " + std::to_string(Backend::kMaxRepliesPerExchange) +
                 " replies on one connection; it is closed");
            close();
            return;
        }
        if (auto bad = firstInvalidUtf8(step.content)) {
            fail("the reply is not valid UTF-8 (at byte " + std::to_string(*bad) + ")");
        } else if (errored_) {
            sink_.report("reply after a failed exchange dropped");
        } else {
            // Handed on before the system calls that tidy up, so that the caller's wake-up overlaps them.
            answered_ = true;
            sink_.reply(std::move(step.content), ExchangeEnd::Reply);
            timer_.cancel();
        }
        // The request needs no more: the server may see the end of it.
        halfClose();
    }
    read();
}

void Exchange::onReadFailed(const asio::error_code &error)
{
    if (error == asio::error::operation_aborted || !socket_.is_open())
        return;
    if (error == asio::error::eof) {
        // After a reply the close is the normal end. Without one the caller must still hear of it:
        // a screen waiting for the answer would otherwise wait for ever.
        if (decoder_.midMember() && !decoder_.failed())
            fail("the role server closed the connection before the reply was complete");
        else if (!answered_)
            fail("the role server closed the connection without answering");
    } else if (error == asio::error::connection_reset || error == asio::error::connection_aborted) {
        halfClose();
        fail("connection to the role server failed: the server reset the connection");
    } else {
        halfClose();
        fail("connection to the role server failed: " + error.message());
    }
    close();
}

void Exchange::halfClose()
{
    if (halfClosed_)
        return;
    halfClosed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Exchange::fail(const std::string &description)
{
    sink_.report(description);
    if (answered_)
        return;
    answered_ = true;
    errored_ = true;
    // Once connected the request has been written, or is being: the server may have it.
    sink_.reply(errorObjectText(description),
                connected_ ? ExchangeEnd::FailedAfterSend : ExchangeEnd::FailedBeforeSend);
}

void Exchange::close()
{
    asio::error_code ignored;
    closed_ = true;
    timer_.cancel();
    socket_.close(ignored);
}

} // namespace rolvane
