// The role-server client against scripted servers on loopback: what goes on the wire, and what
// every kind of reply, broken reply and missing reply turns into.

#include "backend/backend.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "wire/gzip_member.h"
#include "wire/member_decoder.h"

#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

using namespace rolvane;
using namespace rolvane::test;

namespace {

// The replies one call received, in order.
using Replies = std::shared_ptr<std::vector<QString>>;

// The "error" member of a reply that is exactly {"error":"<text>"}, as the client reports failures.
std::optional<std::string> errorOf(const QString &reply)
{
    const auto json = nlohmann::json::parse(reply.toStdString(), nullptr, false);
    if (!json.is_object() || json.size() != 1 || !json.contains("error") || !json["error"].is_string())
        return std::nullopt;
    return json["error"].get<std::string>();
}

bool logMentions(const QString &text)
{
    const QStringList log = capturedLog();
    return std::any_of(log.begin(), log.end(), [&](const QString &line) {
        return line.startsWith(QLatin1String("rolvane.backend: ")) && line.contains(text);
    });
}

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        captureLog();
        clearCapturedLog();
    }

    void serve(ScriptedServer::Handler handler)
    {
        server = std::make_unique<ScriptedServer>(std::move(handler));
        backend = std::make_unique<Backend>(QStringLiteral("127.0.0.1"), server->port());
    }
    void serveScript(Script script)
    {
        serve([script = std::move(script)](const std::string &) { return script; });
    }

    Replies getRoles()
    {
        auto replies = std::make_shared<std::vector<QString>>();
        backend->getRoles([replies](const QString &reply) { replies->push_back(reply); });
        return replies;
    }
    Replies apply(const Assignment &assignment)
    {
        auto replies = std::make_shared<std::vector<QString>>();
        backend->applyChanges(assignment, [replies](const QString &reply) { replies->push_back(reply); });
        return replies;
    }

    static bool waitFor(const std::function<bool()> &condition, int ms = 10000)
    {
        return QTest::qWaitFor(condition, ms);
    }

    // The server (and its connections) go first, so no exchange is left waiting on them.
    void TearDown() override
    {
        server.reset();
        QTest::qWait(20);
        backend.reset();
    }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<Backend> backend;
};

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
        clearCapturedLog();
        serve(ScriptedServer::alwaysReply(R"({"payload":{}})"));
        Replies roles = getRoles();
        Replies applied = apply(c.assignment);
        ASSERT_TRUE(waitFor([&] { return roles->size() == 1 && applied->size() == 1; }));
        ASSERT_TRUE(waitFor([&] {
            auto r = server->requests();
            return r.size() == 2 && r[0].eofAfterReply && r[1].eofAfterReply;
        })) << "the client ends its data after the reply";
        QTest::qWait(100); // the server's close reaches the client
        EXPECT_TRUE(capturedLog().isEmpty())
            << "a clean exchange reports nothing: " << capturedLog().join('\n').toStdString();

        EXPECT_EQ(server->connectionCount(), 2u) << "a connection per call";
        std::vector<std::string> texts;
        for (const Request &request : server->requests()) {
            EXPECT_FALSE(request.eofBeforeReply) << "no end of data before the reply";
            // Byte for byte one member: the reference encoding of the text, nothing before or after.
            EXPECT_EQ(request.received, encodeGzipMember(request.text));
            texts.push_back(request.text);
        }
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected{c.text, R"({"NetCode":1})"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected);
        TearDown();
    }
}

TEST_F(BackendTest, ExchangesRunAtTheSameTime)
{
    // Each reply names the request it answers; the first request is answered last.
    serve([](const std::string &request) -> Script {
        const bool first = request.find("first@steam") != std::string::npos;
        return {Action::pause(first ? 600 : 0), Action::writeJson(request), Action::waitForClientEof(),
                Action::close()};
    });
    Replies first = apply({{"first@steam", "A"}});
    std::vector<Replies> others;
    for (int i = 0; i < 5; ++i)
        others.push_back(apply({{"u" + std::to_string(i) + "@steam", "B"}}));
    ASSERT_TRUE(waitFor([&] {
        return first->size() == 1 &&
               std::all_of(others.begin(), others.end(), [](const Replies &r) { return r->size() == 1; });
    }));
    EXPECT_TRUE(first->at(0).contains(QLatin1String("first@steam")));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(others[i]->at(0).contains(QStringLiteral("u%1@steam").arg(i)));
    EXPECT_EQ(server->connectionCount(), 6u);
}

// ---- replies -----------------------------------------------------------------------------------------

// A role list of about 2 MB, long enough that TCP delivers it in many reads. Written out by
// hand: an ordered JSON object of this size takes far too long to build.
std::string bigRoleList()
{
    std::string text = R"({"payload":{)";
    for (int i = 0; i < 40000; ++i) {
        if (i > 0)
            text += ',';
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
    const auto cut = [](const std::string &s, std::size_t from, std::size_t to) {
        return s.substr(from, to - from);
    };
    std::string badCrc = ma;
    badCrc[badCrc.size() - 8] = char(badCrc[badCrc.size() - 8] ^ 0x55);
    const std::string bomb = reply(std::string(MemberDecoder::kMaxMemberSize + 1, 'a'));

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
         {"ERROR:"}},
        {"reset after the request", {Action::reset()}, {"ERROR:"}},
        {"closed without a reply", {Action::close()}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearCapturedLog();
        Script script = c.script;
        if (script.back().kind == Action::Write)
            script.insert(script.end(), {Action::waitForClientEof(), Action::close()});
        serveScript(script);
        Replies replies = getRoles();
        ASSERT_TRUE(
            waitFor([&] { return server->connectionCount() == 1 && replies->size() >= c.replies.size(); }));
        QTest::qWait(300); // nothing more arrives
        ASSERT_EQ(replies->size(), c.replies.size());
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            const std::string &expected = c.replies[i];
            if (expected.rfind("ERROR:", 0) == 0) {
                const auto error = errorOf(replies->at(i));
                ASSERT_TRUE(error) << replies->at(i).toStdString();
                EXPECT_NE(error->find(expected.substr(6)), std::string::npos) << *error;
                EXPECT_TRUE(logMentions(QString::fromStdString(*error))) << "every failure is logged too";
            } else {
                EXPECT_EQ(replies->at(i).toStdString(), expected);
            }
        }
        TearDown();
    }
}

TEST_F(BackendTest, AfterAReplyLaterFailuresAreOnlyLogged)
{
    serveScript({Action::writeJson(R"({"payload":{}})"), Action::write("garbage after the reply"),
                 Action::waitForClientEof(), Action::close()});
    Replies replies = getRoles();
    ASSERT_TRUE(waitFor([&] { return replies->size() == 1 && !capturedLog().isEmpty(); }));
    QTest::qWait(300);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->at(0), QLatin1String(R"({"payload":{}})"));
    EXPECT_TRUE(logMentions(QStringLiteral("gzip")));
}

TEST_F(BackendTest, NothingListeningIsAnErrorReply)
{
    backend = std::make_unique<Backend>(QStringLiteral("127.0.0.1"), closedPort());
    Replies replies = getRoles();
    ASSERT_TRUE(waitFor([&] { return replies->size() == 1; }));
    const auto error = errorOf(replies->at(0));
    ASSERT_TRUE(error) << replies->at(0).toStdString();
    EXPECT_NE(error->find("cannot connect to the role server at 127.0.0.1:"), std::string::npos) << *error;
    QTest::qWait(200);
    EXPECT_EQ(replies->size(), 1u) << "exactly once";
}

TEST_F(BackendTest, ASilentServerLeavesTheCallWaiting)
{
    serveScript({});
    Replies replies = getRoles();
    ASSERT_TRUE(waitFor([&] { return server->requestCount() == 1; }));
    QTest::qWait(1500);
    EXPECT_TRUE(replies->empty());
    EXPECT_FALSE(server->requests()[0].eofBeforeReply) << "the client keeps its side open while it waits";
}

TEST_F(BackendTest, TheCallReturnsBeforeAnyCallback)
{
    // Even a failure that is known at once reaches the callback from the event loop, not from
    // inside the call, so callers can update their state after calling.
    backend = std::make_unique<Backend>(QStringLiteral("127.0.0.1"), closedPort());
    Replies replies = getRoles();
    EXPECT_TRUE(replies->empty());
    ASSERT_TRUE(waitFor([&] { return replies->size() == 1; }));
}

} // namespace
