#pragma once
// The update check: one GET of the manifest over HTTPS, then the decision whether a newer build
// exists. Failures go to the report of unhandled errors and show nothing.

#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

class QNetworkReply;

namespace rolvane {

class UpdateCheck : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 5;
    // A manifest is a few bytes; reading stops past this, so a server cannot fill the memory.
    static constexpr qint64 kMaxManifestSize = 64 * 1024;

    UpdateCheck(QUrl manifestUrl, QSslConfiguration tls, int appBuildNumber, QObject *parent = nullptr);

    // Sends the one request and returns at once; later calls do nothing.
    void start();

    // The platform's trusted roots and the certificates embedded at build time.
    static QSslConfiguration defaultTlsConfiguration();
    // The platform's default configuration, trusting `extraCas` besides the platform's roots.
    static QSslConfiguration tlsTrusting(const QList<QSslCertificate> &extraCas);

signals:
    // The manifest announces a newer build than this one.
    void updateAvailable();
    // The check is over, whatever its outcome; its client is released.
    void finished();

private:
    void judge(QNetworkReply *reply);

    QUrl _manifestUrl;
    QSslConfiguration _tls;
    int _appBuildNumber;
    bool _started = false;
    bool _tooLarge = false;
};

} // namespace rolvane
