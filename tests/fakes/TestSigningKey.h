#pragma once

#include "shared/TokenConfiguration.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <string>

// An RSA key with a self-signed certificate, standing in for the remote
// service's key in tests: it signs digests the way the service does (PKCS#1
// v1.5 over the DigestInfo of the digest's OID) and verifies signatures
// against its certificate.
class TestSigningKey {
public:
    static TestSigningKey generate(int bits = 2048, const QString& commonName = QStringLiteral("Test Signer"));
    // A PEM private key; its certificate is made afresh.
    static std::optional<TestSigningKey> load(const QByteArray& privateKeyPem);

    // The same key with another certificate of it (one a CA issued, say);
    // nullopt for a certificate that is not DER.
    std::optional<TestSigningKey> withCertificate(const QByteArray& certificateDer) const;

    QByteArray privateKeyPem() const;
    QByteArray certificateDer() const;
    QByteArray certificatePem() const;

    // What the agent publishes for this key's certificate.
    TokenConfiguration::Container container(const std::string& objectID, bool canSign = true) const;

    // nullopt for an unknown OID or a digest of the wrong length.
    std::optional<QByteArray> signDigest(const QByteArray& digest, const QString& hashOid) const;
    // Checks an RSA PKCS#1 v1.5 signature over `data` hashed with `digestName` ("SHA256", ...).
    bool verify(const QByteArray& data, const QByteArray& signature, const char* digestName) const;

private:
    struct State;
    explicit TestSigningKey(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};
