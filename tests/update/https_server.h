#pragma once
// An HTTPS server for tests on 127.0.0.1 with an ephemeral port: answers each GET by its path
// with a raw reply of the test's making, and records the requests. Runs on the test's event loop.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslServer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace rolvane::test {

// The directory of the test CAs and server certificates made at configure time.
QString certificateDir();

class HttpsServer {
public:
    // Serves with `<name>.pem` and `<name>.key` of the certificate directory.
    explicit HttpsServer(const QString &name = QStringLiteral("server"),
                         const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

    quint16 port() const { return server_.serverPort(); }
    // https://<address>:<port><path>
    QUrl url(const QString &path) const;

    // A whole HTTP/1.1 reply; the connection closes after it.
    static QByteArray reply(int status, std::optional<QByteArray> contentType, const QByteArray &body,
                            const QByteArray &extraHeaders = {});
    void serve(const QString &path, QByteArray rawReply);
    // /<name>/0 redirects to /<name>/1 and so on; /<name>/<count> is served with `last`.
    void redirectChain(const QString &name, int count, const QByteArray &last);

    // Requests are still read and recorded, but their replies wait until releaseReplies().
    void holdReplies() { holding_ = true; }
    void releaseReplies();

    // The request lines received ("GET /latest.json HTTP/1.1"), in order.
    QStringList requestLines() const { return requestLines_; }
    // Completed TLS handshakes.
    int connections() const { return connections_; }

private:
    void onConnection();

    QSslServer server_;
    QHash<QString, QByteArray> replies_;
    QStringList requestLines_;
    int connections_ = 0;
    bool holding_ = false;
    QList<std::function<void()>> held_;
};

} // namespace rolvane::test
