// rolvane-store-loop: the store's own durable commit of one assignment, in a loop in this process,
// as the anchor of one client's assignments in bench/run: the same call the server's writer thread
// makes for a lone request (one group of one change, a new user each time, so an insert and its
// audit row), through the same store code with the same settings (SQLite: WAL, synchronous=FULL;
// PostgreSQL: the same function through libpq), with no connection, parsing or thread hand-off.
// Prints "commits_per_s=N p50_ms=X p99_ms=Y".
//   rolvane-store-loop DATABASE SECONDS   (DATABASE: a SQLite file or a PostgreSQL connection string)

#include "log.h"
#include "open_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace rolvane::server;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: rolvane-store-loop DATABASE SECONDS\n");
        return 2;
    }
    auto opened = openStore(argv[1], "store-loop");
    if (!opened) {
        std::fprintf(stderr, "rolvane-store-loop: %s\n", opened.error().c_str());
        return 1;
    }
    const std::unique_ptr<Store> owned = std::move(opened).value();
    Store &store = *owned;
    const double seconds = std::atof(argv[2]);
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    ms.reserve(1 << 20);
    // Distinct from earlier runs on the same database, so every commit inserts a new user.
    const auto run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    std::vector<Change> changes(1);
    const std::vector<const std::vector<Change> *> groups{&changes};
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long long n = 0;
    for (auto now = start; now < end; ++n) {
        changes[0] = {"loop" + run + "n" + std::to_string(n) + "@steam", "Admin", "127.0.0.1"};
        // As the writer thread does: the time of the batch, then the store's apply.
        const auto errors = store.apply(groups, isoTime(std::chrono::system_clock::now()));
        if (errors.empty() || errors[0]) {
            std::fprintf(stderr, "rolvane-store-loop: %s\n",
                         errors.empty() ? "no outcome" : errors[0]->c_str());
            return 1;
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
}
