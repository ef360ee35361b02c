// The server and systemd's notify protocol: this test plays the service manager, with a datagram
// socket as NOTIFY_SOCKET, and blocks the server's event loop the way a real hang would (its log
// cannot be written) to see the keep-alives stop while it is stuck, and sees a start that upgrades a
// store ask for more time before READY=1.

#include "raw_client.h"
#include "server_fixture.h"
#include "server_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Datagram {
    Clock::time_point at;
    std::string text;
};

// The service manager's end: one datagram socket bound to a path or an abstract name ("@...").
class NotifySocket {
public:
    explicit NotifySocket(const std::string &name) : name_(name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0)
            throw std::runtime_error("cannot bind the notify socket " + name);
    }
    ~NotifySocket() { ::close(fd_); }
    const std::string &name() const { return name_; }

    // The next datagram, or nothing within the patience.
    std::optional<Datagram> next(std::chrono::milliseconds patience)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        return Datagram{Clock::now(), std::string(buffer, static_cast<std::size_t>(n))};
    }
    // The next datagram that contains `text`, skipping others.
    std::optional<Datagram> waitFor(const std::string &text, std::chrono::milliseconds patience)
    {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            auto d = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (d && d->text.find(text) != std::string::npos)
                return d;
        }
        return std::nullopt;
    }

private:
    std::string name_;
    int fd_ = -1;
};

// The server with the service manager's environment, its stderr a small pipe that the test reads
// only when it chooses to.
class NotifiedServer {
public:
    NotifiedServer(const std::string &dir, const std::string &notifySocket, long long watchdogUsec,
                   const std::vector<std::string> &extraEnv = {})
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        ::fcntl(err[0], F_SETPIPE_SZ, 4096);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "WATCHDOG_", 9) != 0)
                env.emplace_back(*e);
        env.push_back("NOTIFY_SOCKET=" + notifySocket);
        env.push_back("WATCHDOG_USEC=" + std::to_string(watchdogUsec));
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> args{serverBinary(), "--listen", "127.0.0.1:0", "--db", dir + "/roles.db",
                                      "--rate",       "0"};
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the server");
    }
    ~NotifiedServer()
    {
        stopDraining();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    pid_t pid() const { return pid_; }
    // The port of the "listening on" line, when it is already there.
    std::uint16_t port(std::chrono::milliseconds patience)
    {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0)
                return 0;
            char c;
            if (::read(out_, &c, 1) != 1)
                return 0;
            line += c;
        }
        return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    // Reads the server's log from now on, keeping what it read.
    void drainLog()
    {
        draining_ = true;
        drainer_ = std::thread([this] {
            char buffer[4096];
            while (draining_) {
                pollfd p{err_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::read(err_, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                std::lock_guard lock(logMutex_);
                log_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    std::string log()
    {
        std::lock_guard lock(logMutex_);
        return log_;
    }
    void stopDraining()
    {
        draining_ = false;
        if (drainer_.joinable())
            drainer_.join();
    }
    // The exit status, or -1 when it does not end in time.
    int wait(std::chrono::seconds patience)
    {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::atomic<bool> draining_{false};
    std::thread drainer_;
    std::mutex logMutex_;
    std::string log_;
};

class NotifyTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/rolvane-notify-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

TEST_P(NotifyTest, ReadyKeepAlivesFromTheLoopAndStopping)
{
    // systemd's own socket is a path; an abstract name is what containers often hand over.
    const bool abstract = GetParam();
    NotifySocket manager(abstract ? "@rolvane-notify-" + std::to_string(::getpid()) : dir + "/notify");
    constexpr long long kWatchdogUsec = 200000; // keep-alives every 100 ms
    NotifiedServer server(dir, manager.name(), kWatchdogUsec);

    // READY=1 comes once the port accepts: stopped right at READY, the server must already listen.
    const auto ready = manager.next(30s);
    ASSERT_TRUE(ready);
    ::kill(server.pid(), SIGSTOP);
    EXPECT_EQ(ready->text.rfind("READY=1\n", 0), 0u) << ready->text;
    EXPECT_NE(ready->text.find("STATUS=0 connections"), std::string::npos) << ready->text;
    const std::uint16_t port = server.port(100ms);
    ASSERT_NE(port, 0) << "READY=1 before the listening line";
    {
        RawClient accepted(port); // throws when nothing listens
    }
    ::kill(server.pid(), SIGCONT);
    server.drainLog();

    // The keep-alives' pace: about one per half watchdog interval, counted from now (what waited in
    // the socket meanwhile is read first).
    while (manager.next(0ms)) {
    }
    int beats = 0;
    Clock::duration longestGap{};
    auto last = Clock::now();
    const auto until = last + 1500ms;
    while (Clock::now() < until) {
        const auto d = manager.next(500ms);
        if (!d)
            continue;
        if (d->text == "WATCHDOG=1") {
            ++beats;
            longestGap = std::max(longestGap, d->at - last);
            last = d->at;
        }
    }
    EXPECT_GE(beats, 10) << "15 expected in 1.5 s";
    EXPECT_LE(beats, 20) << "15 expected in 1.5 s";
    EXPECT_LT(longestGap, 400ms);

    // A stuck loop: with its log pipe full, the loop blocks in its next log write. No keep-alive
    // may come while it is stuck, however long.
    server.stopDraining();
    std::atomic<bool> stuck{false};
    std::thread load([&] {
        for (int i = 0; i < 2000 && !stuck; ++i) {
            try {
                RawClient client(port);
                client.send(std::string("\x1f\x8b not a request"));
                client.halfClose();
                client.readReply(200ms);
            } catch (const std::exception &) {
            }
        }
    });
    // Stuck once no keep-alive came for a full watchdog interval.
    bool silent = false;
    const auto giveUp = Clock::now() + 20s;
    while (!silent && Clock::now() < giveUp)
        silent = !manager.waitFor("WATCHDOG=1", 200ms);
    stuck = true;
    load.join();
    ASSERT_TRUE(silent) << "the loop never blocked";
    EXPECT_FALSE(manager.waitFor("WATCHDOG=1", 600ms)) << "a keep-alive from a stuck loop";

    // Freed, the loop takes up the keep-alives again.
    server.drainLog();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 5s));

    ::kill(server.pid(), SIGTERM);
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 5s));
    EXPECT_EQ(server.wait(30s), 0);
}

TEST_P(NotifyTest, KeepAlivesHaveAFloorWhateverTheIntervalAsked)
{
    // One microsecond would otherwise have the loop sending keep-alives without pause.
    NotifySocket manager(GetParam() ? "@rolvane-notify-floor-" + std::to_string(::getpid())
                                    : dir + "/notify");
    NotifiedServer server(dir, manager.name(), 1);
    server.drainLog();
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 30s));
    int beats = 0;
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until)
        if (const auto d = manager.next(100ms); d && d->text == "WATCHDOG=1")
            ++beats;
    EXPECT_GE(beats, 5);
    EXPECT_LE(beats, 25) << "at most one keep-alive per 50 ms";
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(30s), 0);
}

// A store of the schema before the audit indexes, with enough audit rows that building them takes a
// few of the short extend intervals below. Returns SQLite's error, empty when none.
std::string createUnindexedStore(const std::string &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    char *error = nullptr;
    sqlite3_exec(db,
                 "CREATE TABLE assignments (user_id TEXT PRIMARY KEY NOT NULL, role TEXT NOT NULL,"
                 " updated_at TEXT NOT NULL, from_address TEXT NOT NULL) WITHOUT ROWID;"
                 "CREATE TABLE audit (id INTEGER PRIMARY KEY, at TEXT NOT NULL, client_address TEXT NOT NULL,"
                 " user_id TEXT NOT NULL, role_before TEXT, role_after TEXT, server TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)"
                 " INSERT INTO audit (at, client_address, user_id, role_after, server)"
                 " SELECT printf('2026-01-01T00:00:%09.3fZ', (i * 7919) % 300000 / 1000.0), '127.0.0.1',"
                 " 'user-' || ((i * 104729) % 5000), 'viewer', 'old' FROM n;"
                 "PRAGMA user_version = 3;",
                 nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    return message;
}

TEST_P(NotifyTest, AStartThatBuildsTheAuditIndexesAsksForMoreTimeBeforeReady)
{
    struct Case {
        const char *name;
        bool upgrade;
    };
    const Case cases[] = {
        {"a store from before the audit indexes", true},
        {"a new store, created with its indexes", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const char *file : {"/roles.db", "/roles.db-wal", "/roles.db-shm"})
            std::filesystem::remove(dir + file, ignored);
        std::filesystem::remove(dir + "/notify", ignored);
        if (c.upgrade) {
            ASSERT_EQ(createUnindexedStore(dir + "/roles.db"), "");
        }
        NotifySocket manager(GetParam() ? "@rolvane-notify-upgrade-" + std::to_string(::getpid())
                                        : dir + "/notify");
        // 5 ms, each extension asking for 15 ms: several while the indexes are built.
        NotifiedServer server(dir, manager.name(), 0, {"ROLVANE_START_EXTEND_MS=5"});
        server.drainLog();
        std::vector<std::string> extensions;
        std::optional<Datagram> ready;
        while (!ready) {
            auto d = manager.next(60s);
            ASSERT_TRUE(d) << "no READY=1";
            if (d->text.rfind("READY=1", 0) == 0)
                ready = d;
            else if (d->text.rfind("EXTEND_TIMEOUT_USEC=", 0) == 0)
                extensions.push_back(d->text);
        }
        if (c.upgrade) {
            ASSERT_GE(extensions.size(), 2u) << "the start timeout is not pushed out again and again";
            for (const auto &text : extensions)
                EXPECT_EQ(text,
                          "EXTEND_TIMEOUT_USEC=15000\nSTATUS=building the audit indexes (once, after an "
                          "upgrade)");
        } else {
            EXPECT_TRUE(extensions.empty()) << extensions.front();
        }
        // None after READY=1: the extensions ended with the upgrade.
        EXPECT_FALSE(manager.waitFor("EXTEND_TIMEOUT_USEC=", 100ms));
        ::kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait(30s), 0);
        // The log says so, once before and once after with the time it took.
        const auto logged = [&] { return server.log().find("stopped") != std::string::npos; };
        EXPECT_TRUE(eventually(logged, 10s)) << server.log();
        const std::string log = server.log();
        const bool before =
            log.find("building the audit indexes (once, after an upgrade)...\n") != std::string::npos;
        const bool after =
            std::regex_search(log, std::regex("the audit indexes are built, in [0-9]+\\.[0-9] s\n"));
        EXPECT_EQ(before, c.upgrade) << log;
        EXPECT_EQ(after, c.upgrade) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, NotifyTest, ::testing::Values(false, true),
                         [](const auto &param) { return param.param ? "Abstract" : "Path"; });

} // namespace
} // namespace rolvane::test
