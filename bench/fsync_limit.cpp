// rolvane-fsync-limit: how many durable commits one writer can make on this filesystem, as the
// anchor of the assignment figures in bench/run: a loop of a small append and fdatasync, as a
// write-ahead log does, for a given time. Prints "commits_per_s=N p50_ms=X p99_ms=Y".
//   rolvane-fsync-limit FOLDER SECONDS [BYTES per append, default 200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: rolvane-fsync-limit FOLDER SECONDS [BYTES]\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/fsync-limit.log";
    const double seconds = std::atof(argv[2]);
    const std::string record(argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 200, 'r');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    ms.reserve(1 << 20);
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = start; now < end;) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
            ::fdatasync(fd) != 0) {
            std::perror(path.c_str());
            return 1;
        }
        const auto after = Clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(after - now).count());
        now = after;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::unlink(path.c_str());
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double p) {
        return ms.empty() ? 0 : ms[static_cast<std::size_t>(p * double(ms.size() - 1))];
    };
    std::printf("commits_per_s=%.0f p50_ms=%.3f p99_ms=%.3f\n", double(ms.size()) / elapsed, at(0.5),
                at(0.99));
}
