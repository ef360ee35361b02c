// The role-server client against scripted servers on loopback: what goes on the wire, what every
// kind of reply, broken reply and missing reply turns into, and how exchanges share the client's
// network thread. Qt-free: the test thread stands for the thread that owns the client.

#include "backend/backend.h"
#include "scripted_server.h"
#include "task_queue.h"
#include "wire/gzip_member.h"
#include "wire/member_decoder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

using namespace rolvane;
using namespace rolvane::test;
using namespace std::chrono_literals;

namespace {

// The replies one call received, in order.
using Replies = std::shared_ptr<std::vector<std::string>>;

// The "error" member of a reply that is exactly {"error":"<text>"}, as the client reports failures.
std::optional<std::string> errorOf(const std::string &reply)
{
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object, so it ends in nullopt like a reply with further members.
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    if (!json.is_object() || json.size() != 1 || !json.contains("error") || !json["error"].is_string())
        return std::nullopt;
    return json["error"].get<std::string>();
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Gives a test a scripted server, a client connected to it, and the queue through which the
// client's callbacks and reports come back. They run on the test thread while it works the queue,
// so the log and the reply lists need no lock. The client is declared last and thus destroyed
// first, before the queue and the log that its callbacks use.
class BackendTest : public ::testing::Test {
protected:
    void serve(ScriptedServer::Handler handler)
    {
        // The server is made first because the client needs its port.
        server = std::make_unique<ScriptedServer>(std::move(handler));
        connect(server->port());
    }
    void serveScript(Script script)
    {
        // The same script answers whichever request comes in, on every connection.
        serve([script = std::move(script)](const std::string &) { return script; });
    }
    // Called directly by tests that need a host name, a short deadline or a port where nothing
    // listens.
    void connect(std::uint16_t port, const std::string &host = "127.0.0.1",
                 std::chrono::milliseconds deadline = Backend::kReplyDeadline)
    {
        backend = std::make_unique<Backend>(
            host, port, queue.executor(),
            [this](const std::string &m) {
                EXPECT_EQ(std::this_thread::get_id(), testThread) << "reports run on the owner's thread";
                log.push_back(m);
            },
            deadline);
    }

    ReplyCallback collect(const Replies &replies)
    {
        // The callback shares ownership of the list, so the list lives as long as either the
        // callback or the test holds it.
        return [this, replies](const std::string &reply) {
            EXPECT_EQ(std::this_thread::get_id(), testThread) << "callbacks run on the owner's thread";
            replies->push_back(reply);
        };
    }
    Replies getRoles()
    {
        // The list is returned empty and fills up later, while the test works the queue.
        auto replies = std::make_shared<std::vector<std::string>>();
        backend->getRoles(collect(replies));
        return replies;
    }
    Replies apply(const Assignment &assignment)
    {
        auto replies = std::make_shared<std::vector<std::string>>();
        backend->applyChanges(assignment, collect(replies));
        return replies;
    }

    // Waiting has to go through the queue: callbacks run on this very thread, so a plain sleep
    // would hold them up.
    bool waitFor(const std::function<bool()> &condition) { return queue.runUntil(condition); }

    bool logMentions(const std::string &text) const
    {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string &line) { return contains(line, text); });
    }
    std::string logText() const
    {
        std::string out;
        for (const auto &line : log)
            out += line + '\n';
        return out;
    }

    // The server (and its connections) go first, so no exchange is left waiting on them.
    void TearDown() override
    {
        server.reset();
        // Lets the client's reaction to the vanished server run now, while the log is still to be
        // cleared, so it cannot leak into the next round.
        queue.runFor(20ms);
        backend.reset();
        // Tests with several cases call TearDown() themselves after each round, and the framework
        // calls it once more at the end. Resetting empty pointers does nothing, so the repetition
        // is harmless.
        log.clear();
    }

    const std::thread::id testThread = std::this_thread::get_id();
    TaskQueue queue;
    std::vector<std::string> log;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<Backend> backend;
};

// Gives the raw bytes of a reply, for scripts that cut, join or damage them; Action::writeJson
// takes the plain text instead.
std::string reply(const std::string &json)
{
    return encodeGzipMember(json);
}

// ---- what is on the wire ---------------------------------------------------------------------------

struct WireCase {
    const char *name;
    Assignment assignment;
    std::string text; // the exact request text the server must receive
};

TEST_F(BackendTest, RequestsAreOneExactMemberAndTheEndOfDataFollowsTheReply)
{
    const WireCase cases[] = {
        {"plain",
         {{"76561198000000000@steam", "Admin"}},
         R"({"NetCode":3,"payload":{"76561198000000000@steam":"Admin"}})"},
        {"quotes and backslashes",
         {{R"(a"b\c@discord)", R"(Mod "x")"}},
         R"({"NetCode":3,"payload":{"a\"b\\c@discord":"Mod \"x\""}})"},
        {"control characters",
         {{"tab\there@steam", std::string("nl\nnul\x01", 7)}},
         R"({"NetCode":3,"payload":{"tab\there@steam":"nl\nnul\u0001"}})"},
        {"non-ASCII passes through",
         {{"Jérôme@northwood", "Ωmega 🙂"}},
         R"({"NetCode":3,"payload":{"Jérôme@northwood":"Ωmega 🙂"}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(ScriptedServer::alwaysReply(R"({"payload":{}})"));
        // Both calls are made before either is waited for, so the two exchanges overlap and each
        // must still get its own connection.
        Replies roles = getRoles();
        Replies applied = apply(c.assignment);
        ASSERT_TRUE(waitFor([&] { return roles->size() == 1 && applied->size() == 1; }));
        ASSERT_TRUE(waitFor([&] {
            // Both flags are needed before going on, since the checks below read the finished
            // requests.
            auto r = server->requests();
            return r.size() == 2 && r[0].eofAfterReply && r[1].eofAfterReply;
        })) << "the client ends its data after the reply";
        queue.runFor(100ms); // the server's close reaches the client
        EXPECT_TRUE(log.empty()) << "a clean exchange reports nothing: " << logText();

        EXPECT_EQ(server->connectionCount(), 2u) << "a connection per call";
        std::vector<std::string> texts;
        for (const Request &request : server->requests()) {
            EXPECT_FALSE(request.eofBeforeReply) << "no end of data before the reply";
            // Byte for byte one member: the reference encoding of the text, nothing before or after.
            EXPECT_EQ(request.received, encodeGzipMember(request.text));
            texts.push_back(request.text);
        }
        // The two requests may reach the server in either order, so both lists are sorted before
        // they are compared.
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected{c.text, R"({"NetCode":1})"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected);
        TearDown();
    }
}

TEST_F(BackendTest, TheServerIsReachedByAddressAndByName)
{
    // An address is connected to directly, a name through the resolver.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Built by hand because serve() connects to the default address, and here the host varies.
        server = std::make_unique<ScriptedServer>(ScriptedServer::alwaysReply(R"({"payload":{"Owner":{}}})"));
        connect(server->port(), host);
        Replies replies = getRoles();
        ASSERT_TRUE(waitFor([&] { return replies->size() == 1; }));
        EXPECT_EQ(replies->at(0), R"({"payload":{"Owner":{}}})");
        TearDown();
    }
}

// ---- exchanges side by side --------------------------------------------------------------------------

TEST_F(BackendTest, RepliesArriveInTheOrderTheServerSendsThem)
{
    // Each reply names the request it answers; the first request is answered last.
    serve([](const std::string &request) -> Script {
        // Only the first request is held back, for 600 ms; the other five are echoed at once, so
        // they overtake it although they were sent later.
        const bool first = contains(request, "first@steam");
        return {Action::pause(first ? 600 : 0), Action::writeJson(request), Action::waitForClientEof(),
                Action::close()};
    });
    std::vector<std::string> order;
    // All six calls append to one list, which shows the order across calls that separate lists
    // would hide.
    backend->applyChanges({{"first@steam", "A"}}, [&](const std::string &r) { order.push_back(r); });
    for (int i = 0; i < 5; ++i)
        backend->applyChanges({{"u" + std::to_string(i) + "@steam", "B"}},
                              [&](const std::string &r) { order.push_back(r); });
    ASSERT_TRUE(waitFor([&] { return order.size() == 6; }));
    EXPECT_TRUE(contains(order.back(), "first@steam")) << "the slow reply comes last";
    EXPECT_EQ(server->connectionCount(), 6u);
}

TEST_F(BackendTest, TheCallReturnsBeforeAnyCallback)
{
    // Even a failure that is known at once reaches the callback through the owner's queue, not from
    // inside the call, so callers can update their state after calling.
    connect(closedPort());
    Replies replies = getRoles();
    // The queue has not been worked since the call, so a reply here could only have come from
    // inside getRoles().
    EXPECT_TRUE(replies->empty());
    ASSERT_TRUE(waitFor([&] { return replies->size() == 1; }));
}

TEST_F(BackendTest, NoCallbackRunsOnceTheClientIsGone)
{
    struct Case {
        const char *name;
        // The two cases cover the two places a reply can be when the client goes: already waiting
        // in the owner's queue, or still to come from the server.
        bool replyQueued; // the reply has reached the owner's queue before the client goes
    };
    for (const Case c : {Case{"reply queued", true}, Case{"exchange in flight", false}}) {
        SCOPED_TRACE(c.name);
        serveScript({Action::pause(c.replyQueued ? 0 : 300), Action::writeJson(R"({"payload":{}})"),
                     Action::waitForClientEof(), Action::close()});
        Replies replies = getRoles();
        // waitForPending() waits for a task without running it, so the callback is still queued at
        // the reset. In the other case the server has the request but holds its reply for 300 ms.
        if (c.replyQueued)
            ASSERT_TRUE(queue.waitForPending());
        else
            ASSERT_TRUE(waitFor([&] { return server->requestCount() == 1; }));
        backend.reset();
        // Longer than the server's 300 ms pause, so a reply that was still to come has had its
        // time to show up.
        queue.runFor(600ms);
        EXPECT_TRUE(replies->empty());
        EXPECT_TRUE(log.empty()) << logText();
        TearDown();
    }
}

// ---- replies -----------------------------------------------------------------------------------------

// A role list just under the reply cap, long enough that TCP delivers it in many reads. Written
// out by hand: an ordered JSON object of this size takes far too long to build.
std::string bigRoleList()
{
    std::string text = R"({"payload":{)";
    // The loop stops within 100 bytes of the cap. An entry takes 48 bytes plus its number twice,
    // so 60 with a six-digit number; with the closing "}}" the overshoot stays under 100 and the
    // text under the cap.
    for (int i = 0; text.size() < Backend::kMaxReplySize - 100; ++i) {
        if (i > 0)
            text += ',';
        // Entry 0 reads "role 0":{"rank":0,"note":"aaaaaaaaaaaaaaaaaaaa"}. The letter of the note
        // moves on with the number and starts again at 'a' after 26 entries, so a lost or swapped
        // block changes the text.
        text += R"("role )" + std::to_string(i) + R"(":{"rank":)" + std::to_string(i) + R"(,"note":")" +
                std::string(20, char('a' + i % 26)) + R"("})";
    }
    return text + "}}";
}

struct ReplyCase {
    const char *name;
    Script script;
    std::vector<std::string> replies; // expected texts; "ERROR:<part>" for an error mentioning <part>
};

TEST_F(BackendTest, RepliesAreDeliveredWholeOncePerMember)
{
    const std::string a = R"({"payload":{"Owner":{}}})";
    const std::string b = R"({"payload":{"Admin":{}}})";
    const std::string big = bigRoleList();
    const std::string ma = reply(a), mb = reply(b), mbig = reply(big);
    // Takes the bytes from `from` up to but not including `to`, so cut(ma, 0, 5) and ma.substr(5)
    // together give the member without gap or overlap.
    const auto cut = [](const std::string &s, std::size_t from, std::size_t to) {
        return s.substr(from, to - from);
    };
    std::string badCrc = ma;
    // A gzip member ends with four bytes of CRC-32 and four of length, so the eighth byte from the
    // end is the first of the CRC. The exclusive or always changes it, while the compressed data
    // stays intact and only the check can fail.
    badCrc[badCrc.size() - 8] = char(badCrc[badCrc.size() - 8] ^ 0x55);
    // One byte over the cap once unpacked, yet tiny on the wire, so only a limit on the unpacked
    // size can catch it.
    const std::string bomb = reply(std::string(Backend::kMaxReplySize + 1, 'a'));

    const ReplyCase cases[] = {
        {"one block", {Action::write(ma)}, {a}},
        {"split in two writes",
         {Action::write(cut(ma, 0, 5)), Action::pause(150), Action::write(ma.substr(5))},
         {a}},
        {"split in three writes",
         {Action::write(cut(ma, 0, 1)), Action::pause(100), Action::write(cut(ma, 1, ma.size() - 3)),
          Action::pause(100), Action::write(ma.substr(ma.size() - 3))},
         {a}},
        {"large reply over many reads", {Action::write(mbig)}, {big}},
        {"two members in two writes", {Action::write(ma), Action::pause(150), Action::write(mb)}, {a, b}},
        {"two members in one write", {Action::write(ma + mb)}, {a, b}},
        {"not gzip", {Action::write("HTTP/1.0 200 OK\r\n\r\n")}, {"ERROR:gzip"}},
        {"bad check value", {Action::write(badCrc)}, {"ERROR:"}},
        {"not UTF-8", {Action::write(reply("{\"payload\":\"\xff\xfe\"}"))}, {"ERROR:UTF-8"}},
        {"gzip bomb", {Action::write(bomb)}, {"ERROR:"}},
        {"closed mid-member",
         {Action::write(cut(ma, 0, 12)), Action::pause(50), Action::close()},
         {"ERROR:before the reply was complete"}},
        {"reset after the request", {Action::reset()}, {"ERROR:reset"}},
        {"reset after a part of the reply",
         {Action::write(cut(ma, 0, 12)), Action::pause(50), Action::reset()},
         {"ERROR:reset"}},
        {"closed without a reply", {Action::close()}, {"ERROR:closed the connection without answering"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script script = c.script;
        // A script that ends in a write gets an orderly end: the server waits for the client's end
        // of data and then closes. Scripts that already end in a close or reset keep it, as that
        // is what they test.
        if (script.back().kind == Action::Write)
            script.insert(script.end(), {Action::waitForClientEof(), Action::close()});
        serveScript(script);
        Replies replies = getRoles();
        // Waits for at least the expected number; the exact count is checked after a further 300
        // ms, so that a surplus reply is caught.
        ASSERT_TRUE(
            waitFor([&] { return server->connectionCount() == 1 && replies->size() >= c.replies.size(); }));
        queue.runFor(300ms); // nothing more arrives
        ASSERT_EQ(replies->size(), c.replies.size());
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            const std::string &expected = c.replies[i];
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix. The part after its six characters must occur in the error: "ERROR:gzip"
            // asks for "gzip", and a bare "ERROR:" accepts any error text.
            if (expected.rfind("ERROR:", 0) == 0) {
                const auto error = errorOf(replies->at(i));
                ASSERT_TRUE(error) << replies->at(i);
                EXPECT_TRUE(contains(*error, expected.substr(6))) << *error;
                EXPECT_TRUE(logMentions(*error)) << "every failure is reported too";
            } else {
                EXPECT_EQ(replies->at(i), expected);
            }
        }
        // The log must stay empty only when no failure is expected at the end of the exchange.
        if (c.replies.empty() || c.replies.back().rfind("ERROR:", 0) != 0) {
            EXPECT_TRUE(log.empty()) << logText();
        }
        TearDown();
    }
}

TEST_F(BackendTest, AStreamOfMembersIsCutOffAfterTheBound)
{
    // Members without end on one connection: the first ones are replies, then the client stops.
    std::string stream;
    // Each member names its position, R0, R1 and so on, so the last one delivered shows where the
    // client stopped. One stream alone exceeds the bound by 20.
    for (std::size_t i = 0; i < Backend::kMaxRepliesPerExchange + 20; ++i)
        stream += reply(R"({"payload":{"R)" + std::to_string(i) + R"(":1}})");
    // The second write comes after the bound has been passed, so it would bring further replies or
    // reports if the client went on reading.
    serveScript({Action::write(stream), Action::pause(100), Action::write(stream), Action::waitForClientEof(),
                 Action::close()});
    Replies replies = getRoles();
    ASSERT_TRUE(waitFor([&] { return logMentions("replies on one connection"); })) << logText();
    queue.runFor(300ms);
    ASSERT_EQ(replies->size(), Backend::kMaxRepliesPerExchange);
    // Counting starts at R0, so R15 as the last reply means that sixteen were delivered, the first
    // ones and in order.
    EXPECT_EQ(replies->back(), R"({"payload":{"R15":1}})");
    // Passing the bound is reported once, not once per surplus member.
    EXPECT_EQ(log.size(), 1u) << logText();
}

TEST_F(BackendTest, AfterAReplyLaterFailuresAreOnlyReported)
{
    serveScript({Action::writeJson(R"({"payload":{}})"), Action::write("garbage after the reply"),
                 Action::waitForClientEof(), Action::close()});
    Replies replies = getRoles();
    // Waits for both the reply and the report, since the garbage may be read in a later step than
    // the reply.
    ASSERT_TRUE(waitFor([&] { return replies->size() == 1 && !log.empty(); }));
    queue.runFor(300ms);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->at(0), R"({"payload":{}})");
    EXPECT_TRUE(logMentions("gzip")) << logText();
}

TEST_F(BackendTest, NothingListeningIsAnErrorReply)
{
    connect(closedPort());
    Replies replies = getRoles();
    ASSERT_TRUE(waitFor([&] { return replies->size() == 1; }));
    const auto error = errorOf(replies->at(0));
    ASSERT_TRUE(error) << replies->at(0);
    // The text is matched up to the colon only, because the port differs from run to run.
    EXPECT_TRUE(contains(*error, "cannot connect to the role server at 127.0.0.1:")) << *error;
    queue.runFor(200ms);
    EXPECT_EQ(replies->size(), 1u) << "exactly once";
}

// ---- the deadline -------------------------------------------------------------------------------------

TEST_F(BackendTest, TheDeadlineIsThirtySeconds)
{
    EXPECT_EQ(Backend::kReplyDeadline, 30s);
    // No exchange takes place here; a client with the default deadline is needed only to ask for
    // its text.
    connect(closedPort());
    EXPECT_EQ(backend->noAnswerText(), "the role server did not answer within 30 s");
    // Whole seconds are told in s, as in the text above; shorter times in ms.
    EXPECT_EQ(Backend::durationText(300ms), "300 ms");
}

TEST_F(BackendTest, NoCompleteReplyByTheDeadlineEndsTheExchange)
{
    constexpr auto kDeadline = 400ms;
    const std::string a = R"({"payload":{"Owner":{}}})";
    const std::string ma = reply(a);
    const struct {
        const char *name;
        Script script;
        // Decides which outcome is checked: the reply itself with an empty log, or the deadline
        // error, its report and the closed connection.
        bool answered; // a complete reply came before the deadline
    } cases[] = {
        {"silent", {}, false},
        {"part of a reply, then silence", {Action::write(ma.substr(0, 12))}, false},
        {"the reply after the deadline",
         {Action::pause(900), Action::write(ma), Action::waitForClientEof(), Action::close()},
         false},
        {"the reply just in time, then silence", {Action::pause(100), Action::write(ma)}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The scripts are used as they stand, with no closing steps added, so a silent server
        // keeps its connection open and only the deadline can end the exchange.
        server =
            std::make_unique<ScriptedServer>([script = c.script](const std::string &) { return script; });
        connect(server->port(), "127.0.0.1", kDeadline);
        const auto asked = std::chrono::steady_clock::now();
        Replies replies = getRoles();
        ASSERT_TRUE(waitFor([&] { return replies->size() == 1; }));
        // Taken before the extra wait below, so it covers only the time until the first answer.
        const auto took = std::chrono::steady_clock::now() - asked;
        // In the late case the error comes at about 400 ms and the server writes at about 900 ms;
        // waiting until about 1300 ms shows that the late reply is not delivered as a second
        // answer.
        queue.runFor(900ms); // past the deadline and past a late reply
        ASSERT_EQ(replies->size(), 1u) << "exactly one answer";
        if (c.answered) {
            EXPECT_EQ(replies->at(0), a);
            EXPECT_TRUE(log.empty()) << logText();
            // The client must not have ended its data while the reply was still on its way.
            EXPECT_FALSE(server->requests()[0].eofBeforeReply);
        } else {
            EXPECT_EQ(errorOf(replies->at(0)), "the role server did not answer within 400 ms")
                << replies->at(0);
            EXPECT_TRUE(logMentions("did not answer within 400 ms")) << "it is reported too";
            // The 50 ms leave room for inexact timers; there is no upper limit, so a slow machine
            // does not fail the test.
            EXPECT_GE(took, kDeadline - 50ms) << "given up too soon";
            // The connection is closed: the server sees our end of data.
            EXPECT_TRUE(waitFor([&] {
                const auto r = server->requests();
                return !r.empty() && (r[0].eofBeforeReply || r[0].eofAfterReply);
            }));
        }
        TearDown();
    }
}

TEST_F(BackendTest, AnExchangeCompletesWhileAnotherRunsIntoItsDeadline)
{
    serve([](const std::string &request) -> Script {
        if (contains(request, "silent@steam"))
            return {}; // never answers, never closes
        return {Action::writeJson(request), Action::waitForClientEof(), Action::close()};
    });
    // serve() has already connected with the default deadline; this replaces that client with one
    // that gives up after 600 ms.
    connect(server->port(), "127.0.0.1", 600ms);
    Replies silent = apply({{"silent@steam", "A"}});
    // The silent exchange must have reached the server before the second starts, or the two might
    // not overlap.
    ASSERT_TRUE(waitFor([&] { return server->requestCount() == 1; }));
    Replies answered = apply({{"answered@steam", "B"}});
    ASSERT_TRUE(waitFor([&] { return answered->size() == 1; }));
    EXPECT_TRUE(contains(answered->at(0), "answered@steam"));
    // Holds because the second exchange is answered at once, well within the 600 ms of the first.
    EXPECT_TRUE(silent->empty()) << "the silent one is still within its time";
    ASSERT_TRUE(waitFor([&] { return silent->size() == 1; }));
    EXPECT_TRUE(contains(*errorOf(silent->at(0)), "did not answer within 600 ms"));
}

} // namespace

// How an exchange ended, as the screen tells a refused or lost request from an unknown outcome:
// only a failure after the request could have reached the server leaves the outcome open.
TEST_F(BackendTest, EachEndSaysWhetherTheRequestHadLeft)
{
    const struct {
        const char *name;
        bool listening;
        Script script;
        // Taken from how the exchange ended, not from the reply's text: an error sent by the
        // server counts as Reply, though it has the same JSON form as a failure made up by the
        // client.
        ExchangeEnd end;
    } cases[] = {
        {"a reply", true, {Action::writeJson(R"({"payload":{}})"), Action::close()}, ExchangeEnd::Reply},
        {"the server's own error reply",
         true,
         {Action::writeJson(R"({"error":"no"})"), Action::close()},
         ExchangeEnd::Reply},
        {"closed after the send", true, {Action::close()}, ExchangeEnd::FailedAfterSend},
        {"reset after the send", true, {Action::reset()}, ExchangeEnd::FailedAfterSend},
        {"silent past the deadline", true, {}, ExchangeEnd::FailedAfterSend},
        {"nothing listening", false, {}, ExchangeEnd::FailedBeforeSend},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listening) {
            // The handler refers to the case in the table, which outlives the server because
            // TearDown() ends the server in the same round.
            server = std::make_unique<ScriptedServer>([&c](const std::string &) { return c.script; });
            // The short deadline keeps the silent case to about 300 ms.
            connect(server->port(), "127.0.0.1", 300ms);
        } else {
            connect(closedPort(), "127.0.0.1", 300ms);
        }
        std::vector<ExchangeEnd> ends;
        // This callback also takes the end of the exchange, which the callbacks in the tests above
        // leave out.
        backend->applyChanges({{"1@steam", "Admin"}},
                              [&](const std::string &, ExchangeEnd end) { ends.push_back(end); });
        ASSERT_TRUE(waitFor([&] { return !ends.empty(); }));
        queue.runFor(50ms);
        // Comparing the whole list after a further 50 ms also shows that the callback ran exactly
        // once.
        EXPECT_EQ(ends, std::vector{c.end});
        TearDown();
    }
}
