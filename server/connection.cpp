#include "connection.h"

#include "cidr.h"
#include "log.h"
#include "wire/gzip_member.h"

#include <asio/write.hpp>
#include <cstdio>

namespace rolvane::server {
namespace {

std::string seconds(std::chrono::steady_clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(d).count());
    return text;
}

} // namespace

Connection::Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer,
                       const ConnectionSettings &settings, const RequestHandler &handler, Committer commit,
                       Closed closed)
    : socket_(std::move(socket)), settings_(settings), handler_(handler), commit_(std::move(commit)),
      closed_(std::move(closed)), decoder_(settings.maxContentBytes),
      started_(std::chrono::steady_clock::now())
{
    ip_ = normalized(peer.address());
    address_ = ip_.to_string();
    peer_ = (ip_.is_v6() ? "[" + address_ + "]" : address_) + ":" + std::to_string(peer.port());
}

void Connection::start()
{
    setDeadline(settings_.idleTimeout);
    readMore();
}

void Connection::refuse(const std::string &message)
{
    fail("refused", message);
}

void Connection::stop()
{
    stopping_ = true;
    if (state_ == State::Reading)
        close("server stopping");
    else if (state_ == State::Lingering)
        close(nullptr);
    // Storing and Writing finish their reply first, then close without lingering.
}

void Connection::readMore()
{
    if (reading_ || peerDone_ || state_ == State::Closed)
        return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const asio::error_code &error, std::size_t size) {
                                self->onRead(error, size);
                            });
}

void Connection::onRead(const asio::error_code &error, std::size_t size)
{
    reading_ = false;
    if (state_ == State::Closed)
        return;
    if (error) {
        peerDone_ = true;
        if (state_ == State::Reading) {
            if (error != asio::error::eof)
                close(error.message().c_str());
            else if (received_ == 0)
                close("closed without a request");
            else
                fail("error", "the request ended before its gzip member was complete");
        } else if (state_ == State::Lingering) {
            close(nullptr);
        }
        return;
    }
    if (state_ == State::Reading) {
        takeRequestBytes(size);
        return;
    }
    // After the request, bytes are read only to notice the client's half-close.
    drained_ += size;
    if (drained_ <= settings_.maxRequestBytes)
        readMore();
    else if (state_ == State::Lingering)
        close("client kept sending after the reply");
}

void Connection::takeRequestBytes(std::size_t size)
{
    const std::size_t room = settings_.maxRequestBytes - received_;
    const std::size_t taken = std::min(size, room);
    received_ += taken;
    decoder_.feed(std::string_view(buffer_.data(), taken));
    auto step = decoder_.next();
    if (step.status == MemberDecoder::Status::Member) {
        decide(step.content);
    } else if (step.status == MemberDecoder::Status::Error) {
        if (step.tooLarge) {
            fail("error", "the request's content is larger than " +
                              std::to_string(settings_.maxContentBytes) + " bytes");
        } else {
            const auto colon = step.error.find("member: ");
            fail("error",
                 "the request is not a valid gzip member" +
                     (colon == std::string::npos ? std::string() : ": " + step.error.substr(colon + 8)));
        }
    } else if (received_ >= settings_.maxRequestBytes) {
        fail("error", "the request is larger than " + std::to_string(settings_.maxRequestBytes) + " bytes");
    } else {
        readMore();
    }
}

void Connection::decide(const std::string &content)
{
    deadline_ = std::chrono::steady_clock::time_point::max();
    Decision decision = handler_.handle(content);
    netCode_ = decision.netCode;
    detail_ = std::move(decision.detail);
    outcome_ = decision.ok ? "ok" : "error";
    if (decision.assignment.empty()) {
        answer(std::move(decision.reply), std::move(decision.replyMember));
        return;
    }
    state_ = State::Storing;
    readMore();
    std::vector<Change> changes;
    changes.reserve(decision.assignment.size());
    for (auto &[userId, role] : decision.assignment)
        changes.push_back({std::move(userId), std::move(role), address_});
    commit_(std::move(changes),
            [self = shared_from_this(), reply = std::move(decision.reply)](std::optional<std::string> error) {
                if (self->state_ != State::Storing)
                    return;
                if (!error) {
                    self->answer(reply);
                    return;
                }
                self->outcome_ = "error";
                self->detail_ += "; not stored: " + *error;
                self->answer(errorObjectText("the assignment could not be stored: " + *error));
            });
}

void Connection::answer(std::string json, std::string member)
{
    deadline_ = std::chrono::steady_clock::time_point::max();
    state_ = State::Writing;
    static thread_local GzipMemberEncoder encoder;
    outgoing_ = member.empty() ? encoder.encode(json) : std::move(member);
    // One write of the whole member, so it reaches the client as one block.
    asio::async_write(
        socket_, asio::buffer(outgoing_),
        [self = shared_from_this()](const asio::error_code &error, std::size_t) { self->onWritten(error); });
    readMore();
}

void Connection::onWritten(const asio::error_code &error)
{
    if (state_ == State::Closed)
        return;
    if (error) {
        close(("reply not sent: " + error.message()).c_str());
        return;
    }
    log(nullptr);
    if (peerDone_ || stopping_) {
        close(nullptr);
        return;
    }
    state_ = State::Lingering;
    setDeadline(settings_.linger);
    // Our end of data goes out right behind the reply, so the server, not the client, is the side
    // that holds TIME_WAIT: a busy client would otherwise run short of ephemeral ports (twice the
    // role-list rate at 64 clients on loopback). The client's half-close is still awaited.
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void Connection::setDeadline(std::chrono::steady_clock::duration after)
{
    deadline_ = std::chrono::steady_clock::now() + after;
}

void Connection::checkDeadline(std::chrono::steady_clock::time_point now)
{
    if (now < deadline_)
        return;
    deadline_ = std::chrono::steady_clock::time_point::max();
    if (state_ == State::Reading)
        fail("timeout", "no complete request within " + seconds(settings_.idleTimeout) + " seconds");
    else if (state_ == State::Lingering)
        close(nullptr);
}

void Connection::fail(const std::string &outcome, const std::string &message)
{
    outcome_ = outcome;
    detail_ = message;
    answer(errorObjectText(message));
}

void Connection::close(const char *why)
{
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    log(why);
    asio::error_code ignored;
    socket_.close(ignored);
    if (closed_)
        closed_(this);
}

void Connection::log(const char *extra)
{
    if (logged_)
        return;
    logged_ = true;
    if (extra)
        detail_ = detail_.empty() ? extra : detail_ + "; " + extra;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", ms);
    logLine("peer=" + peer_ + " netcode=" + (netCode_ ? std::to_string(*netCode_) : "-") +
            " outcome=" + outcome_ + " detail=" + quoted(detail_) + " ms=" + elapsed);
}

} // namespace rolvane::server
