/*
 * Counts how requests end and turns those counts, together with a Gauges snapshot, into one text
 * page. request() maps a NetCode and an outcome to array indexes and bumps plain integers, so it
 * and render() have to run on the same thread. render() writes a header for each metric and then
 * its samples, and histogram() turns the separate bucket counts into the running totals the text
 * format expects.
 */
#include "metrics.h"

#include <cstdio>

#ifndef ROLVANE_VERSION
// Has to be a string literal: render() joins it to its neighbours at compile time.
#define ROLVANE_VERSION "unknown"
#endif

namespace rolvane::server {
namespace {

// Indexed by Metrics::NetCode, so Roles is "1" and Assign is "3". A new enumerator needs its label
// at the same position, or render() reads past the end.
constexpr const char *kNetCodeLabels[] = {"1", "3", "other", "none"};
// Indexed by Outcome, in the enum's order.
constexpr const char *kOutcomeLabels[] = {"ok", "error", "refused", "busy", "dropped"};
// Indexed by Refusal, in the enum's order.
constexpr const char *kRefusalLabels[] = {"not_allowed", "over_rate", "connection_cap", "commit_queue_full",
                                          "database_unreachable"};

// 17 significant digits read back as the same double: 0.25 stays 0.25, while 0.1 becomes
// 0.10000000000000001. The longest result is about 24 characters, so 40 is enough.
std::string number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The help text goes in unescaped, so it must hold no line break or backslash.
void header(std::string &page, const char *name, const char *type, const char *help)
{
    page += "# HELP ";
    page += name;
    page += ' ';
    page += help;
    page += "\n# TYPE ";
    page += name;
    page += ' ';
    page += type;
    page += '\n';
}

// Labels come ready made, as name="value" pairs joined by commas without the braces. Nothing is
// escaped here, so values must hold no quote, backslash or line break.
void sample(std::string &page, const std::string &name, const std::string &labels, const std::string &value)
{
    page += name;
    if (!labels.empty()) {
        page += '{';
        page += labels;
        page += '}';
    }
    page += ' ';
    page += value;
    page += '\n';
}

template <std::size_t N>
void histogram(std::string &page, const std::string &name, const std::string &labels, const Bounds<N> &bounds,
               const Histogram<N> &h)
{
    const std::string prefix = labels.empty() ? "" : labels + ",";
    std::uint64_t cumulative = 0;
    // Each bucket written includes all the lower ones: counts of 2, 0 and 3 come out as 2, 2 and
    // 5. The last round, i == N, is the bucket above every bound and has no entry in bounds, hence
    // the test before bounds[i].
    for (std::size_t i = 0; i <= N; ++i) {
        cumulative += h.counts[i];
        sample(page, name + "_bucket", prefix + "le=\"" + (i < N ? number(bounds[i]) : "+Inf") + "\"",
               std::to_string(cumulative));
    }
    sample(page, name + "_sum", labels, number(h.sum));
    // Taken from the buckets, not from a counter of its own, so it equals the +Inf bucket even if
    // the snapshot was copied while another thread was counting.
    sample(page, name + "_count", labels, std::to_string(cumulative));
}

} // namespace

Metrics::NetCode Metrics::netCodeOf(std::optional<long long> code)
{
    if (!code)
        return None;
    return *code == 1 ? Roles : *code == 3 ? Assign : Other;
}

// Matches exact words. Anything not listed falls through to Error, so a new word in the log counts
// as an error until it gets a branch here.
Outcome Metrics::outcomeOf(std::string_view logged)
{
    if (logged == "ok")
        return Outcome::Ok;
    if (logged == "busy")
        return Outcome::Busy;
    if (logged == "dropped")
        return Outcome::Dropped;
    if (logged == "refused")
        return Outcome::Refused;
    return Outcome::Error;
}

// The outcome is used as an array index, so Outcome::Count must not be passed. Busy and Error
// replies do enter the latency histogram.
void Metrics::request(std::optional<long long> netCode, Outcome outcome,
                      std::chrono::steady_clock::time_point started)
{
    const NetCode code = netCodeOf(netCode);
    ++requests_[code][static_cast<std::size_t>(outcome)];
    ++requestsTotal_;
    if (outcome != Outcome::Refused && outcome != Outcome::Dropped)
        latency_[code].observe(
            kLatencyBounds,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

std::string Metrics::render(const Gauges &gauges) const
{
    std::string page;
    page.reserve(16 * 1024);

    header(page, "rolvane_build_info", "gauge", "The server's version; always 1.");
    sample(page, "rolvane_build_info", "version=\"" ROLVANE_VERSION "\"", "1");
    header(page, "rolvane_start_time_seconds", "gauge",
           "When the server started, in seconds since the epoch.");
    sample(page, "rolvane_start_time_seconds", "", number(gauges.startTime));

    header(page, "rolvane_requests_total", "counter",
           "Requests answered or turned away, by NetCode and how they ended.");
    // Combinations that never happened are written as 0, so each series exists from the first
    // scrape: 4 codes times 5 outcomes give 20 lines.
    for (std::size_t c = 0; c < NetCodeCount; ++c)
        for (std::size_t o = 0; o < static_cast<std::size_t>(Outcome::Count); ++o)
            sample(page, "rolvane_requests_total",
                   std::string("netcode=\"") + kNetCodeLabels[c] + "\",outcome=\"" + kOutcomeLabels[o] + "\"",
                   std::to_string(requests_[c][o]));

    header(page, "rolvane_request_duration_seconds", "histogram",
           "Time from accepting a request's connection to its reply, by NetCode.");
    // Each code takes 19 lines: 17 buckets, the sum and the count.
    for (std::size_t c = 0; c < NetCodeCount; ++c)
        histogram(page, "rolvane_request_duration_seconds",
                  std::string("netcode=\"") + kNetCodeLabels[c] + "\"", kLatencyBounds, latency_[c]);

    header(page, "rolvane_refusals_total", "counter", "Clients turned away at once, by cause.");
    for (std::size_t r = 0; r < static_cast<std::size_t>(Refusal::Count); ++r)
        sample(page, "rolvane_refusals_total", std::string("cause=\"") + kRefusalLabels[r] + "\"",
               std::to_string(refusals_[r]));

    header(page, "rolvane_idle_connections_dropped_total", "counter",
           "Connections owed nothing that were closed to make room at the connection caps.");
    sample(page, "rolvane_idle_connections_dropped_total", "", std::to_string(droppedIdle_));

    header(page, "rolvane_open_connections", "gauge", "Client connections open now.");
    sample(page, "rolvane_open_connections", "", std::to_string(gauges.openConnections));

    header(page, "rolvane_commit_queue_depth", "gauge", "Assignments waiting for their commit.");
    sample(page, "rolvane_commit_queue_depth", "", std::to_string(gauges.commitQueueDepth));

    header(page, "rolvane_commit_batch_requests", "histogram", "Assignment requests stored by one commit.");
    histogram(page, "rolvane_commit_batch_requests", "", kBatchBounds, gauges.commitBatch);

    header(page, "rolvane_commit_duration_seconds", "histogram",
           "Time one commit took until it was durable.");
    histogram(page, "rolvane_commit_duration_seconds", "", kLatencyBounds, gauges.commitSeconds);

    header(page, "rolvane_database_up", "gauge",
           "1 while the database can be written, 0 while it is unreachable.");
    sample(page, "rolvane_database_up", "", gauges.databaseUp ? "1" : "0");

    header(page, "rolvane_database_reconnects_total", "counter",
           "Times the connection to the database was made again after it was lost.");
    sample(page, "rolvane_database_reconnects_total", "", std::to_string(gauges.reconnects));

    header(page, "rolvane_roles", "gauge", "Roles in the role catalogue.");
    sample(page, "rolvane_roles", "", std::to_string(gauges.roles));
    return page;
}

} // namespace rolvane::server
