/*
 * Issues per-name RSA signing identities from one process-wide test root, signs precomputed
 * digests with them and verifies such signatures. forName creates an identity on first request,
 * caches it in a static hash and returns the same shared object afterwards; a mutex serialises the
 * cache, the serial counter and reads of the root certificate. digestForOid maps the four
 * supported hash OIDs to OpenSSL digests and gates signing, verifying and digest lengths alike, so
 * an unknown OID fails in all three.
 */
#include "tests/fakes/signing-service/FakeSigningKeys.h"

#include "tests/fakes/TestCertificates.h"

#include <QHash>
#include <QMutex>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace fakes {

struct SigningIdentity::Key {
    testcerts::KeyRef pkey;
};

namespace {

QMutex mutex;

// The root is created on the first call and kept for the life of the process.
const testcerts::TestAuthority& authority() {
    static const testcerts::TestAuthority created =
        testcerts::TestAuthority::createRoot(QStringLiteral("Korvalith Test CA"));
    return created;
}

const EVP_MD* digestForOid(const QString& oid) {
    if (oid == QLatin1String("1.3.14.3.2.26")) return EVP_sha1();
    if (oid == QLatin1String("2.16.840.1.101.3.4.2.1")) return EVP_sha256();
    if (oid == QLatin1String("2.16.840.1.101.3.4.2.2")) return EVP_sha384();
    if (oid == QLatin1String("2.16.840.1.101.3.4.2.3")) return EVP_sha512();
    return nullptr;
}

QByteArray pem(const QByteArray& der) {
    QByteArray out = "-----BEGIN CERTIFICATE-----\n";
    const QByteArray base64 = der.toBase64();
    for (qsizetype i = 0; i < base64.size(); i += 64) out += base64.mid(i, 64) + '\n';
    out += "-----END CERTIFICATE-----\n";
    return out;
}

}  // namespace

std::shared_ptr<const SigningIdentity> SigningIdentity::forName(const QString& commonName) {
    QMutexLocker lock(&mutex);
    static QHash<QString, std::shared_ptr<const SigningIdentity>> made;
    // Serials start at 101, so each new name takes the next number.
    static int serial = 100;
    if (auto found = made.value(commonName)) return found;
    testcerts::CertificateProfile profile;
    profile.subject = {{QStringLiteral("C"), QStringLiteral("RO")},
                    {QStringLiteral("O"), QStringLiteral("Mirovance Test")},
                    {QStringLiteral("CN"), commonName}};
    profile.basicConstraints = QStringLiteral("critical,CA:FALSE");
    profile.keyUsage = QStringLiteral("critical,digitalSignature,nonRepudiation");
    // The serial goes to hex, padded to eight digits, then to bytes: 101 gives 65, then 00000065,
    // four bytes.
    profile.serial = QByteArray::fromHex(QByteArray::number(++serial, 16).rightJustified(8, '0'));
    profile.notBefore = QDateTime::currentDateTimeUtc().addDays(-1);
    profile.notAfter = QDateTime::currentDateTimeUtc().addYears(5);
    const testcerts::TestCertificate issued = authority().issue(profile);
    // make_shared cannot reach the private constructor, so the object is built with new.
    std::shared_ptr<SigningIdentity> identity(new SigningIdentity);
    identity->key_ = std::make_unique<Key>(Key{issued.key});
    identity->certificateDer_ = issued.der();
    // The DN text is built here, in the reverse order of the profile's subject entries, not read
    // from the certificate.
    identity->subjectDN_ = QStringLiteral("CN=%1, O=Mirovance Test, C=RO").arg(commonName);
    made.insert(commonName, identity);
    return identity;
}

SigningIdentity::~SigningIdentity() = default;

QByteArray SigningIdentity::certificatePem() const { return pem(certificateDer_); }

std::optional<QByteArray> SigningIdentity::signDigest(const QString& hashOid, const QByteArray& digest) const {
    const EVP_MD* md = digestForOid(hashOid);
    // The digest length must match the hash: the SHA-256 OID needs exactly 32 bytes, anything else
    // gives nullopt.
    if (!md || digest.size() != EVP_MD_get_size(md)) return std::nullopt;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_->pkey.get(), nullptr);
    // Sized to the key's largest signature, then trimmed to the length OpenSSL reports.
    QByteArray signature(EVP_PKEY_get_size(key_->pkey.get()), Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // Setting the signature digest makes OpenSSL wrap the digest in a DigestInfo before PKCS#1
    // v1.5 padding.
    const bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
                    EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                  reinterpret_cast<const unsigned char*>(digest.constData()), size_t(digest.size())) == 1;
    // Freed on every path; a failed EVP_PKEY_CTX_new leaves it null, which the free accepts.
    EVP_PKEY_CTX_free(context);
    if (!ok) return std::nullopt;
    signature.resize(qsizetype(length));
    return signature;
}

QByteArray testCaCertificateDer() {
    QMutexLocker lock(&mutex);
    return authority().certificate().der();
}

QByteArray testCaCertificatePem() { return pem(testCaCertificateDer()); }

int digestLengthForOid(const QString& hashOid) {
    const EVP_MD* md = digestForOid(hashOid);
    return md ? EVP_MD_get_size(md) : 0;
}

bool verifyDigestSignature(const QByteArray& certificateDer, const QString& hashOid, const QByteArray& digest,
                           const QByteArray& signature) {
    const EVP_MD* md = digestForOid(hashOid);
    if (!md) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(certificateDer.constData());
    X509* certificate = d2i_X509(nullptr, &bytes, certificateDer.size());
    if (!certificate) return false;
    // X509_get_pubkey returns its own reference, freed below with the certificate.
    EVP_PKEY* key = X509_get_pubkey(certificate);
    EVP_PKEY_CTX* context = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // Any failed step, including a signature that does not match, gives false.
    const bool ok = context && EVP_PKEY_verify_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
                    EVP_PKEY_verify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                                    size_t(signature.size()), reinterpret_cast<const unsigned char*>(digest.constData()),
                                    size_t(digest.size())) == 1;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

}  // namespace fakes
