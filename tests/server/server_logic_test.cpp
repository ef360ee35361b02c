// The server's pure logic: address ranges, the rate limit, the roles file and the command line.

#include "audit_time.h"
#include "cidr.h"
#include "options.h"
#include "rate_limiter.h"
#include "role_catalog.h"
#include "store/commit_queue.h"
#include "store/store.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace rolvane::server {
namespace {

TEST(Cidr, MatchesItsRangeOnly)
{
    struct Case {
        const char *range;
        const char *address;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.255.1.2", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"127.0.0.2/32", "127.0.0.1", false},
        {"127.0.0.2", "127.0.0.2", true},
        {"10.1.2.0/23", "10.1.3.255", true},
        {"10.1.2.0/23", "10.1.4.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"127.0.0.0/8", "::ffff:127.0.0.1", true}, // a dual-stack listener's view of IPv4
        {"::1/128", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        // Ranges written as IPv4-mapped IPv6 are the IPv4 ranges they map.
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.address);
        const auto range = Cidr::parse(c.range);
        ASSERT_TRUE(range) << range.error();
        EXPECT_EQ(range->contains(asio::ip::make_address(c.address)), c.inside);
    }
}

TEST(Cidr, RejectsWhatIsNotARange)
{
    for (const char *text : {"", "localhost", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8x",
                             "::1/129", "10.0.0.0/8/8", "::ffff:0.0.0.0/95"})
        EXPECT_FALSE(Cidr::parse(text)) << text;
    EXPECT_EQ(Cidr::parse("10.0.0.0/8")->text(), "10.0.0.0/8");
    EXPECT_EQ(Cidr::parse("::ffff:10.0.0.0/104")->text(), "10.0.0.0/8");
    EXPECT_NE(Cidr::parse("::ffff:0.0.0.0/95").error().find("write it as IPv4"), std::string::npos);
}

TEST(ClientKey, OneKeyPerIpv4AddressOrIpv6Slash64)
{
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"10.0.0.1", "::ffff:10.0.0.1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clientKey(asio::ip::make_address(c.a)) == clientKey(asio::ip::make_address(c.b)), c.same)
            << c.a << " " << c.b;
}

TEST(RateLimiter, AllowsABurstOfOneSecondThenTheRate)
{
    RateLimiter limiter(4);
    const auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limiter.admit("a", t0)) << i;
    EXPECT_FALSE(limiter.admit("a", t0));
    EXPECT_TRUE(limiter.admit("b", t0)) << "each address has its own budget";
    EXPECT_FALSE(limiter.admit("a", t0 + std::chrono::milliseconds(200)));
    EXPECT_TRUE(limiter.admit("a", t0 + std::chrono::milliseconds(260)));
    // A long pause refills the bucket, but never beyond one second's worth.
    const auto later = t0 + std::chrono::seconds(60);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limiter.admit("a", later)) << i;
    EXPECT_FALSE(limiter.admit("a", later));
}

TEST(RateLimiter, ForgetsRefilledClientsAsItGoesAndStaysBounded)
{
    RateLimiter limiter(10);
    const auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(limiter.admit("c" + std::to_string(i), t0));
    EXPECT_EQ(limiter.tracked(), 1000u) << "nobody has refilled yet";
    // A second later every bucket is full again: each request forgets up to two of them.
    const auto later = t0 + std::chrono::seconds(2);
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(limiter.admit("d" + std::to_string(i), later));
    EXPECT_EQ(limiter.tracked(), 600u) << "the refilled ones went, two per request";
    // A client still within its second is remembered: its spent tokens stay spent.
    RateLimiter strict(1);
    ASSERT_TRUE(strict.admit("a", t0));
    for (int i = 0; i < 100; ++i)
        strict.admit("x" + std::to_string(i), t0 + std::chrono::milliseconds(10));
    EXPECT_FALSE(strict.admit("a", t0 + std::chrono::milliseconds(20)));
    // Past the hard bound the least recently seen goes even with tokens spent.
    RateLimiter bounded(1);
    for (std::size_t i = 0; i < RateLimiter::kMaxTracked + 10; ++i)
        bounded.admit(std::to_string(i), t0);
    EXPECT_LE(bounded.tracked(), RateLimiter::kMaxTracked + 1);
}

TEST(RateLimiter, ZeroMeansNoLimit)
{
    RateLimiter limiter(0);
    const auto now = RateLimiter::Clock::now();
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(limiter.admit("a", now));
}

TEST(RoleCatalog, KeepsFileOrderAndTrims)
{
    const auto roles = RoleCatalog::parse("\xEF\xBB\xBF Owner \r\n\nadmin\r\n\tVIP\t\nOwner2");
    ASSERT_TRUE(roles) << roles.error();
    EXPECT_EQ(roles->names(), (std::vector<std::string>{"Owner", "admin", "VIP", "Owner2"}));
    EXPECT_EQ(roles->listReplyText(),
              R"({"payload":{"Owner":{"position":1},"admin":{"position":2},"VIP":{"position":3},)"
              R"("Owner2":{"position":4}}})");
    EXPECT_TRUE(roles->contains("admin"));
    EXPECT_FALSE(roles->contains("Admin"));
    EXPECT_FALSE(roles->contains("None"));
}

TEST(RoleCatalog, RefusesBadFiles)
{
    EXPECT_FALSE(RoleCatalog::parse(""));
    EXPECT_FALSE(RoleCatalog::parse("A\nNone\n"));
    EXPECT_NE(RoleCatalog::parse("A\n Loading \n").error().find("\"Loading\" is reserved"), std::string::npos)
        << "the tool's placeholder while the list loads";
    EXPECT_FALSE(RoleCatalog::parse("A\nB\nA\n"));
    EXPECT_FALSE(RoleCatalog::parse("A\n\xff\n"));
}

TEST(RoleCatalog, RefusesWhatTheToolCannotShowInFull)
{
    const std::string emoji = "\xf0\x9f\x98\x80"; // one character, two UTF-16 units
    std::string fiftyEmoji, hundredAccents;
    for (int i = 0; i < 50; ++i)
        fiftyEmoji += emoji;
    for (int i = 0; i < 100; ++i)
        hundredAccents += "\xc3\xa9";
    struct Case {
        const char *what;
        std::string text;
        RoleFileLimits limits;
        std::string error; // empty: taken
    };
    const Case cases[] = {
        {"as many roles as listed", "A\n\nB\nC\n", {3}, ""},
        {"one role more, on the line it is on", "A\n\nB\nC\n\nD\n", {3}, "line 6: more than 3 roles"},
        {"a hundred letters", std::string(100, 'a'), {}, ""},
        {"a hundred and one",
         "A\n" + std::string(101, 'a'),
         {},
         "line 2: the role name is 101 UTF-16 code units"},
        {"fifty surrogate pairs", fiftyEmoji, {}, ""},
        {"a hundred two-byte letters", hundredAccents, {}, ""},
        {"ninety-eight letters and a pair", std::string(98, 'a') + emoji, {}, ""},
        {"ninety-nine letters and a pair", std::string(99, 'a') + emoji, {}, "at most 100"},
        {"fifty pairs and a letter", fiftyEmoji + "a", {}, "101 UTF-16 code units"},
        {"narrowed name length",
         "abc\nabcd",
         {10, 3},
         "line 2: the role name is 4 UTF-16 code units long: "
         "the tool shows names of at most 3"},
    };
    for (const auto &c : cases) {
        const auto roles = RoleCatalog::parse(c.text, c.limits);
        if (c.error.empty()) {
            EXPECT_TRUE(roles) << c.what << ": " << roles.error();
        } else {
            ASSERT_FALSE(roles) << c.what;
            EXPECT_NE(roles.error().find(c.error), std::string::npos) << c.what << ": " << roles.error();
        }
    }
}

TEST(RoleCatalog, RefusesAListWhoseReplyPassesTheToolsCap)
{
    // Twenty roles: the text is the larger, and is refused at the line that takes it past the cap.
    std::string text = "\n";
    for (int i = 10; i < 30; ++i)
        text += "Role" + std::to_string(i) + "\n";
    const auto full = RoleCatalog::parse(text);
    ASSERT_TRUE(full) << full.error();
    const std::size_t size = full->listReplyText().size();
    ASSERT_GT(size, full->listReplyMember().size());
    EXPECT_TRUE(RoleCatalog::parse(text, {1000, 100, size}));
    const auto over = RoleCatalog::parse(text, {1000, 100, size - 1});
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("line 21: the role list's reply passes " + std::to_string(size - 1) +
                                " bytes here"),
              std::string::npos)
        << over.error();

    // One short role: gzip's header and trailer make the compressed member the larger one.
    const auto one = RoleCatalog::parse("A");
    ASSERT_TRUE(one) << one.error();
    const std::size_t member = one->listReplyMember().size();
    ASSERT_GT(member, one->listReplyText().size());
    EXPECT_TRUE(RoleCatalog::parse("A", {1000, 100, member}));
    const auto compressedOver = RoleCatalog::parse("A", {1000, 100, member - 1});
    ASSERT_FALSE(compressedOver);
    EXPECT_NE(compressedOver.error().find("line 1: the role list's compressed reply is " +
                                          std::to_string(member) + " bytes"),
              std::string::npos)
        << compressedOver.error();
}

TEST(Options, DefaultsAndFlags)
{
    const auto defaults = parseCommandLine({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->mode, Mode::Serve);
    EXPECT_EQ(defaults->options.listenAddress, "127.0.0.1");
    EXPECT_EQ(defaults->options.listenPort, 13000);
    ASSERT_EQ(defaults->options.allow.size(), 2u); // loopback, both families
    EXPECT_TRUE(defaults->options.allow[0].contains(asio::ip::make_address("127.0.0.1")));
    EXPECT_TRUE(defaults->options.allow[1].contains(asio::ip::make_address("::1")));

    const auto set =
        parseCommandLine({"--listen=[::]:0", "--allow", "10.0.0.0/8", "--rate", "2.5", "--idle-timeout",
                          "0.5", "--max-request-bytes", "1024", "--roles", "r.txt", "--db", "x.db"});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->options.listenAddress, "::");
    EXPECT_EQ(set->options.listenPort, 0);
    ASSERT_EQ(set->options.allow.size(), 1u) << "--allow replaces the loopback default";
    EXPECT_DOUBLE_EQ(set->options.rate, 2.5);
    EXPECT_DOUBLE_EQ(set->options.idleTimeoutSeconds, 0.5);
    EXPECT_EQ(set->options.maxRequestBytes, 1024u);
    EXPECT_EQ(set->options.rolesFile, "r.txt");
    EXPECT_EQ(set->options.dbPath, "x.db");
    EXPECT_EQ(defaults->options.maxConnections, 1024u);
    EXPECT_EQ(defaults->options.maxConnectionsPerAddress, 32u);
    EXPECT_DOUBLE_EQ(defaults->options.writeTimeoutSeconds, 10);
    EXPECT_DOUBLE_EQ(defaults->options.stopGraceSeconds, 5);
    EXPECT_EQ(defaults->options.sendBufferBytes, 0u) << "the system's";

    const auto caps =
        parseCommandLine({"--max-connections", "50", "--max-connections-per-address=4", "--write-timeout",
                          "2.5", "--stop-grace", "0", "--send-buffer", "4096"});
    ASSERT_TRUE(caps) << caps.error();
    EXPECT_EQ(caps->options.maxConnections, 50u);
    EXPECT_EQ(caps->options.maxConnectionsPerAddress, 4u);
    EXPECT_DOUBLE_EQ(caps->options.writeTimeoutSeconds, 2.5);
    EXPECT_DOUBLE_EQ(caps->options.stopGraceSeconds, 0);
    EXPECT_EQ(caps->options.sendBufferBytes, 4096u);
    for (const auto &bad : std::vector<std::vector<std::string>>{{"--max-connections", "0"},
                                                                 {"--max-connections-per-address", "x"},
                                                                 {"--write-timeout", "0"},
                                                                 {"--name", ""},
                                                                 {"--name", "a\nb"},
                                                                 {"--name", std::string(256, 'n')}})
        EXPECT_FALSE(parseCommandLine(bad)) << bad[0] << " " << bad[1];

    const auto named = parseCommandLine({"--name", "eu-west 1", "--db", "postgres://db.example/roles"});
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->options.name, "eu-west 1");
    EXPECT_EQ(named->options.dbPath, "postgres://db.example/roles");

    const auto audit = parseCommandLine({"audit", "--db", "y.db"});
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->mode, Mode::Audit);
    EXPECT_FALSE(parseCommandLine({"audit", "--rate", "3"})) << "serving flags do not apply to a subcommand";
}

// Every spelling of a time an operator may give becomes the log's own form, in UTC, so that it
// compares as text with the stored times.
TEST(AuditTime, EachAcceptedSpellingBecomesTheLogsOwnFormInUtc)
{
    const std::vector<std::pair<const char *, const char *>> cases{
        {"2026-03-01", "2026-03-01T00:00:00.000Z"},
        {"2026-03-01T12:34", "2026-03-01T12:34:00.000Z"},
        {"2026-03-01 12:34:56", "2026-03-01T12:34:56.000Z"},
        {"2026-03-01t12:34:56.5z", "2026-03-01T12:34:56.500Z"},
        {"2026-03-01T12:34:56.07Z", "2026-03-01T12:34:56.070Z"},
        {"2026-03-01T12:34:56.789Z", "2026-03-01T12:34:56.789Z"},
        {"2026-03-01T01:30+02:00", "2026-02-28T23:30:00.000Z"},
        {"2024-03-01T01:30+02:00", "2024-02-29T23:30:00.000Z"},
        {"2026-12-31T23:30:00.250-01:00", "2027-01-01T00:30:00.250Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2000-02-29T23:59:59.999Z", "2000-02-29T23:59:59.999Z"},
        {"0000-01-01T00:30-00:30", "0000-01-01T01:00:00.000Z"},
    };
    for (const auto &[text, expected] : cases) {
        const auto parsed = parseAuditTime("--since", text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(parsed.value(), expected) << text;
    }
    for (const char *bad :
         {"2026-3-01", "2026-03-01T", "2026-03-01T12", "2026-03-01T12:34:5", "2023-02-29", "1900-02-29",
          "2026-04-31", "2026-03-01T12:60", "2026-03-01T12:34:60", "2026-03-01T12:34:56.",
          "2026-03-01T12:34+24:00", "2026-03-01T12:34Z ", "9999-12-31T23:30-01:00", ""})
        EXPECT_FALSE(parseAuditTime("--since", bad)) << bad;
}

// What --db names, and how it is shown in logs and errors: what libpq reads, never a password in
// any spelling, and nothing of a string libpq cannot parse.
TEST(StoreLocation, ConnectionStringsArePostgresAndShownWithoutTheirPasswords)
{
    constexpr const char *kUnparsable =
        "a PostgreSQL connection string that libpq cannot parse (not shown: it may hold a password)";
    constexpr const char *kTwoAts =
        "a PostgreSQL URI with more than one \"@\" before its parameters (write an "
        "\"@\" in the password as %40; not shown: it may hold a password)";
    struct Case {
        const char *db;
        bool postgres;
        const char *shown;
    };
    const Case cases[] = {
        {"rolvane.db", false, "rolvane.db"},
        {"/var/lib/rolvane/p:w@x.db", false, "/var/lib/rolvane/p:w@x.db"},
        {"postgresql://db.example/roles", true, "host=db.example dbname=roles"},
        {"postgres://role@db.example:5433/roles", true, "host=db.example port=5433 dbname=roles user=role"},
        {"postgresql://role:pw@db.example/roles", true, "host=db.example dbname=roles user=role"},
        // libpq reads the password up to the last "@": a "?" or "#" in it is the password's.
        {"postgresql://u:pa?ss1@db.example/roles", true, "host=db.example dbname=roles user=u"},
        {"postgresql://u:pa#ss1@db.example/roles", true, "host=db.example dbname=roles user=u"},
        // An unencoded "@" ends the password for libpq: the rest would be a host and a port that
        // is no number, which libpq would quote in its refusal.
        // Refused, quoting none of it: a second "@" before the parameters.
        {"postgresql://role:p@w:d@db.example/roles?sslmode=verify-full", true, kTwoAts},
        {"postgresql://u:p@ss7@127.0.0.1:1/db", true, kTwoAts},
        {"postgresql://u:p@ss/word8@127.0.0.1:1/db", true, kTwoAts},
        {"postgres://u:p@s@s9@db.example/roles", true, kTwoAts},
        // After the "?" an "@" is a parameter's own.
        {"postgresql://u@db.example/roles?sslcert=/etc/a@b.crt", true, "host=db.example dbname=roles user=u"},
        {"postgresql://role:pw@h1,h2:5433/roles", true, "host=h1,h2 port=,5433 dbname=roles user=role"},
        {"postgresql:///roles?host=/run/pg&password=pw&sslmode=disable", true, "host=/run/pg dbname=roles"},
        {"postgresql://role@db.example/roles?password=pw", true, "host=db.example dbname=roles user=role"},
        // A percent-encoded key is the same key to libpq.
        {"postgresql://role@db.example/roles?pass%77ord=s3cret", true,
         "host=db.example dbname=roles user=role"},
        {"postgresql://role:s%40cret@db.example/roles?options=-c%20search_path%3Dx", true,
         "host=db.example dbname=roles user=role options='-c search_path=x'"},
        {"host=db.example port=5432 dbname=roles user=rolvane password=secret", true,
         "host=db.example port=5432 dbname=roles user=rolvane"},
        {"host=db.example password='se cret' user='o\\'brien'", true, "host=db.example user='o\\'brien'"},
        {"dbname=roles", true, "dbname=roles"},
        {"postgresql://", true, "PostgreSQL with libpq's defaults"},
        // libpq's own errors quote the offending token: none of it is shown.
        {"postgresql://u:pa%zzss@db.example/roles", true, kUnparsable},
        {"host=db.example password=secret bogus", true, kUnparsable},
        {"host=db.example password='unclosed", true, kUnparsable},
        {"postgresql://role@db.example/roles?password=pw&nosuchkey=1", true, kUnparsable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(isPostgres(c.db), c.postgres);
        EXPECT_EQ(redactedDb(c.db), c.shown);
    }
}

// A store whose first commit waits until the test lets it go, so that the next requests gather
// into one batch behind it.
class GatedStore : public Store {
public:
    std::promise<void> gate;
    std::vector<std::optional<std::string>> apply(const std::vector<const std::vector<Change> *> &groups,
                                                  std::string_view) override
    {
        if (first_.exchange(false))
            gate.get_future().wait();
        return std::vector<std::optional<std::string>>(groups.size());
    }
    Result<bool> forEachAssignment(const std::function<void(const AssignmentRow &)> &) override
    {
        return true;
    }
    Result<bool> forEachAuditEntry(const AuditFilter &,
                                   const std::function<void(const AuditRow &)> &) override
    {
        return true;
    }
    Result<bool> removeArchived(const ArchivedRows &, const std::string &, const std::string &,
                                std::string_view) override
    {
        return true;
    }

private:
    std::atomic<bool> first_{true};
};

TEST(CommitQueue, OneThrowingCompletionLeavesTheRestOfItsBatchAnswered)
{
    GatedStore store;
    CommitQueue queue(store);
    std::mutex mutex;
    std::vector<std::string> answered;
    std::promise<void> allDone;
    const auto done = [&](const std::string &name) {
        return [&, name](std::optional<std::string> error) {
            EXPECT_FALSE(error) << name;
            std::lock_guard lock(mutex);
            answered.push_back(name);
            if (answered.size() == 4)
                allDone.set_value();
        };
    };
    ASSERT_FALSE(queue.submit({{"0@steam", "Admin", "127.0.0.1"}}, done("first")));
    // The first commit is under way; these three wait for the next one, together.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue.depth() != 0 && std::chrono::steady_clock::now() < patience)
        std::this_thread::yield();
    ASSERT_FALSE(queue.submit({{"1@steam", "Admin", "127.0.0.1"}}, done("before")));
    ASSERT_FALSE(queue.submit({{"2@steam", "Admin", "127.0.0.1"}}, [](std::optional<std::string>) {
        throw std::runtime_error("a completion that fails");
    }));
    ASSERT_FALSE(queue.submit({{"3@steam", "Admin", "127.0.0.1"}}, done("after")));
    ASSERT_FALSE(queue.submit({{"4@steam", "Admin", "127.0.0.1"}}, done("last")));
    store.gate.set_value();
    ASSERT_EQ(allDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    queue.stop();
    EXPECT_EQ(answered, (std::vector<std::string>{"first", "before", "after", "last"}));
}

} // namespace
} // namespace rolvane::server
