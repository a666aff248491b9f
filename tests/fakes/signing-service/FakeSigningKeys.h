#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace fakes {

// An RSA key with a certificate issued by the process's test CA (from
// tests/fakes/TestCertificates). Made the first time a name is asked for,
// then reused within the process.
class SigningIdentity {
public:
    // Subject "CN=<commonName>, O=Mirovance Test, C=RO", 2048-bit RSA.
    static std::shared_ptr<const SigningIdentity> forName(const QString& commonName);

    ~SigningIdentity();
    SigningIdentity(const SigningIdentity&) = delete;
    SigningIdentity& operator=(const SigningIdentity&) = delete;

    QByteArray certificateDer() const { return certificateDer_; }
    QByteArray certificatePem() const;
    QString subjectDN() const { return subjectDN_; }

    // RSA PKCS#1 v1.5 over the DigestInfo of the digest; nullopt for an unknown
    // hash OID or a digest of the wrong length.
    std::optional<QByteArray> signDigest(const QString& hashOid, const QByteArray& digest) const;

private:
    SigningIdentity() = default;
    struct Key;
    std::unique_ptr<Key> key_;
    QByteArray certificateDer_;
    QString subjectDN_;
};

// The self-signed root "Korvalith Test CA" that issues every identity.
QByteArray testCaCertificateDer();
QByteArray testCaCertificatePem();

// Digest length in bytes for a hash OID (SHA-1/256/384/512), 0 if unknown.
int digestLengthForOid(const QString& hashOid);

// Verifies a raw PKCS#1 v1.5 signature with the certificate's public key (tests).
bool verifyDigestSignature(const QByteArray& certificateDer, const QString& hashOid, const QByteArray& digest,
                           const QByteArray& signature);

}  // namespace fakes
