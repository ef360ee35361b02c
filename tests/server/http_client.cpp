/*
 * Each exchange opens its own loopback connection, gathers raw bytes until the peer closes, an
 * error occurs or time runs out, and only then splits them into status, headers and body. The read
 * loop takes no notice of Content-Length, so a server that keeps the connection open costs the
 * caller the full patience; httpGet therefore asks for a close. A scraped body can then go to
 * parseMetrics. No state is kept between calls.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace rolvane::test {

HttpReply httpExchange(std::uint16_t port, const std::string &request, std::chrono::milliseconds patience,
                       const std::string &from)
{
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays zero, so bind fixes only the address and the kernel picks a free port.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    std::string received;
    bool reset = false;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // Set once, so patience bounds the whole reply: a server trickling bytes cannot extend it.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // A negative time-out would make poll wait without end, so a spent deadline must be
            // caught first.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[8192];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == ECONNRESET)
                reset = true;
            if (n == 0) {
                // The server's end of data. Had it closed on bytes it never read, its reset would
                // have followed (on loopback at once): a pending error, or a write that fails.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0 || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                    reset = true;
            }
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    reply.reset = reset;
    const auto end = received.find("\r\n\r\n");
    // Bytes received before a time-out or reset are still parsed once the headers are complete, so
    // a status of 200 can come with a partial body.
    if (received.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return reply;
    // In "HTTP/1.1 200 OK" the status starts at index 9, and atoi stops at the space after it.
    reply.status = std::atoi(received.c_str() + 9);
    reply.headers = received.substr(0, end);
    reply.body = received.substr(end + 4);
    std::string lower = reply.headers;
    for (auto &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        // Prometheus's larger answers come in chunks: size in hex, CRLF, data, CRLF; a zero ends.
        std::string body;
        std::size_t at = 0;
        for (;;) {
            const auto lineEnd = reply.body.find("\r\n", at);
            if (lineEnd == std::string::npos)
                break;
            const std::size_t size = std::stoul(reply.body.substr(at, lineEnd - at), nullptr, 16);
            // For "4\r\nrole\r\n0\r\n\r\n", lineEnd is 1 and size 4, so "role" is taken from index
            // 3 and the next size line starts at 9, where the zero ends the loop. A chunk cut
            // short is dropped whole.
            if (size == 0 || lineEnd + 2 + size > reply.body.size())
                break;
            body += reply.body.substr(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        reply.body = body;
    }
    return reply;
}

HttpReply httpGet(std::uint16_t port, const std::string &target)
{
    return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::map<std::string, double> parseMetrics(const std::string &page)
{
    std::map<std::string, double> samples;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // Label values may hold spaces, so the last one separates: x{a="b c"} 5 gives the key
        // x{a="b c"} and 5.
        const auto space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

std::string promtoolPath()
{
    for (const char *path : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

} // namespace rolvane::test
