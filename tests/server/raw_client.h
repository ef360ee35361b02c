#pragma once
// A blocking TCP client for tests that speaks the wire byte by byte: what is sent, when the
// sending direction closes, and what comes back are all the test's choice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rolvane::test {

struct RawReply {
    bool member = false; // a complete gzip member arrived
    std::string text;    // its content
    bool closed = false; // the server closed (EOF or reset) before a member arrived
    bool timedOut = false;
    bool more = false; // bytes followed the member in the same read
};

class RawClient {
public:
    // Connects to 127.0.0.1 from `from` (any 127.0.0.0/8 address plays another client); a
    // receiveBuffer above 0 shrinks the socket's receive buffer first. Throws on failure.
    explicit RawClient(std::uint16_t port, const std::string &from = "127.0.0.1", int receiveBuffer = 0);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // False when the server has gone away.
    bool send(std::string_view bytes);
    void halfClose();
    // Closes with a reset (no orderly end of data), as a client that crashed or gave up does.
    void reset();
    // Waits for one complete gzip member, the server's close, or the timeout.
    RawReply readReply(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The same, waiting for as long as `keepWaiting` holds (asked about every 100 ms) instead.
    RawReply readReply(const std::function<bool()> &keepWaiting);
    // True when the server closes within the timeout (bytes that arrive first are dropped and
    // counted in `dropped`).
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      std::size_t *dropped = nullptr);
    // True once bytes wait to be read (they are left unread) or the server closed.
    bool waitReadable(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True when the server has closed (or reset) this connection by now; reads nothing that is
    // not already there.
    bool closedByServer();

private:
    int fd_ = -1;
    std::string pending_;
};

// The tool's order: send the member, read the reply, half-close, wait for the server to close.
// Returns the reply text, or an empty text when the server closed without one. Throws when no reply
// came within 20 s, and when anything follows the reply's member: a reply is one member, then the
// end of data.
std::string requestReply(std::uint16_t port, std::string_view json, const std::string &from = "127.0.0.1");
// The same, waiting for the reply for as long as `keepWaiting` holds, for tests where how fast the
// reply comes is not what they check; throws when it stopped holding first.
std::string requestReply(std::uint16_t port, std::string_view json, const std::function<bool()> &keepWaiting);

} // namespace rolvane::test
