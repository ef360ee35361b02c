/*
 * Fetches the manifest once and turns the reply into signals. start() ties the reply to a size
 * check and to judge(), which runs when the reply finishes and either reports a failure, emits
 * updateAvailable or stays quiet; finished() comes after it. The network manager is a child of the
 * object, so deleting the object ends a running request.
 */
#include "update/update_check.h"

#include "log/report.h"
#include "update/extra_ca.h"
#include "update/manifest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace rolvane {
namespace {

// A reply whose error is only its HTTP status: its body is read like any other.
bool isStatusOnlyError(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 400)
        return false;
    // Qt reports status 400 as ProtocolInvalidOperationError, other client errors mostly in the
    // content range and 5xx in the server range; timeouts and TLS errors lie outside these.
    const int error = reply->error();
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolInvalidOperationError;
}

} // namespace

UpdateCheck::UpdateCheck(QUrl manifestUrl, QSslConfiguration tls, int appBuildNumber, QObject *parent)
    : QObject(parent), _manifestUrl(std::move(manifestUrl)), _tls(std::move(tls)),
      _appBuildNumber(appBuildNumber)
{
}

void UpdateCheck::start()
{
    if (_started)
        return;
    _started = true;
    // A client of its own for this one request, released with the reply.
    auto *manager = new QNetworkAccessManager(this);
    QNetworkRequest request(_manifestUrl);
    request.setSslConfiguration(_tls);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    QNetworkReply *reply = manager->get(request);
    // Stops as soon as the announced or the received size passes the limit.
    const auto checkSize = [this, reply](qint64 size) {
        if (size > kMaxManifestSize && !_tooLarge) {
            // Set before abort(), which makes the reply finish: judge needs the flag to know why.
            _tooLarge = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, checkSize] {
        // A missing Content-Length converts to 0 and passes; the check on readyRead then covers
        // the body.
        checkSize(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    // Nothing reads the reply before judge, so bytesAvailable() is the whole amount received so
    // far.
    connect(reply, &QNetworkReply::readyRead, this,
            [reply, checkSize] { checkSize(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::finished, this, [this, manager, reply] {
        judge(reply);
        // Deleted later, because this slot still runs inside a signal of the reply.
        reply->deleteLater();
        manager->deleteLater();
        emit finished();
    });
}

void UpdateCheck::judge(QNetworkReply *reply)
{
    const QString where = _manifestUrl.toDisplayString();
    // Tested first, since the aborted reply also carries an error and would be reported as a
    // cancelled request.
    if (_tooLarge) {
        reportUnhandled(lcUpdate(),
                        QStringLiteral("update check of %1 failed: the manifest is larger than %2 bytes")
                            .arg(where)
                            .arg(kMaxManifestSize));
        return;
    }
    if (reply->error() != QNetworkReply::NoError && !isStatusOnlyError(reply)) {
        reportUnhandled(lcUpdate(),
                        QStringLiteral("update check of %1 failed: %2").arg(where, reply->errorString()));
        return;
    }
    const QByteArray body = reply->readAll();
    std::optional<std::string> contentType;
    // An absent header stays nullopt and means ISO-8859-1, while an empty one is passed on and
    // fails as no media type.
    if (reply->hasRawHeader("Content-Type"))
        contentType = reply->rawHeader("Content-Type").toStdString();
    auto text = decodeBody(contentType, std::string_view(body.constData(), std::size_t(body.size())));
    // A decoding failure is carried into `newer`, so one report serves both steps.
    auto newer = text ? manifestAnnouncesNewerBuild(text.value(), _appBuildNumber)
                      : Result<bool>(Failure{text.error()});
    if (!newer) {
        reportUnhandled(lcUpdate(), QStringLiteral("update check of %1 failed: %2")
                                        .arg(where, QString::fromStdString(newer.error())));
        return;
    }
    if (newer.value())
        emit updateAvailable();
}

QSslConfiguration UpdateCheck::tlsTrusting(const QList<QSslCertificate> &extraCas)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (extraCas.isEmpty())
        return tls;
    // Setting any CA list turns off the loading of the platform's roots on demand, so they are
    // listed here in full.
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraCas);
    return tls;
}

// Without embedded certificates the list is empty, and tlsTrusting returns the platform's default
// configuration unchanged.
QSslConfiguration UpdateCheck::defaultTlsConfiguration()
{
    return tlsTrusting(QSslCertificate::fromData(extraCaPem(), QSsl::Pem));
}

} // namespace rolvane
