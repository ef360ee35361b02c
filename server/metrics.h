#pragma once
// What the server counts for operators, and its rendering in the Prometheus text format (0.0.4).
//
// The request side is counted on the event loop's thread only, in plain integers: no lock and no
// atomic on the role-list path. The commit side is counted by the writer thread in atomics
// (CommitQueue::Stats) and read when a scrape renders the page.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rolvane::server {

// Upper bounds of a histogram's buckets, ascending; +Inf is implied.
template <std::size_t N> using Bounds = std::array<double, N>;

inline constexpr Bounds<16> kLatencyBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                           0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

// One histogram written by one thread.
template <std::size_t N> struct Histogram {
    std::array<std::uint64_t, N + 1> counts{}; // the last one: above every bound
    double sum = 0;

    void observe(const Bounds<N> &bounds, double value)
    {
        std::size_t i = 0;
        while (i < N && value > bounds[i])
            ++i;
        ++counts[i];
        sum += value;
    }
};

// One histogram written by one thread while another renders it.
template <std::size_t N> struct AtomicHistogram {
    std::array<std::atomic<std::uint64_t>, N + 1> counts{};
    std::atomic<std::uint64_t> sumMicros{0}; // the sum in millionths, so it adds without a CAS loop

    void observe(const Bounds<N> &bounds, double value)
    {
        std::size_t i = 0;
        while (i < N && value > bounds[i])
            ++i;
        counts[i].fetch_add(1, std::memory_order_relaxed);
        sumMicros.fetch_add(static_cast<std::uint64_t>(value * 1e6 + 0.5), std::memory_order_relaxed);
    }
    Histogram<N> snapshot() const
    {
        Histogram<N> copy;
        for (std::size_t i = 0; i <= N; ++i)
            copy.counts[i] = counts[i].load(std::memory_order_relaxed);
        copy.sum = static_cast<double>(sumMicros.load(std::memory_order_relaxed)) / 1e6;
        return copy;
    }
};

// How a request ended. Every request the server answers or turns away is counted once.
enum class Outcome { Ok, Error, Refused, Busy, Dropped, Count };
// Why a client was turned away before its request was served.
enum class Refusal { NotAllowed, OverRate, ConnectionCap, QueueFull, DatabaseUnreachable, Count };

class Metrics {
public:
    // NetCode labels: the known ones, anything else a client sent, and none at all. Outside input
    // never makes a label of its own, so a hostile client cannot grow the page.
    enum NetCode { Roles, Assign, Other, None, NetCodeCount };

    // A request's end; `started` is when its connection was accepted. Refused and dropped
    // requests get no latency (nothing was served).
    void request(std::optional<long long> netCode, Outcome outcome,
                 std::chrono::steady_clock::time_point started);
    // The outcome as the request log names it ("timeout" is an error reply).
    static Outcome outcomeOf(std::string_view logged);
    void refused(Refusal cause) { ++refusals_[static_cast<std::size_t>(cause)]; }
    void droppedIdle() { ++droppedIdle_; }

    std::uint64_t requestsTotal() const { return requestsTotal_; }

    // What the page shows besides these counts, gathered when it is rendered.
    struct Gauges {
        std::size_t openConnections = 0;
        std::size_t commitQueueDepth = 0;
        std::size_t roles = 0;
        bool databaseUp = true;
        std::uint64_t reconnects = 0;
        Histogram<kLatencyBounds.size()> commitSeconds;
        Histogram<12> commitBatch; // bounds: kBatchBounds
        double startTime = 0;      // seconds since the epoch
    };
    static constexpr Bounds<12> kBatchBounds{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};

    std::string render(const Gauges &gauges) const;

private:
    static NetCode netCodeOf(std::optional<long long> code);

    std::array<std::array<std::uint64_t, static_cast<std::size_t>(Outcome::Count)>, NetCodeCount> requests_{};
    std::array<Histogram<kLatencyBounds.size()>, NetCodeCount> latency_{};
    std::array<std::uint64_t, static_cast<std::size_t>(Refusal::Count)> refusals_{};
    std::uint64_t droppedIdle_ = 0;
    std::uint64_t requestsTotal_ = 0;
};

} // namespace rolvane::server
