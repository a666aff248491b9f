#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

class QSslServer;

namespace fakes {

// HTTPS in front of a plain test server on 127.0.0.1: it completes the TLS
// handshake with a certificate issued by a CA of its own and relays the
// decrypted bytes both ways. A client sees a real TLS server and must trust
// authorityCertificate() to get through; a handshake that fails never
// reaches the plain server.
class TlsFrontend : public QObject {
    Q_OBJECT
public:
    explicit TlsFrontend(QObject* parent = nullptr);
    ~TlsFrontend() override;

    // The server certificate names `subjectAltName` (OpenSSL syntax) and is
    // valid now; `expired` makes one that ended yesterday.
    bool listen(quint16 backendPort, const QString& subjectAltName = QStringLiteral("IP:127.0.0.1, DNS:localhost"),
                bool expired = false);
    quint16 port() const;
    QSslCertificate authorityCertificate() const { return authority_; }

private:
    void accept();

    QSslServer* server_;
    quint16 backendPort_ = 0;
    QSslCertificate authority_;
};

// Has the agent's transport trust a CA for the connections made while it lives.
class ScopedTrust {
public:
    explicit ScopedTrust(const QSslCertificate& authority);
    ~ScopedTrust();
    ScopedTrust(const ScopedTrust&) = delete;
    ScopedTrust& operator=(const ScopedTrust&) = delete;

private:
    QList<QByteArray> saved_;
};

}  // namespace fakes
