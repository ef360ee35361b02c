#include "backend/exchange.h"

#include "backend/half_close.h"
#include "log/report.h"
#include "wire/requests.h"
#include "wire/utf8.h"

#include <QPointer>

namespace rolvane {
namespace {
// Bounds what the socket buffers between reads; the decoder bounds the rest.
constexpr qint64 kReadBufferSize = 256 * 1024;
} // namespace

Exchange::Exchange(const QString &host, quint16 port, QByteArray member, ReplyCallback callback,
                   QObject *parent)
    : QObject(parent), host_(host), port_(port), member_(std::move(member)), callback_(std::move(callback))
{
    socket_.setReadBufferSize(kReadBufferSize);
    connect(&socket_, &QTcpSocket::connected, this, &Exchange::onConnected);
    connect(&socket_, &QTcpSocket::readyRead, this, &Exchange::onReadyRead);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &Exchange::onError);
    connect(&socket_, &QTcpSocket::disconnected, this, &Exchange::finish);
    // Queued, so that even an immediate failure reaches the callback after the caller returns.
    QMetaObject::invokeMethod(
        this, [this] { socket_.connectToHost(host_, port_); }, Qt::QueuedConnection);
}

void Exchange::onConnected()
{
    connected_ = true;
    resetWatch_.watch(socket_.socketDescriptor());
    // One write of exactly the member; the server finds the end from the member itself.
    socket_.write(member_);
}

void Exchange::onReadyRead()
{
    QPointer<Exchange> alive(this);
    while (alive && !finished_ && socket_.bytesAvailable() > 0) {
        decoder_.feed(socket_.read(kReadBufferSize).toStdString());
        for (;;) {
            auto step = decoder_.next();
            if (step.status == MemberDecoder::Status::NeedMore)
                break;
            if (step.status == MemberDecoder::Status::Error) {
                // The stream cannot be resynchronised: stop reading this connection.
                fail(QString::fromStdString(step.error));
                if (alive) {
                    socket_.abort();
                    finish();
                }
                return;
            }
            halfClose();
            if (auto bad = firstInvalidUtf8(step.content)) {
                fail(QStringLiteral("the reply is not valid UTF-8 (at byte %1)").arg(*bad));
                if (!alive)
                    return;
                continue;
            }
            if (errored_) {
                reportUnhandled(lcBackend(), QStringLiteral("reply after a failed exchange dropped"));
                continue;
            }
            answered_ = true;
            callback_(QString::fromUtf8(step.content.data(), qsizetype(step.content.size())));
            if (!alive)
                return;
        }
    }
}

void Exchange::onError(QAbstractSocket::SocketError error)
{
    QPointer<Exchange> alive(this);
    if (!connected_) {
        fail(QStringLiteral("cannot connect to the role server at %1:%2: %3")
                 .arg(host_)
                 .arg(port_)
                 .arg(socket_.errorString()));
        if (alive)
            finish();
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // A close with no reply at all is the server's way of saying nothing; a reset is a failed
        // exchange, and a close in the middle of a member is a broken reply.
        // Once our side is closed too, an orderly close also ends in the state a reset leaves, so
        // only a close that comes first can be told apart; after our half-close the callback has
        // had its answer anyway.
        const bool reset = !halfClosed_ && resetWatch_.wasReset();
        resetWatch_.release();
        if (reset)
            fail(QStringLiteral("connection to the role server failed: the server reset the connection"));
        else if (decoder_.midMember() && !decoder_.failed())
            fail(QStringLiteral("the role server closed the connection before the reply was complete"));
        return;
    }
    halfClose();
    fail(QStringLiteral("connection to the role server failed: %1").arg(socket_.errorString()));
    if (alive && socket_.state() == QAbstractSocket::UnconnectedState)
        finish();
}

void Exchange::halfClose()
{
    if (halfClosed_)
        return;
    halfClosed_ = true;
    socket_.flush();
    shutdownSend(socket_.socketDescriptor());
}

void Exchange::fail(const QString &description)
{
    reportUnhandled(lcBackend(), description);
    if (answered_)
        return;
    answered_ = true;
    errored_ = true;
    callback_(QString::fromStdString(errorObjectText(description.toStdString())));
}

void Exchange::finish()
{
    if (finished_)
        return;
    finished_ = true;
    resetWatch_.release();
    deleteLater();
}

} // namespace rolvane
