#include "tests/fakes/legacy-soap/TlsFrontend.h"

#include "platform/network/HttpTransport.h"
#include "tests/fakes/TestCertificates.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>

namespace fakes {

TlsFrontend::TlsFrontend(QObject* parent) : QObject(parent), server_(new QSslServer(this)) {
    connect(server_, &QTcpServer::pendingConnectionAvailable, this, &TlsFrontend::accept);
}

TlsFrontend::~TlsFrontend() {
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) socket->abort();
}

bool TlsFrontend::listen(quint16 backendPort, const QString& subjectAltName, bool expired) {
    backendPort_ = backendPort;
    // EC keys: RSA key generation is the slow part of a test.
    const auto root = testcerts::TestAuthority::createRoot(QStringLiteral("Korvalith Test TLS CA"),
                                                           testcerts::generateKey(testcerts::KeyType::ec));
    testcerts::CertificateProfile profile;
    // The names live in the SAN only: Qt also matches the common name.
    profile.subject = {{QStringLiteral("CN"), QStringLiteral("Korvalith Test TLS Service")}};
    profile.subjectAltName = subjectAltName;
    profile.keyUsage = QStringLiteral("critical,digitalSignature");
    profile.extendedKeyUsage = QStringLiteral("serverAuth");
    profile.keyType = testcerts::KeyType::ec;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    profile.notBefore = now.addDays(expired ? -30 : -1);
    profile.notAfter = expired ? now.addDays(-1) : now.addDays(30);
    const testcerts::TestCertificate leaf = root.issue(profile);

    authority_ = QSslCertificate(root.certificate().pem(), QSsl::Pem);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(leaf.pem(), QSsl::Pem));
    configuration.setPrivateKey(QSslKey(leaf.privateKeyPem(), QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(configuration);
    return server_->listen(QHostAddress::LocalHost);
}

quint16 TlsFrontend::port() const { return server_->serverPort(); }

void TlsFrontend::accept() {
    // Holds little of a long answer: it reads on from the plain server only as
    // the client takes what is queued, so the plain server's count of what it
    // sent stays close to what the client read.
    constexpr qint64 inFlight = 64 * 1024;
    while (QTcpSocket* pending = server_->nextPendingConnection()) {
        QPointer<QTcpSocket> client(pending);
        client->setParent(this);
        QPointer<QTcpSocket> backend(new QTcpSocket(this));
        backend->setReadBufferSize(inFlight);
        backend->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, inFlight);
        client->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, inFlight);
        // Writes made while the backend still connects are buffered by Qt.
        backend->connectToHost(QHostAddress::LocalHost, backendPort_);
        const auto toBackend = [=] {
            if (client && backend) backend->write(client->readAll());
        };
        const auto toClient = [=] {
            if (!client || !backend) return;
            // What is encrypted and not yet taken by the kernel counts too:
            // bytesToWrite() holds only what still waits to be encrypted.
            const qint64 queued = client->bytesToWrite() + qobject_cast<QSslSocket*>(client.data())->encryptedBytesToWrite();
            const qint64 room = inFlight - queued;
            if (room > 0) client->write(backend->read(room));
        };
        connect(client, &QTcpSocket::readyRead, this, toBackend);
        connect(backend, &QTcpSocket::readyRead, this, toClient);
        connect(client, &QTcpSocket::bytesWritten, this, toClient);
        connect(qobject_cast<QSslSocket*>(client.data()), &QSslSocket::encryptedBytesWritten, this, toClient);
        connect(client, &QTcpSocket::disconnected, this, [=] {
            if (backend) backend->disconnectFromHost();
            client->deleteLater();
        });
        connect(backend, &QTcpSocket::disconnected, this, [=] {
            if (client && backend) client->write(backend->readAll());
            if (client) client->disconnectFromHost();
            backend->deleteLater();
        });
        toBackend();
    }
}

ScopedTrust::ScopedTrust(const QSslCertificate& authority) : saved_(platform::network::extraAuthorities()) {
    platform::network::setExtraAuthorities(saved_ + QList<QByteArray>{authority.toPem()});
}

ScopedTrust::~ScopedTrust() { platform::network::setExtraAuthorities(saved_); }

}  // namespace fakes
