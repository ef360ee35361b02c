#include "scripted_server.h"

#include "wire/gzip_member.h"
#include "wire/member_decoder.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace rolvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection whose script ended without closing waits for the client's EOF.
constexpr int kLingerAfterScriptMs = 5000;

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("scripted server: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("getsockname");
    return ntohs(address.sin_port);
}

int boundSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    const sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        fail("bind");
    }
    return fd;
}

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
    explicit Impl(Handler h);
    ~Impl();

    void acceptLoop();
    void serve(int fd);

    Handler handler;
    int listenFd = -1;
    // Written once when the server stops; stays readable, so every poll of every thread wakes.
    int wake[2] = {-1, -1};
    uint16_t port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::size_t connections = 0;
    std::vector<std::thread> workers;
    std::thread acceptor;
};

namespace {

// One accepted connection: reads the request member, runs the handler's script, records what
// the client did.
class Connection {
public:
    Connection(ScriptedServer::Impl &server, int fd) : server_(server), fd_(fd) {}
    ~Connection() { closeFd(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void run()
    {
        std::optional<std::string> text = readRequest();
        if (!text)
            return;
        {
            std::lock_guard lock(server_.mutex);
            index_ = server_.requests.size();
            server_.requests.push_back({*text, eof_, false, std::move(early_)});
        }
        const Script script = server_.handler(*text);
        for (const Action &action : script) {
            if (!perform(action))
                return;
        }
        if (script.empty())
            waitUntil(std::nullopt, false); // silent until the server stops
        else
            waitUntil(Clock::now() + std::chrono::milliseconds(kLingerAfterScriptMs), true);
    }

private:
    enum class Wake { Ready, Timeout, Stop };

    // The request's text once a member is complete, "" when the bytes are not a member, nothing
    // when the client sent nothing at all or the server stops.
    std::optional<std::string> readRequest()
    {
        MemberDecoder decoder;
        std::string seen;
        for (;;) {
            if (wait(POLLIN, std::nullopt) == Wake::Stop)
                return std::nullopt;
            const std::size_t before = early_.size();
            drain();
            decoder.feed(std::string_view(early_).substr(before));
            const auto step = decoder.next();
            if (step.status == MemberDecoder::Status::Member)
                return step.content;
            if (step.status == MemberDecoder::Status::Error)
                return std::string();
            if (eof_ || broken_) {
                if (early_.empty())
                    return std::nullopt;
                return std::string();
            }
        }
    }

    // False when the connection is over (closed, reset, broken or the server stops).
    bool perform(const Action &action)
    {
        switch (action.kind) {
        case Action::Write:
            // Notice a FIN that arrived before the reply.
            if (!eof_ && !broken_)
                drain();
            replied_ = true;
            return sendAll(action.bytes);
        case Action::Pause:
            return waitUntil(Clock::now() + std::chrono::milliseconds(action.milliseconds), false);
        case Action::WaitForClientEof:
            return waitUntil(Clock::now() + std::chrono::milliseconds(action.milliseconds), true);
        case Action::Close:
            // Unread bytes would turn close() into a reset.
            if (!eof_ && !broken_)
                drain();
            closeFd();
            return false;
        case Action::Reset: {
            const linger abortive{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            closeFd();
            return false;
        }
        }
        return false;
    }

    // Reads (and records) what arrives until the deadline, or until EOF when `untilEof`.
    // False when the server stops.
    bool waitUntil(std::optional<Clock::time_point> deadline, bool untilEof)
    {
        for (;;) {
            if (untilEof && (eof_ || broken_))
                return true;
            const short events = (eof_ || broken_) ? 0 : POLLIN;
            switch (wait(events, deadline)) {
            case Wake::Stop:
                return false;
            case Wake::Timeout:
                return true;
            case Wake::Ready:
                drain();
                break;
            }
        }
    }

    bool sendAll(const std::string &bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait(POLLOUT, std::nullopt) == Wake::Stop)
                    return false;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                broken_ = true;
                return false;
            }
        }
        return true;
    }

    // Waits for `events` on the socket (none: only for the deadline or the stop).
    Wake wait(short events, std::optional<Clock::time_point> deadline)
    {
        for (;;) {
            if (server_.stopping)
                return Wake::Stop;
            pollfd fds[2] = {{events ? fd_ : -1, events, 0}, {server_.wake[0], POLLIN, 0}};
            int timeout = -1;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0)
                    return Wake::Timeout;
                timeout = static_cast<int>(left);
            }
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[1].revents)
                return Wake::Stop;
            if (fds[0].revents)
                return Wake::Ready;
        }
    }

    // Reads everything that is there without blocking.
    void drain()
    {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received(std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (n == 0) {
                sawEof();
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                broken_ = true;
            return;
        }
    }

    void received(std::string_view bytes)
    {
        if (!index_) {
            early_.append(bytes);
            return;
        }
        std::lock_guard lock(server_.mutex);
        server_.requests[*index_].received.append(bytes);
    }

    void sawEof()
    {
        eof_ = true;
        if (!index_)
            return; // recorded with the request
        std::lock_guard lock(server_.mutex);
        Request &request = server_.requests[*index_];
        (replied_ ? request.eofAfterReply : request.eofBeforeReply) = true;
    }

    void closeFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    ScriptedServer::Impl &server_;
    int fd_;
    bool eof_ = false;
    bool broken_ = false;
    bool replied_ = false;
    std::optional<std::size_t> index_;
    std::string early_; // bytes received before the request was recorded
};

} // namespace

ScriptedServer::Impl::Impl(Handler h) : handler(std::move(h))
{
    if (::pipe2(wake, O_CLOEXEC) != 0)
        fail("pipe2");
    listenFd = boundSocket();
    if (::listen(listenFd, 64) != 0)
        fail("listen");
    port = boundPort(listenFd);
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedServer::Impl::~Impl()
{
    stopping = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
    if (acceptor.joinable())
        acceptor.join();
    // The acceptor has ended: nobody adds workers any more.
    for (auto &worker : workers)
        worker.join();
    if (listenFd >= 0)
        ::close(listenFd);
    ::close(wake[0]);
    ::close(wake[1]);
}

void ScriptedServer::Impl::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[1].revents || stopping)
            return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Each scripted write leaves at once, as its own segment.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        ++connections;
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedServer::Impl::serve(int fd)
{
    Connection(*this, fd).run();
}

ScriptedServer::ScriptedServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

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
    const int fd = boundSocket();
    const uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

} // namespace rolvane::test
