#include "raw_client.h"

#include "wire/gzip_member.h"
#include "wire/member_decoder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace rolvane::test {
namespace {

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

RawClient::RawClient(std::uint16_t port, const std::string &from, int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (fd_ >= 0 && from != "127.0.0.1") {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error("cannot bind to " + from + ": " + strerror(error));
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error(std::string("cannot connect: ") + strerror(error));
    }
}

RawClient::~RawClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void RawClient::reset()
{
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
}

bool RawClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::halfClose()
{
    ::shutdown(fd_, SHUT_WR);
}

RawReply RawClient::readReply(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return readReply([deadline] { return std::chrono::steady_clock::now() < deadline; });
}

RawReply RawClient::readReply(const std::function<bool()> &keepWaiting)
{
    MemberDecoder decoder;
    RawReply reply;
    char buffer[16384];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
            if (keepWaiting())
                continue;
            reply.timedOut = true;
            return reply;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reply.closed = true;
            return reply;
        }
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        auto step = decoder.next();
        if (step.status == MemberDecoder::Status::Member) {
            reply.member = true;
            reply.text = std::move(step.content);
            reply.more = decoder.midMember() || decoder.next().status != MemberDecoder::Status::NeedMore;
            return reply;
        }
        if (step.status == MemberDecoder::Status::Error)
            throw std::runtime_error("the server's reply is not gzip: " + step.error);
    }
}

bool RawClient::waitForClose(std::chrono::milliseconds timeout, std::size_t *dropped)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0)
            return false;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        if (dropped)
            *dropped += static_cast<std::size_t>(n);
    }
}

bool RawClient::waitReadable(std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool RawClient::closedByServer()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

namespace {

// `noReply` says how long was waited, for the failure when no reply came.
std::string exchange(std::uint16_t port, std::string_view json, const std::string &from,
                     const std::function<bool()> &keepWaiting, const std::function<std::string()> &noReply)
{
    RawClient client(port, from);
    if (!client.send(encodeGzipMember(json)))
        return {};
    const RawReply reply = client.readReply(keepWaiting);
    // Without its reply the connection is left alone: what the server sends later is a late
    // reply, not bytes after one.
    if (reply.timedOut)
        throw std::runtime_error("no reply " + noReply() + " to " + std::string(json));
    client.halfClose();
    std::size_t after = 0;
    client.waitForClose(std::chrono::seconds(20), &after);
    if (reply.more || after > 0)
        throw std::runtime_error("bytes followed the reply to " + std::string(json));
    return reply.member ? reply.text : std::string();
}

} // namespace

std::string requestReply(std::uint16_t port, std::string_view json, const std::string &from)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    return exchange(
        port, json, from, [deadline] { return std::chrono::steady_clock::now() < deadline; },
        [] { return std::string("within 20 s"); });
}

std::string requestReply(std::uint16_t port, std::string_view json, const std::function<bool()> &keepWaiting)
{
    const auto start = std::chrono::steady_clock::now();
    return exchange(port, json, "127.0.0.1", keepWaiting, [start] {
        const auto waited = std::chrono::steady_clock::now() - start;
        return "when the waiting ended after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
    });
}

} // namespace rolvane::test
