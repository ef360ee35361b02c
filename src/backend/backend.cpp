#include "backend/backend.h"

#include "backend/exchange.h"
#include "wire/gzip_member.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <thread>

namespace rolvane {

struct Backend::Loop {
    Loop(Executor executor_, Reporter report_) : executor(std::move(executor_)), report(std::move(report_)) {}

    // Runs the task on the owner's thread unless the Backend has gone by then. The flag is read
    // and written on the owner's thread only.
    void handOff(std::function<void()> task)
    {
        executor([alive = alive, task = std::move(task)] {
            if (*alive)
                task();
        });
    }

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Executor executor;
    Reporter report;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::thread thread;
};

Backend::Backend(std::string host_, std::uint16_t port_, Executor executor, Reporter report,
                 std::chrono::milliseconds replyDeadline_)
    : host(std::move(host_)), port(port_), replyDeadline(replyDeadline_),
      loop_(std::make_unique<Loop>(std::move(executor), std::move(report)))
{
    loop_->thread = std::thread([loop = loop_.get()] { loop->io.run(); });
}

Backend::~Backend()
{
    *loop_->alive = false;
    loop_->io.stop();
    loop_->thread.join();
    // The exchanges still in flight go with the io_context's pending handlers, which close
    // their connections.
}

std::string Backend::durationText(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string Backend::noAnswerText() const
{
    return "the role server did not answer within " + durationText(replyDeadline);
}

void Backend::getRoles(ReplyCallback callback)
{
    getRoles([callback = std::move(callback)](const std::string &reply, ExchangeEnd) { callback(reply); });
}

void Backend::getRoles(OutcomeCallback callback)
{
    // The same request every time, so it is compressed once: a compressor's state is a quarter
    // of a megabyte to set up, which took longer than the whole exchange on loopback.
    static const std::string member = encodeGzipMember(rolesRequestText());
    sendMember(member, std::move(callback));
}

void Backend::applyChanges(const Assignment &assignment, ReplyCallback callback)
{
    sendData(assignmentRequestText(assignment), std::move(callback));
}

void Backend::applyChanges(const Assignment &assignment, OutcomeCallback callback)
{
    sendMember(encodeGzipMember(assignmentRequestText(assignment)), std::move(callback));
}

void Backend::sendData(const std::string &request, ReplyCallback callback)
{
    sendMember(encodeGzipMember(request),
               [callback = std::move(callback)](const std::string &reply, ExchangeEnd) { callback(reply); });
}

void Backend::sendMember(std::string member, OutcomeCallback callback)
{
    Loop *loop = loop_.get();
    Exchange::Sink sink{
        [loop](std::string message) {
            loop->handOff([loop, message = std::move(message)] { loop->report(message); });
        },
        [loop, callback = std::move(callback)](std::string reply, ExchangeEnd end) {
            loop->handOff([callback, reply = std::move(reply), end] { callback(reply, end); });
        },
    };
    Exchange::Deadline deadline{replyDeadline, noAnswerText(),
                                "no answer within " + durationText(replyDeadline)};
    asio::post(loop->io, [loop, host = host, port = port, member = std::move(member), sink = std::move(sink),
                          deadline = std::move(deadline)]() mutable {
        std::make_shared<Exchange>(loop->io, std::move(host), port, std::move(member), std::move(sink),
                                   std::move(deadline))
            ->start();
    });
}

} // namespace rolvane
