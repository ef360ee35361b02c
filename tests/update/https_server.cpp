/*
 * Answers each HTTPS request with a canned reply chosen by its path. A connection whose handshake
 * is done gets its own buffer, which collects bytes until the blank line that ends the request
 * headers; the request line is then recorded and the matching reply is sent, or queued while
 * replies are held. The work runs in signal handlers on one event loop, so the shared lists need
 * no locks.
 */
#include "https_server.h"

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <utility>

namespace rolvane::test {

QString certificateDir()
{
    return QStringLiteral(ROLVANE_TEST_CERT_DIR);
}

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

} // namespace

HttpsServer::HttpsServer(const QString &name, const QHostAddress &address)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(
        QSslCertificate(readFile(certificateDir() + u'/' + name + QStringLiteral(".pem"))));
    tls.setPrivateKey(QSslKey(readFile(certificateDir() + u'/' + name + QStringLiteral(".key")), QSsl::Ec));
    // Clients are not asked for a certificate of their own.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] { onConnection(); });
    if (!server_.listen(address, 0))
        qFatal("https server: %s", qPrintable(server_.errorString()));
}

QUrl HttpsServer::url(const QString &path) const
{
    return QUrl(
        QStringLiteral("https://%1:%2%3").arg(server_.serverAddress().toString()).arg(port()).arg(path));
}

// Each line in extraHeaders must bring its own CRLF, since only the blank line that ends the
// headers is added after them.
QByteArray HttpsServer::reply(int status, std::optional<QByteArray> contentType, const QByteArray &body,
                              const QByteArray &extraHeaders)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    if (contentType)
        out += "Content-Type: " + *contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders +
           "\r\n" + body;
    return out;
}

void HttpsServer::serve(const QString &path, QByteArray rawReply)
{
    replies_.insert(path, std::move(rawReply));
}

// Taking the list out first leaves held_ empty, so a second call sends nothing twice.
void HttpsServer::releaseReplies()
{
    holding_ = false;
    for (const auto &send : std::exchange(held_, {}))
        send();
}

// With count 2, /a/0 leads to /a/1 and that to /a/2, which gives last; with count 0 there is no
// redirect and /a/0 gives last itself.
void HttpsServer::redirectChain(const QString &name, int count, const QByteArray &last)
{
    for (int i = 0; i < count; ++i) {
        const QByteArray next = QStringLiteral("/%1/%2").arg(name).arg(i + 1).toUtf8();
        serve(QStringLiteral("/%1/%2").arg(name).arg(i),
              reply(302, "text/plain", "moved", "Location: " + next + "\r\n"));
    }
    serve(QStringLiteral("/%1/%2").arg(name).arg(count), last);
}

void HttpsServer::onConnection()
{
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        ++connections_;
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const auto end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray requestLine = buffer->left(buffer->indexOf("\r\n"));
            buffer->clear();
            requestLines_.append(QString::fromLatin1(requestLine));
            const QList<QByteArray> parts = requestLine.split(' ');
            const QString path = parts.size() > 1 ? QString::fromLatin1(parts[1]) : QString();
            // The answer is fixed when the request arrives, so a later serve() does not change a
            // reply that is being held.
            const QByteArray answer = replies_.value(path, reply(404, "text/plain", "no such path"));
            // The client may hang up while its reply is held, and the socket is then deleted; the
            // QPointer turns null and nothing is sent.
            auto send = [socket = QPointer<QTcpSocket>(socket), answer] {
                if (!socket)
                    return;
                socket->write(answer);
                // This closes the connection only after the bytes written above have gone out.
                socket->disconnectFromHost();
            };
            if (holding_)
                held_.append(send);
            else
                send();
        });
    }
}

} // namespace rolvane::test
