#pragma once
// One request/reply exchange with the role server; it deletes itself when the server closes.

#include "backend/backend.h"
#include "backend/reset_watch.h"
#include "wire/member_decoder.h"

#include <QAbstractSocket>
#include <QObject>
#include <QTcpSocket>

namespace rolvane {

class Exchange : public QObject {
    Q_OBJECT
public:
    Exchange(const QString &host, quint16 port, QByteArray member, ReplyCallback callback, QObject *parent);

private:
    void onConnected();
    void onReadyRead();
    void onError(QAbstractSocket::SocketError error);
    // Closes the sending direction once; the server sees the end of our data then.
    void halfClose();
    // Delivers a failure to the callback if the exchange has not answered yet, else only logs.
    void fail(const QString &description);
    void finish();

    QString host_;
    quint16 port_;
    QTcpSocket socket_;
    QByteArray member_;
    ReplyCallback callback_;
    MemberDecoder decoder_;
    ResetWatch resetWatch_;
    bool connected_ = false;
    bool answered_ = false; // a reply or an error has reached the callback
    bool errored_ = false;  // the callback was given an error
    bool halfClosed_ = false;
    bool finished_ = false;
};

} // namespace rolvane
