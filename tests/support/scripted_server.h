#pragma once
// A role server for tests: listens on 127.0.0.1 with an ephemeral port and answers each request
// with a script of raw writes, pauses, closes and resets. Qt-free (Asio on its own thread), so it
// serves the Windows build's tests too, and it can still answer after the client has half-closed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rolvane::test {

// One thing the server does after it has read a complete request member.
struct Action {
    enum Kind { Write, Pause, Close, Reset, WaitForClientEof } kind;
    std::string bytes;    // Write: raw bytes to send (one write() call)
    int milliseconds = 0; // Pause: sleep; WaitForClientEof: max wait
    static Action write(std::string bytes);
    static Action writeJson(const std::string &json); // one gzip member of the text
    static Action pause(int ms);
    static Action close(); // orderly close (FIN)
    static Action reset(); // RST via SO_LINGER 0
    static Action waitForClientEof(int maxMs = 5000);
};
using Script = std::vector<Action>; // an empty script = stay silent until the server is destroyed

struct Request {
    std::string text;            // decompressed request text ("" when not a valid member)
    bool eofBeforeReply = false; // the client had half-closed before the reply was written
    bool eofAfterReply = false;  // the client half-closed after the reply (seen by WaitForClientEof or by the
                                 // end of the script)
    std::string received;        // every byte the client sent on this connection, so far
};

class ScriptedServer {
public:
    // Runs on the server's thread.
    using Handler = std::function<Script(const std::string &requestText)>;
    // Listens on 127.0.0.1 (port 0: an ephemeral one) and serves in its own thread.
    explicit ScriptedServer(Handler handler, uint16_t port = 0);
    ~ScriptedServer(); // stops, closes every connection, joins
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    uint16_t port() const;
    std::vector<Request> requests() const; // thread-safe snapshot, in arrival order
    std::size_t requestCount() const;
    std::size_t connectionCount() const; // accepted connections
    // Convenience: a handler answering every request with one member of `json`, then waiting for the
    // client's EOF (bounded) and closing — the normal well-behaved server.
    static Handler alwaysReply(std::string json);

    struct Impl; // public only so that the connections in the source can reach it

private:
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (bind, read port, close).
uint16_t closedPort();

} // namespace rolvane::test
