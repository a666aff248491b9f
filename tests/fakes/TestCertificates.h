#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

// Certificates made on the spot for tests: a CA (self-signed or below another)
// that issues end-entity certificates with the names, extensions, serial,
// validity and key each test asks for. Extension values use OpenSSL's
// configuration syntax, e.g. san = "email:a@example.ro, DNS:example.ro",
// authorityInfoAccess = "OCSP;URI:http://ocsp.example, caIssuers;URI:http://ca.example/ca.crt",
// crlDistributionPoints = "URI:http://crl.example/ca.crl".
namespace testcerts {

using KeyRef = std::shared_ptr<EVP_PKEY>;
using X509Ref = std::shared_ptr<X509>;

enum class KeyType { rsa, ec };

// A fresh key: RSA of `bits`, or EC on P-256 (bits ignored).
KeyRef generateKey(KeyType type = KeyType::rsa, int bits = 2048);

struct CertificateProfile {
    // Attributes in certificate order: a short name OpenSSL knows ("CN", "C",
    // "serialNumber", "emailAddress") or a dotted identifier, and a UTF-8 value.
    std::vector<std::pair<QString, QString>> subject{{QStringLiteral("CN"), QStringLiteral("Test Holder")}};
    QString subjectAltName;
    QString authorityInfoAccess;
    QString crlDistributionPoints;
    QString keyUsage;
    QString extendedKeyUsage;
    QString basicConstraints;  // e.g. "critical,CA:TRUE"; empty leaves the extension out
    // Big-endian magnitude; empty picks 0x01.
    QByteArray serial;
    QDateTime notBefore = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    QDateTime notAfter = QDateTime(QDate(2028, 1, 1), QTime(0, 0), Qt::UTC);
    KeyType keyType = KeyType::rsa;
    int rsaBits = 2048;
    KeyRef key;                      // used instead of a fresh key when set
    const EVP_MD* digest = nullptr;  // the issuer's signature digest; SHA-256 when null
};

struct TestCertificate {
    X509Ref certificate;
    KeyRef key;

    QByteArray der() const;
    QByteArray pem() const;
    QByteArray privateKeyPem() const;
};

class TestAuthority {
public:
    // A self-signed CA (basicConstraints CA:TRUE, keyCertSign and cRLSign).
    // `key` reuses an existing key (key generation is the slow part of a test).
    static TestAuthority createRoot(const QString& commonName = QStringLiteral("Test Root CA"), KeyRef key = nullptr);

    // An end-entity (or, with basicConstraints, any) certificate signed by this CA.
    TestCertificate issue(const CertificateProfile& profile) const;
    // A CA below this one.
    TestAuthority issueIntermediate(const QString& commonName, KeyRef key = nullptr) const;

    const TestCertificate& certificate() const { return self_; }

private:
    explicit TestAuthority(TestCertificate self) : self_(std::move(self)) {}
    TestCertificate self_;
};

// A self-signed certificate made from `profile` alone (its subject is also its issuer).
TestCertificate selfSigned(const CertificateProfile& profile);

}  // namespace testcerts
