/*
 * Inflates and judges request members, on the caller's thread through judgeMember or on one worker
 * thread. submit() fills a bounded queue; run() takes jobs in order, judges each with the lock
 * released and gives the delivery a completion that passes the verdict to the job's callback.
 * mutex_ guards queue_ and stopping_.
 */
#include "judge_worker.h"

#include "connection.h"
#include "wire/member_scanner.h"

#include <exception>

namespace rolvane::server {

Verdict judgeMember(const RequestHandler &handler, std::string_view member, std::size_t maxContent)
{
    Verdict verdict;
    // The content exists only while it is judged, in a buffer each thread reuses.
    std::string &content = requestContent();
    if (!inflateMember(member, content, maxContent)) {
        verdict.kind = Verdict::Kind::NotGzip;
        return verdict;
    }
    try {
        verdict.decision = handler.handle(content);
    } catch (const std::exception &e) {
        verdict.kind = Verdict::Kind::Failed;
        verdict.failure = e.what();
    }
    return verdict;
}

std::size_t statedContentSize(std::string_view member)
{
    if (member.size() < 18) // a gzip header and trailer
        return 0;
    const auto *end = reinterpret_cast<const unsigned char *>(member.data() + member.size());
    // The last four bytes hold the size, lowest first: 00 04 00 00 gives 4 << 8 = 1024, which
    // worthHandingOver still keeps inline.
    return static_cast<std::size_t>(end[-4]) | static_cast<std::size_t>(end[-3]) << 8 |
           static_cast<std::size_t>(end[-2]) << 16 | static_cast<std::size_t>(end[-1]) << 24;
}

// thread_ is declared last, so everything run() uses is constructed before the thread starts.
JudgeWorker::JudgeWorker(const RequestHandler &handler, std::size_t maxContent, Delivery delivery)
    : handler_(handler), maxContent_(maxContent), delivery_(std::move(delivery)), thread_([this] { run(); })
{
}

JudgeWorker::~JudgeWorker()
{
    std::deque<Job> unbegun;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Swapped out so that dropped jobs are destroyed outside the lock, after the join.
        unbegun.swap(queue_);
    }
    wake_.notify_one();
    thread_.join();
}

bool JudgeWorker::submit(std::string member, Done done)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= kMaxQueued)
            return false;
        queue_.push_back({std::move(member), std::move(done)});
    }
    wake_.notify_one();
    return true;
}

void JudgeWorker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Verdict verdict = judgeMember(handler_, job.member, maxContent_);
        // Frees the compressed bytes before the completion is handed over; clear() could keep the
        // capacity.
        std::string().swap(job.member);
        // The job moves whole into the completion, so that what it holds (the connection) is
        // released where the completion runs, never on this thread.
        delivery_(
            [job = std::move(job), verdict = std::move(verdict)]() mutable { job.done(std::move(verdict)); });
    }
}

} // namespace rolvane::server
