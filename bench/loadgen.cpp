// rolvane-loadgen: connection-per-request load against the role server (or, for comparison, an
// HTTP server) on 127.0.0.1, with a bounded count and time. Prints one line of figures.

#include "load_options.h"
#include "load_session.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <functional>
#include <utility>

using namespace rolvane::bench;

namespace {

// Takes the value at the rank rounded down: 200 values at p = 0.99 give 0.99 * 199 = 197.01, so
// index 197. nth_element finds it without a full sort but reorders the caller's vector. No values
// give 0.
double percentile(std::vector<double> &values, double p)
{
    if (values.empty())
        return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

} // namespace

int main(int argc, char **argv)
{
    std::string error;
    const auto options = parseLoadOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "rolvane-loadgen: %s\n%s", error.c_str(), loadUsage());
        return 2;
    }
    // One thread runs this loop, so the sessions share the tally without locks.
    asio::io_context loop(1);
    LoadTally tally;
    // Reserved up front so that growing the vectors does not disturb the timings of the first
    // million or so requests.
    tally.latenciesMs.reserve(1 << 20);
    tally.endMs.reserve(1 << 20);
    const auto start = LoadSession::Clock::now();
    const auto deadline = start + std::chrono::duration_cast<LoadSession::Clock::duration>(
                                      std::chrono::duration<double>(options->seconds));
    // Limits starts, not replies, over all clients together: 4 clients with --requests 10 start 10
    // in total, and those under way at the deadline still finish.
    auto more = [&] { return tally.started < options->maxRequests && LoadSession::Clock::now() < deadline; };
    asio::steady_timer pacer(loop);
    // Declared out here because the timer's handler calls it by reference while the loop runs.
    std::function<void()> tick;
    if (options->rps > 0) {
        // Open loop: requests start on the clock whatever the replies, as a flood does, each on a
        // connection of its own.
        const auto period = std::chrono::duration_cast<LoadSession::Clock::duration>(
            std::chrono::duration<double>(1.0 / options->rps));
        auto next = start;
        int index = 0;
        tick = [&, period, next, index]() mutable {
            if (!more())
                return;
            // A session asks again after its request is done. The flag yields true once, so it
            // stops there; it is shared so that copies of the function see the same flag.
            auto once = std::make_shared<bool>(true);
            std::make_shared<LoadSession>(loop, *options, index++, tally, [once, &more] {
                return std::exchange(*once, false) && more();
            })->next();
            // Counted from the previous due time, not from now, so delays do not lower the rate:
            // at 1000 a second, a tick 3 ms late is followed by ticks that fire at once until the
            // schedule is caught up.
            next += period;
            pacer.expires_at(next);
            pacer.async_wait([&](const asio::error_code &waited) {
                if (!waited)
                    tick();
            });
        };
        tick();
    } else {
        // The pointer made here is dropped at once; the session's pending handlers keep it alive.
        for (int i = 0; i < options->clients; ++i)
            std::make_shared<LoadSession>(loop, *options, i, tally, more)->next();
    }
    // Returns when no handler or timer is left, which is after the last reply, so the elapsed time
    // can exceed --seconds.
    loop.run();
    const double elapsed = std::chrono::duration<double>(LoadSession::Clock::now() - start).count();
    const auto ok = static_cast<long long>(tally.latenciesMs.size());
    const char *mode = options->mode == LoadOptions::Mode::Roles    ? "roles"
                       : options->mode == LoadOptions::Mode::Assign ? "assign"
                       : options->mode == LoadOptions::Mode::Raw    ? "raw"
                                                                    : "http";
    const double p50 = percentile(tally.latenciesMs, 0.50);
    const double p99 = percentile(tally.latenciesMs, 0.99);
    const double endP50 = percentile(tally.endMs, 0.50);
    std::printf("mode=%s clients=%d ok=%lld errors=%lld seconds=%.2f rps=%.0f p50_ms=%.3f p99_ms=%.3f "
                "end_p50_ms=%.3f\n",
                mode, options->clients, ok, tally.errors, elapsed, static_cast<double>(ok) / elapsed, p50,
                p99, endP50);
    // Any failed request fails the run: a figure with errors in it measures something else.
    return tally.errors > 0 ? 1 : 0;
}
