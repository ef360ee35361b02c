#pragma once
// The role server's client: each request is one exchange on a TCP connection of its own.

#include "wire/requests.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace rolvane {

// Receives a reply's text, or {"error":"..."} when the exchange failed.
using ReplyCallback = std::function<void(const QString &reply)>;

class Backend {
public:
    Backend(QString host, quint16 port);
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    const QString host;
    const quint16 port;

    void getRoles(ReplyCallback callback);
    void applyChanges(const Assignment &assignment, ReplyCallback callback);
    // Starts one exchange and returns at once; the outcome reaches only the callback.
    void sendData(const std::string &request, ReplyCallback callback);

private:
    // Parent of the exchanges in flight, so that none outlives the client.
    std::unique_ptr<QObject> exchanges_;
};

} // namespace rolvane
