#include "connection.h"

#include "cidr.h"
#include "log.h"
#include "wire/gzip_member.h"

#include <algorithm>
#include <array>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#ifdef __linux__
#include <sys/socket.h>
#endif
#ifdef ROLVANE_FAULT_HOOKS
#include <cstdlib>
#include <stdexcept>
#endif

namespace rolvane::server {
namespace {

std::string seconds(std::chrono::steady_clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(d).count());
    return text;
}

constexpr std::size_t kLargeRead = 16 * 1024;

} // namespace

std::string encodeReply(std::string_view json)
{
    static thread_local GzipMemberEncoder stored(0);
    static thread_local GzipMemberEncoder compressed;
    return (json.size() <= kStoredReplyMax ? stored : compressed).encode(json);
}

std::string peerText(const asio::ip::tcp::endpoint &peer)
{
    const auto ip = normalized(peer.address());
    const std::string address = addressText(ip);
    return (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

void logRequest(const std::string &peer, std::optional<long long> netCode, const std::string &outcome,
                const std::string &detail, std::chrono::steady_clock::time_point started)
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Milliseconds with three decimals, written by hand: a format call per request costs more than
    // the rest of the line.
    char elapsed[32];
    char *p = std::to_chars(elapsed, elapsed + 24, static_cast<long long>(us / 1000)).ptr;
    const auto fraction = static_cast<int>(us % 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + fraction / 100);
    *p++ = static_cast<char>('0' + fraction / 10 % 10);
    *p++ = static_cast<char>('0' + fraction % 10);
    std::string line;
    line.reserve(96 + peer.size() + outcome.size() + detail.size());
    line += "peer=";
    line += peer;
    line += " netcode=";
    line += netCode ? std::to_string(*netCode) : "-";
    line += " outcome=";
    line += outcome;
    line += " detail=";
    line += quoted(detail);
    line += " ms=";
    line.append(elapsed, static_cast<std::size_t>(p - elapsed));
    logLine(line);
}

std::string &requestContent()
{
    static thread_local std::string content;
    return content;
}

Connection::Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer, std::string key,
                       const ConnectionSettings &settings, const RequestHandler &handler, Committer commit,
                       Closed closed)
    : socket_(std::move(socket)), settings_(settings), handler_(handler), commit_(std::move(commit)),
      closed_(std::move(closed)), key_(std::move(key)),
      scanner_(settings.maxRequestBytes, settings.maxContentBytes), started_(std::chrono::steady_clock::now())
{
    address_ = addressText(normalized(peer.address()));
    peer_ = peerText(peer);
}

Connection::~Connection()
{
    if (stored_) {
        std::lock_guard lock(stored_->mutex);
        stored_->revoked = true;
    }
    if (state_ != State::Closed && closed_)
        closed_(this);
}

void Connection::start(std::string_view received)
{
    setDeadline(settings_.idleTimeout);
    if (received.empty())
        readMore();
    else
        takeRequestBytes(received);
}

void Connection::sendRest(std::string rest, std::optional<long long> netCode, std::string outcome,
                          std::string detail)
{
    netCode_ = netCode;
    outcome_ = std::move(outcome);
    detail_ = std::move(detail);
    answer({}, std::move(rest));
}

void Connection::stop()
{
    stopping_ = true;
    if (state_ == State::Reading)
        close("server stopping");
    else if (state_ == State::Lingering)
        close(nullptr);
    // Judging, Storing and Writing finish their reply first, then close without lingering.
}

void Connection::drop()
{
    // A request whose reply was being written has its log line; one with no request (or already
    // answered and logged) is counted only.
    if (state_ == State::Writing) {
        outcome_ = "dropped";
        return close("dropped at the connection caps before its reply was taken");
    }
    close(nullptr, true);
}

bool Connection::graceOver()
{
    stopping_ = true;
    graceOver_ = true;
    if (state_ == State::Storing)
        return true;
    close(state_ == State::Writing   ? "the client did not take the reply before the server stopped"
          : state_ == State::Judging ? "the server stopped before the request was judged"
                                     : nullptr);
    return false;
}

void Connection::readMore()
{
    if (reading_ || peerDone_ || state_ == State::Closed)
        return;
    reading_ = true;
    const auto buffer = large_ ? asio::buffer(large_.get(), kLargeRead) : asio::buffer(small_);
    socket_.async_read_some(
        buffer, [self = shared_from_this()](const asio::error_code &error, std::size_t size) {
            self->reading_ = false;
            if (self->state_ == State::Closed)
                return;
            const char *data = self->large_ ? self->large_.get() : self->small_.data();
            // A request that fills the small buffer is a large one: read the rest in larger steps.
            if (!error && size == self->small_.size() && !self->large_ && self->state_ == State::Reading) {
                std::string_view first(data, size);
                self->large_ = std::make_unique<char[]>(kLargeRead);
                return self->onRead(error, first);
            }
            self->onRead(error, std::string_view(data, size));
        });
}

void Connection::onRead(const asio::error_code &error, std::string_view bytes)
{
    if (error) {
        peerDone_ = true;
        if (state_ == State::Reading) {
            if (error != asio::error::eof)
                close(error.message().c_str());
            else if (scanner_.held() == 0)
                close("closed without a request");
            else
                fail("error", "the request ended before its gzip member was complete");
        } else if (state_ == State::Lingering) {
            close(nullptr);
        }
        return;
    }
    if (state_ == State::Reading) {
        takeRequestBytes(bytes);
        return;
    }
    // After the request, bytes are read only to notice the client's half-close.
    drained_ += bytes.size();
    if (drained_ <= settings_.maxRequestBytes)
        readMore();
    else if (state_ == State::Lingering)
        close("client kept sending after the reply");
}

void Connection::takeRequestBytes(std::string_view bytes)
{
    std::size_t used = 0;
    const auto status = scanner_.feed(bytes, used);
    drained_ += bytes.size() - used;
    switch (status) {
    case MemberScanner::Status::Complete:
        decide(scanner_.member());
        return;
    case MemberScanner::Status::TooLarge:
        fail("error", "the request is larger than " + std::to_string(settings_.maxRequestBytes) + " bytes");
        return;
    case MemberScanner::Status::ContentTooLarge:
        fail("error",
             "the request's content is larger than " + std::to_string(settings_.maxContentBytes) + " bytes");
        return;
    case MemberScanner::Status::Corrupt:
        fail("error", "the request is not a valid gzip member: " + scanner_.error());
        return;
    case MemberScanner::Status::NeedMore:
        readMore();
        return;
    }
}

void Connection::judge(std::string_view member)
{
    decide(member);
}

void Connection::decide(std::string_view member)
{
    deadline_ = std::chrono::steady_clock::time_point::max();
    large_.reset(); // no read is outstanding here
    if (settings_.judge && JudgeWorker::worthHandingOver(member) &&
        settings_.judge->submit(std::string(member), [self = shared_from_this()](Verdict verdict) {
            self->judged(std::move(verdict));
        })) {
        state_ = State::Judging;
        scanner_.release();
        return;
    }
    Verdict verdict = judgeMember(handler_, member, settings_.maxContentBytes);
    scanner_.release();
    judged(std::move(verdict));
}

void Connection::judged(Verdict verdict)
{
    if (state_ == State::Closed)
        return;
    switch (verdict.kind) {
    case Verdict::Kind::NotGzip:
        return fail("error", "the request is not a valid gzip member");
    case Verdict::Kind::Failed:
        // Nothing of the request was taken: the client hears so, the server goes on.
        logLine("a request could not be handled: " + verdict.failure);
        return fail("error", "the server could not handle the request: nothing was stored");
    case Verdict::Kind::Judged:
        return proceed(std::move(verdict.decision));
    }
}

void Connection::store(Decision decision)
{
    owesCommit_ = true;
    large_.reset();
    proceed(std::move(decision));
}

void Connection::proceed(Decision decision)
{
    deadline_ = std::chrono::steady_clock::time_point::max();
    netCode_ = decision.netCode;
    detail_ = std::move(decision.detail);
    outcome_ = decision.ok ? "ok" : "error";
    if (decision.assignment.empty()) {
        answer(std::move(decision.reply), std::move(decision.replyMember));
        return;
    }
    std::vector<Change> changes;
    changes.reserve(decision.assignment.size());
    for (auto &entry : decision.assignment)
        changes.push_back({std::move(entry.canonical), std::move(entry.role), address_});
    state_ = State::Storing;
    std::function<void(const std::optional<std::string> &)> early;
#ifdef __linux__
    stored_ = std::make_shared<StoredReply>();
    stored_->fd = socket_.native_handle();
    stored_->member = encodeReply(decision.reply);
    early = [stored = stored_](const std::optional<std::string> &error) {
        if (!error)
            stored->send();
    };
#endif
    const auto refused = commit_(
        std::move(changes),
        [self = shared_from_this(), reply = std::move(decision.reply)](std::optional<std::string> error) {
            self->committed(reply, std::move(error));
        },
        std::move(early), owesCommit_);
    if (refused) {
        stored_.reset();
        outcome_ = "busy";
        answer(errorObjectText(*refused));
        return;
    }
    setDeadline(kStoringDeadline);
    owesCommit_ = true;
    readMore();
}

void Connection::committed(const std::string &reply, std::optional<std::string> error)
{
    if (state_ != State::Storing)
        return;
    const bool stored = !error;
    try {
#ifdef ROLVANE_FAULT_HOOKS
        // Tests only (the rolvane-server-faults build): the completion of a reply holding this text
        // throws, as a failure no real input can cause would.
        if (const char *marker = std::getenv("ROLVANE_FAULT_THROW_ON_COMMIT");
            marker && *marker && reply.find(marker) != std::string::npos)
            throw std::runtime_error("provoked completion fault");
#endif
        if (stored)
            return answerStored(reply);
        stored_.reset();
        outcome_ = "error";
        detail_ += "; not stored: " + *error;
        answer(errorObjectText("the assignment could not be stored: " + *error));
    } catch (const std::exception &e) {
        // Only this request ends, with its log line; what its client already has decides the rest.
        logLine(std::string("the reply to a commit could not be made: ") + e.what());
        if (state_ == State::Closed)
            return;
        detail_ += "; its completion failed";
        bool whole = false;
        bool begun = replyBegun_;
        if (stored_) {
            std::lock_guard lock(stored_->mutex);
            whole = stored_->sent >= 0 && static_cast<std::size_t>(stored_->sent) == stored_->member.size();
            begun = begun || stored_->sent > 0;
            stored_->revoked = true;
        }
        stored_.reset();
        if (whole) {
            // The writer's own send gave the client its reply: the request ends as any does.
            state_ = State::Writing;
            return onWritten({});
        }
        if (begun)
            return close("the reply could not be finished");
        outcome_ = "error";
        try {
            answer(errorObjectText(stored
                                       ? "the assignment was stored, but the server could not make its reply"
                                       : "the assignment could not be stored: nothing was stored"));
        } catch (const std::exception &) {
            close("no reply could be made");
        }
    }
}

void Connection::answer(std::string json, std::string member)
{
    state_ = State::Writing;
    setDeadline(graceOver_
                    ? std::min<std::chrono::steady_clock::duration>(settings_.writeTimeout, kWriteAfterGrace)
                    : settings_.writeTimeout);
    outgoing_ = member.empty() ? encodeReply(json) : std::move(member);
    replyBegun_ = true;
    // One write of the whole member, so it reaches the client as one block.
    asio::async_write(
        socket_, asio::buffer(outgoing_),
        [self = shared_from_this()](const asio::error_code &error, std::size_t) { self->onWritten(error); });
    readMore();
}

void Connection::StoredReply::send()
{
    std::lock_guard lock(mutex);
    if (revoked || sent >= 0)
        return;
#ifdef __linux__
    const ssize_t n = ::send(fd, member.data(), member.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    sent = n < 0 ? 0 : n;
    error = n < 0 ? errno : 0;
#endif
}

void Connection::answerStored(std::string json)
{
    const auto stored = std::move(stored_);
    if (!stored)
        return answer(std::move(json));
    // The writer thread was done with it before this completion was handed over.
    std::string member;
    long sent = 0;
    int error = 0;
    {
        std::lock_guard lock(stored->mutex);
        member = std::move(stored->member);
        sent = stored->sent;
        error = stored->error;
    }
    replyBegun_ = replyBegun_ || sent > 0;
    if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) {
        state_ = State::Writing;
        return onWritten(asio::error_code(error, asio::system_category()));
    }
    if (sent < static_cast<long>(member.size())) {
        // Nothing sent (the writer did not get to it, or the client's window was full) or a part.
        return answer({}, sent <= 0 ? std::move(member) : member.substr(static_cast<std::size_t>(sent)));
    }
    state_ = State::Writing;
    onWritten({});
    if (state_ == State::Lingering)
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
    std::string().swap(outgoing_);
    log(nullptr);
    // Our end of data goes out right behind the reply, so the server, not the client, is the side
    // that holds TIME_WAIT: a busy client would otherwise run short of ephemeral ports (twice the
    // role-list rate at 64 clients on loopback). A client that sent nothing after its request has
    // nothing left unread here, so the connection closes at once and the kernel takes the client's
    // half-close (as a web server does with keep-alive off); waiting for it would cost a wake-up and
    // two system calls per request. Only a client that kept sending is waited for (--linger), so that
    // closing on its unread bytes does not reset the connection under its reply.
    if (peerDone_ || stopping_ || drained_ == 0) {
        close(nullptr);
        return;
    }
    state_ = State::Lingering;
    setDeadline(settings_.linger);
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
    else if (state_ == State::Writing)
        close(("the client did not take the reply within " + seconds(settings_.writeTimeout) + " seconds")
                  .c_str());
    else if (state_ == State::Lingering)
        close(nullptr);
    else if (state_ == State::Storing)
        storingTooLong();
}

void Connection::storingTooLong()
{
    // A last resort: the commit never reported back. Unless the writer already sent the reply that
    // says stored, it may no longer send on this socket, and the client hears that the outcome is
    // unknown.
    bool writerSent = false;
    if (stored_) {
        std::lock_guard lock(stored_->mutex);
        writerSent = stored_->sent >= 0;
        if (!writerSent)
            stored_->revoked = true;
    }
    logLine("an assignment had no outcome within " + seconds(kStoringDeadline) + " seconds");
    if (writerSent) {
        detail_ += "; its commit reported late";
        return answerStored({});
    }
    stored_.reset();
    outcome_ = "error";
    detail_ += "; no outcome within " + seconds(kStoringDeadline) + " seconds";
    answer(errorObjectText("the assignment's outcome is unknown: it may or may not have been stored"));
}

void Connection::fail(const std::string &outcome, const std::string &message)
{
    outcome_ = outcome;
    detail_ = message;
    scanner_.release();
    answer(errorObjectText(message));
}

void Connection::close(const char *why, bool quiet)
{
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    if (quiet) {
        if (!logged_ && settings_.metrics)
            settings_.metrics->request(netCode_, Outcome::Dropped, started_);
        logged_ = true;
    }
    log(why);
    if (stored_) {
        // From here on the socket's number may be reused: the writer must not send on it.
        std::lock_guard lock(stored_->mutex);
        stored_->revoked = true;
    }
    asio::error_code ignored;
    socket_.close(ignored);
    scanner_.release();
    if (closed_)
        closed_(this);
}

void Connection::log(const char *extra)
{
    if (logged_)
        return;
    logged_ = true;
    if (settings_.metrics)
        settings_.metrics->request(netCode_, Metrics::outcomeOf(outcome_), started_);
    if (extra)
        detail_ = detail_.empty() ? extra : detail_ + "; " + extra;
    logRequest(peer_, netCode_, outcome_, detail_, started_);
}

} // namespace rolvane::server
