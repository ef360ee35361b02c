// rolvane-store-loop: the store's own durable commit of one assignment, in a loop in this process,
// as the anchor of one client's assignments in bench/run: the same call the server's writer thread
// makes for a lone request (one group of one change, a new user each time, so an insert and its
// audit row), through the same store code with the same settings (SQLite: WAL, synchronous=FULL;
// PostgreSQL: the same function through libpq), with no connection, parsing or thread hand-off.
// Prints "commits_per_s=N p50_ms=X p99_ms=Y" per run.
//   rolvane-store-loop DATABASE SECONDS   one run
//   rolvane-store-loop DATABASE           one run per line of standard input (its SECONDS)
// (DATABASE: a SQLite file or a PostgreSQL connection string.) The second form stays open between
// runs as the server does, so that each run meets the database as the server's commits do: the
// connection made, the statements prepared, and SQLite's write-ahead log already of its working
// size and written over rather than grown (a fresh process starts a new log, and a flush that grows
// a file costs more than one that writes over it).

#include "log.h"
#include "open_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace rolvane::server;

namespace {

bool run(Store &store, double seconds, long long &n)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    ms.reserve(1 << 16);
    // Distinct from earlier runs on the same database, so every commit inserts a new user.
    static const auto process = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    std::vector<Change> changes(1);
    const std::vector<const std::vector<Change> *> groups{&changes};
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = start; now < end; ++n) {
        changes[0] = {"loop" + process + "n" + std::to_string(n) + "@steam", "Admin", "127.0.0.1"};
        // As the writer thread does: the time of the batch, then the store's apply.
        const auto errors = store.apply(groups, isoTime(std::chrono::system_clock::now()));
        if (errors.empty() || errors[0]) {
            std::fprintf(stderr, "rolvane-store-loop: %s\n",
                         errors.empty() ? "no outcome" : errors[0]->c_str());
            return false;
        }
        const auto after = Clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(after - now).count());
        now = after;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double p) {
        return ms.empty() ? 0 : ms[static_cast<std::size_t>(p * double(ms.size() - 1))];
    };
    std::printf("commits_per_s=%.0f p50_ms=%.3f p99_ms=%.3f\n", double(ms.size()) / elapsed, at(0.5),
                at(0.99));
    std::fflush(stdout);
    // The server's writer does the same once writes pause (SQLite: the log copied back and started
    // again from its beginning).
    if (const auto idle = store.idle(); !idle) {
        std::fprintf(stderr, "rolvane-store-loop: %s\n", idle.error().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: rolvane-store-loop DATABASE [SECONDS]\n");
        return 2;
    }
    auto opened = openStore(argv[1], "store-loop");
    if (!opened) {
        std::fprintf(stderr, "rolvane-store-loop: %s\n", opened.error().c_str());
        return 1;
    }
    const std::unique_ptr<Store> store = std::move(opened).value();
    long long n = 0;
    if (argc > 2)
        return run(*store, std::atof(argv[2]), n) ? 0 : 1;
    for (std::string line; std::getline(std::cin, line);)
        if (!run(*store, std::atof(line.c_str()), n))
            return 1;
}
