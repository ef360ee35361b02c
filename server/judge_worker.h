#pragma once
// Judges large requests on a thread of its own. Inflating and parsing a request near the size caps
// takes milliseconds; on the event loop, every role list that arrives meanwhile would wait for it.
// A small request is judged inline, where handing it over would cost more than judging it.
//
// Threads: the worker touches no socket and no connection state; it only inflates a copy of the
// member, runs the (const) request handler on it and hands the verdict back through the delivery,
// which runs it on the loop.

#include "request_handler.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rolvane::server {

// What became of a complete request member.
struct Verdict {
    enum class Kind { Judged, NotGzip, Failed };
    Kind kind = Kind::Judged;
    Decision decision;   // with Judged
    std::string failure; // with Failed: why the handler threw
};

// Inflates a complete member and judges it, on the calling thread.
Verdict judgeMember(const RequestHandler &handler, std::string_view member, std::size_t maxContent);

// The content size a member's trailer states; a member the scanner found complete has had it
// checked against what it inflates to. 0 for anything shorter than a trailer.
std::size_t statedContentSize(std::string_view member);

class JudgeWorker {
public:
    // Content up to this size is judged inline: about 35 µs at the most costly bytes (valid
    // entries), as much as the hand-off and the worker's wake-up add to the request itself.
    static constexpr std::size_t kInlineContentBytes = 1024;
    // Requests waiting for the worker. Each holds its compressed member (at most the request cap),
    // which its connection gave up. When full, the next large request is judged inline.
    static constexpr std::size_t kMaxQueued = 64;

    // Runs a verdict's completion where the caller wants it (the loop).
    using Delivery = std::function<void(std::function<void()> completion)>;
    using Done = std::function<void(Verdict verdict)>;

    JudgeWorker(const RequestHandler &handler, std::size_t maxContent, Delivery delivery);
    // Ends the thread after its current request; requests not begun are dropped unjudged, on the
    // calling thread (their completions never run).
    ~JudgeWorker();
    JudgeWorker(const JudgeWorker &) = delete;
    JudgeWorker &operator=(const JudgeWorker &) = delete;

    // Whether the member is large enough to be worth handing over.
    static bool worthHandingOver(std::string_view member)
    {
        return statedContentSize(member) > kInlineContentBytes;
    }
    // Queues a complete member; `done` is delivered with its verdict. False when the queue is full
    // (nothing was taken: judge it inline).
    bool submit(std::string member, Done done);

private:
    struct Job {
        std::string member;
        Done done;
    };
    void run();

    const RequestHandler &handler_;
    const std::size_t maxContent_;
    const Delivery delivery_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace rolvane::server
