#pragma once
// The role server's client: each request is one exchange on a TCP connection of its own, run on
// the client's own network thread; outcomes are handed back to the thread that asked.

#include "wire/limits.h"
#include "wire/requests.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rolvane {

// Receives a reply's text, or {"error":"..."} when the exchange failed.
using ReplyCallback = std::function<void(const std::string &reply)>;

// How an exchange ended: with the server's reply, or failed before the request could reach the
// server, or failed once it had been sent (the server may have acted on it).
enum class ExchangeEnd { Reply, FailedBeforeSend, FailedAfterSend };
// Receives what a ReplyCallback receives, and how the exchange ended: a failure's {"error":...}
// is then told apart from the server's own error reply.
using OutcomeCallback = std::function<void(const std::string &reply, ExchangeEnd end)>;

class Backend {
public:
    // Runs a task on the thread that owns the Backend, later, in the order given. The Qt side
    // queues it on the screen's event loop; tests drain a queue of their own.
    using Executor = std::function<void(std::function<void()> task)>;
    // The report of a failure that nothing else shows; called through the executor.
    using Reporter = std::function<void(const std::string &message)>;

    // The largest reply member taken (a role list of the largest size shown fits many times), and
    // the most members one exchange hands on before its connection is closed: a server must not
    // be able to flood the window with dialogs or the memory with text.
    static constexpr std::size_t kMaxReplySize = kMaxReplyMemberSize;
    static constexpr std::size_t kMaxRepliesPerExchange = 16;
    // How long an exchange may take from its connection attempt to a complete reply; then it is
    // closed and its callback told, so that a silent or unreachable server never leaves the
    // operator without an answer.
    static constexpr std::chrono::milliseconds kReplyDeadline{30000};

    // The deadline is only ever shortened by tests.
    Backend(std::string host, std::uint16_t port, Executor executor, Reporter report,
            std::chrono::milliseconds replyDeadline = kReplyDeadline);
    // Stops the network thread and cuts every exchange still in flight; no callback or report
    // runs afterwards, even one already handed to the executor.
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    const std::string host;
    const std::uint16_t port;
    const std::chrono::milliseconds replyDeadline;

    // The error text a callback receives when the server took the request and did not answer by
    // the deadline: the request may or may not have taken effect.
    std::string noAnswerText() const;
    // "30 s", or "300 ms" for a deadline that is not whole seconds.
    static std::string durationText(std::chrono::milliseconds duration);

    void getRoles(ReplyCallback callback);
    void getRoles(OutcomeCallback callback);
    void applyChanges(const Assignment &assignment, ReplyCallback callback);
    void applyChanges(const Assignment &assignment, OutcomeCallback callback);
    // Starts one exchange and returns at once; the outcome reaches only the callback, never
    // before this call has returned.
    void sendData(const std::string &request, ReplyCallback callback);

private:
    void sendMember(std::string member, OutcomeCallback callback);

    struct Loop;
    std::unique_ptr<Loop> loop_;
};

} // namespace rolvane
