// The update check against a real HTTPS server with a test CA: which manifests open the prompt,
// which fail (reported, nothing shown), redirects, certificate trust and the charset of the reply.

#include "https_server.h"
#include "log_capture.h"
#include "update/update_check.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace rolvane;
using namespace rolvane::test;

namespace {

// The test CA is added to the platform's roots, not put in their place;
// ExtraCaIsTrustedBesidesThePlatformRoots checks that.
QSslConfiguration trustingTestCa()
{
    return UpdateCheck::tlsTrusting(QSslCertificate::fromPath(certificateDir() + "/trusted-ca.pem"));
}

// prompt is true when updateAvailable came exactly once; a second emission fails the test and
// leaves it false.
struct Outcome {
    bool prompt = false;
    QStringList reports;
};

// Runs one check to its end.
Outcome runCheck(const QUrl &url, const QSslConfiguration &tls)
{
    clearCapturedLog();
    UpdateCheck check(url, tls, 9);
    // Both spies are connected before start(), so a signal sent from within it is not missed.
    QSignalSpy available(&check, &UpdateCheck::updateAvailable);
    QSignalSpy finished(&check, &UpdateCheck::finished);
    check.start();
    // EXPECT, not ASSERT, because ASSERT returns without a value and this function has to return
    // one. The wait runs the event loop, which the check needs to make progress.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 30000)) << "the check never ended";
    QTest::qWait(50); // nothing may follow the end
    EXPECT_EQ(finished.count(), 1);
    EXPECT_LE(available.count(), 1);
    return {available.count() == 1, capturedLog(QStringLiteral("rolvane.update"))};
}

QByteArray json(const QByteArray &body, int status = 200)
{
    return HttpsServer::reply(status, "application/json", body);
}

// {"build":10,"pad":"aaa..."} of exactly `size` bytes.
QByteArray paddedManifest(qint64 size)
{
    const QByteArray head = R"({"build":10,"pad":")", tail = R"("})";
    // The head has 19 bytes and the tail 2, so size must be at least 21; for 100 bytes the padding
    // is 79 characters.
    return head + QByteArray(size - head.size() - tail.size(), 'a') + tail;
}

// A reply without Content-Length: its body ends where the connection does.
QByteArray unannounced(const QByteArray &body)
{
    // With no length announced, the size limit can only take effect on the bytes as they arrive.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

struct ManifestCase {
    const char *name;
    QByteArray reply;
    bool prompt;
    const char *report; // part of the report of a failure; nullptr: none expected
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ManifestCase; without it, failures would show the raw bytes of the struct.
void PrintTo(const ManifestCase &c, std::ostream *os)
{
    *os << c.name;
}

// The status code does not decide: a 500 with build 10 prompts, and the 404 fails because its page
// is not JSON. BodyCutShort promises 100 bytes and carries 12, and its report must contain
// "failed". UTF-8 without a charset is read as ISO-8859-1, which garbles the name but leaves the
// JSON and its build number intact.
const ManifestCase kManifestCases[] = {
    {"Build10", json(R"({"build": 10})"), true, nullptr},
    {"Build9", json(R"({"build": 9})"), false, nullptr},
    {"Build9Point5", json(R"({"build": 9.5})"), true, nullptr},
    {"BuildMinus1", json(R"({"build": -1})"), false, nullptr},
    {"Build0", json(R"({"build": 0})"), false, nullptr},
    {"BuildAsText", json(R"({"build": "10"})"), false, "not a number"},
    {"EmptyObject", json("{}"), false, "no \"build\""},
    {"TopLevelArray", json("[10]"), false, "array, not an object"},
    {"ExtraMembers", json(R"({"name": "Rolvane", "build": 11, "notes": ["a", {"b": null}]})"), true, nullptr},
    {"NotFoundHtml", HttpsServer::reply(404, "text/html", "<html><body>Not Found</body></html>"), false,
     "not valid JSON"},
    {"ServerErrorWithNewerBuild", json(R"({"build": 10})", 500), true, nullptr},
    {"EmptyBody", json(""), false, "not valid JSON"},
    {"NoContentType", HttpsServer::reply(200, std::nullopt, R"({"build": 10})"), true, nullptr},
    {"BodyCutShort",
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"build\": 10", false,
     "failed"},
    // The charset of the Content-Type.
    {"Latin1WithItsCharset",
     HttpsServer::reply(200, "application/json; charset=ISO-8859-1",
                        "{\"by\":\"J\xe9r\xf4me\",\"build\":10}"),
     true, nullptr},
    {"Utf8WithoutCharset",
     HttpsServer::reply(200, "application/json", "{\"by\":\"J\xc3\xa9r\xc3\xb4me\",\"build\":10}"), true,
     nullptr},
    {"InvalidUtf8DeclaredUtf8",
     HttpsServer::reply(200, "application/json; charset=UTF-8", "{\"by\":\"J\xe9r\xf4me\",\"build\":10}"),
     false, "not valid UTF-8"},
    {"UnknownCharsetReadAsLatin1",
     HttpsServer::reply(200, "application/json; charset=koi8-r", "{\"by\":\"\xe9\",\"build\":10}"), true,
     nullptr},
    {"NonAsciiDeclaredAscii",
     HttpsServer::reply(200, "application/json; charset=us-ascii", "{\"by\":\"\xe9\",\"build\":10}"), false,
     "not valid US-ASCII"},
    // Parameters left out (RFC 9110 allows empty ones and a trailing ";").
    {"TrailingSemicolon", HttpsServer::reply(200, "application/json;", R"({"build": 10})"), true, nullptr},
    {"EmptyParametersAroundCharset",
     HttpsServer::reply(200, "application/json;; charset=utf-8 ;",
                        "{\"by\":\"J\xc3\xa9r\xc3\xb4me\",\"build\":10}"),
     true, nullptr},
    {"EmptyParametersKeepTheCharset",
     HttpsServer::reply(200, "application/json; ;charset=utf-8;", "{\"by\":\"J\xe9r\xf4me\",\"build\":10}"),
     false, "not valid UTF-8"},
    // The size limit: the largest manifest is read, anything larger is not, announced or not.
    {"LargestManifest", json(paddedManifest(UpdateCheck::kMaxManifestSize)), true, nullptr},
    {"LargerAnnounced", json(paddedManifest(UpdateCheck::kMaxManifestSize + 1)), false, "larger than"},
    {"LargestUnannounced", unannounced(paddedManifest(UpdateCheck::kMaxManifestSize)), true, nullptr},
    {"LargerUnannounced", unannounced(paddedManifest(8 * 1024 * 1024)), false, "larger than"},
    {"MalformedContentType", HttpsServer::reply(200, "application/json; charset", R"({"build": 10})"), false,
     "not a media type"},
};

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

} // namespace

TEST_P(ManifestTest, PromptOnlyForANewerBuildAndFailuresOnlyReported)
{
    const auto &c = GetParam();
    HttpsServer server;
    server.serve("/latest.json", c.reply);
    const Outcome outcome = runCheck(server.url("/latest.json"), trustingTestCa());
    EXPECT_EQ(outcome.prompt, c.prompt);
    // A missing prompt has two meanings: Build9 is up to date and must leave no report, while a
    // failure must leave exactly one.
    if (c.report) {
        ASSERT_EQ(outcome.reports.size(), 1) << outcome.reports.join('\n').toStdString();
        EXPECT_TRUE(outcome.reports.first().contains("unhandled error"))
            << outcome.reports.first().toStdString();
        EXPECT_TRUE(outcome.reports.first().contains(c.report)) << outcome.reports.first().toStdString();
    } else {
        EXPECT_TRUE(outcome.reports.isEmpty()) << outcome.reports.join('\n').toStdString();
    }
    // One request whatever the outcome: a failed check is not tried again.
    EXPECT_EQ(server.requestLines(), QStringList{"GET /latest.json HTTP/1.1"});
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Manifests, ManifestTest, ::testing::ValuesIn(kManifestCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(UpdateCheckRedirects, FiveAreFollowedSixFail)
{
    HttpsServer server;
    // /five/0 to /five/4 redirect and /five/5 holds the manifest, which makes 5 redirects and 6
    // requests.
    server.redirectChain("five", 5, json(R"({"build": 10})"));
    server.redirectChain("six", 6, json(R"({"build": 10})"));

    const Outcome five = runCheck(server.url("/five/0"), trustingTestCa());
    EXPECT_TRUE(five.prompt);
    EXPECT_TRUE(five.reports.isEmpty()) << five.reports.join('\n').toStdString();
    EXPECT_EQ(server.requestLines().size(), 6);
    EXPECT_EQ(server.requestLines().last(), "GET /five/5 HTTP/1.1");

    const Outcome six = runCheck(server.url("/six/0"), trustingTestCa());
    EXPECT_FALSE(six.prompt);
    ASSERT_EQ(six.reports.size(), 1);
    EXPECT_TRUE(six.reports.first().contains("redirect", Qt::CaseInsensitive))
        << six.reports.first().toStdString();
    // The sixth redirect, sent by /six/5, leads to /six/6; the check must give up there without
    // asking for that path.
    EXPECT_FALSE(server.requestLines().contains("GET /six/6 HTTP/1.1"))
        << "the manifest behind 6 redirects was read";
}

TEST(UpdateCheckTrust, CertificateOfAnUntrustedCaFails)
{
    HttpsServer untrusted("untrusted-server");
    untrusted.serve("/latest.json", json(R"({"build": 10})"));
    const Outcome outcome = runCheck(untrusted.url("/latest.json"), trustingTestCa());
    EXPECT_FALSE(outcome.prompt);
    ASSERT_EQ(outcome.reports.size(), 1);
    EXPECT_TRUE(outcome.reports.first().contains("SSL", Qt::CaseInsensitive))
        << outcome.reports.first().toStdString();
    // The handshake has to fail before the GET is written, so not even the request line may reach
    // the server.
    EXPECT_TRUE(untrusted.requestLines().isEmpty()) << "a request went to an unverified server";
}

TEST(UpdateCheckTrust, PlatformRootsAloneDoNotTrustTheTestCa)
{
    HttpsServer server;
    server.serve("/latest.json", json(R"({"build": 10})"));
    // The server and the manifest are set up as in tests that do prompt; only the trust differs,
    // so the failure comes from the test CA missing among the platform's roots.
    const Outcome outcome = runCheck(server.url("/latest.json"), UpdateCheck::defaultTlsConfiguration());
    EXPECT_FALSE(outcome.prompt);
    EXPECT_EQ(outcome.reports.size(), 1);
    EXPECT_TRUE(server.requestLines().isEmpty());
}

TEST(UpdateCheckTrust, ExtraCaIsTrustedBesidesThePlatformRoots)
{
    const auto testCa = QSslCertificate::fromPath(certificateDir() + "/trusted-ca.pem");
    // fromPath gives an empty list when it finds no certificate, and first() below needs an entry.
    ASSERT_EQ(testCa.size(), 1);
    const auto cas = UpdateCheck::tlsTrusting(testCa).caCertificates();
    EXPECT_TRUE(cas.contains(testCa.first()));
    const auto roots = QSslConfiguration::systemCaCertificates();
    for (const auto &root : roots)
        ASSERT_TRUE(cas.contains(root)) << root.subjectDisplayName().toStdString();
}

TEST(UpdateCheckTrust, HostNameMustMatchTheCertificate)
{
    HttpsServer server;
    server.serve("/latest.json", json(R"({"build": 10})"));
    QUrl url = server.url("/latest.json");
    // Only the host changes; port and path stay. The certificate has to cover localhost for this
    // check to prompt.
    url.setHost("localhost");
    EXPECT_TRUE(runCheck(url, trustingTestCa()).prompt);
    // The same certificate on an address that it does not name.
    HttpsServer elsewhere("server", QHostAddress(QStringLiteral("127.0.0.2")));
    elsewhere.serve("/latest.json", json(R"({"build": 10})"));
    const Outcome other = runCheck(elsewhere.url("/latest.json"), trustingTestCa());
    // The CA is trusted here as well, so the failure has to come from the name, and the report
    // must say so; a count alone would also accept a refused connection.
    EXPECT_FALSE(other.prompt);
    ASSERT_EQ(other.reports.size(), 1);
    EXPECT_TRUE(other.reports.first().contains("host name", Qt::CaseInsensitive))
        << other.reports.first().toStdString();
    EXPECT_TRUE(elsewhere.requestLines().isEmpty());
}

TEST(UpdateCheckRequest, OneGetWithoutBodyAndTheClientReleased)
{
    HttpsServer server;
    server.serve("/latest.json", json(R"({"build": 10})"));
    clearCapturedLog();
    QObject owner;
    // The owner deletes the check when the test ends, also when an ASSERT leaves early. The spy is
    // declared after the owner and so is destroyed first.
    auto *check = new UpdateCheck(server.url("/latest.json"), trustingTestCa(), 9, &owner);
    QSignalSpy finished(check, &UpdateCheck::finished);
    check->start();
    check->start(); // a second start sends nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
    QTest::qWait(100);
    EXPECT_EQ(server.requestLines(), QStringList{"GET /latest.json HTTP/1.1"});
    EXPECT_EQ(server.connections(), 1);
    // The client and its reply are gone once the check has ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // deleteLater only posts an event, which the call above delivers, so objects waiting for
    // deletion are not counted. findChildren searches the whole tree below the check, not just its
    // direct children.
    EXPECT_TRUE(check->findChildren<QObject *>().isEmpty());
}

TEST(UpdateCheckRequest, UnreachableServerIsOnlyReported)
{
    quint16 port;
    {
        // Port 0 lets the system choose a free port. The end of the inner block closes the probe
        // and leaves a port with no listener, so connecting to it is refused. The number is read
        // before that, while the probe still listens.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const Outcome outcome =
        runCheck(QUrl(QStringLiteral("https://127.0.0.1:%1/latest.json").arg(port)), trustingTestCa());
    EXPECT_FALSE(outcome.prompt);
    ASSERT_EQ(outcome.reports.size(), 1);
    EXPECT_TRUE(outcome.reports.first().contains("refused", Qt::CaseInsensitive))
        << outcome.reports.first().toStdString();
}
