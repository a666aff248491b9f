/*
 * Builds X.509 certificates with OpenSSL for tests. One internal builder turns a
 * CertificateProfile into a signed certificate, either self-signed or signed by a given
 * authority's certificate and key, and the public functions choose the profile and the issuer.
 * Authorities keep their own certificate and key so they can issue further certificates or
 * intermediates. OpenSSL failures checked here become a std::runtime_error carrying the first
 * queued OpenSSL error.
 */
#include "tests/fakes/TestCertificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace testcerts {
namespace {

// Takes only the earliest queued OpenSSL error, then clears the queue so a later failure cannot
// report a stale one.
[[noreturn]] void fail(const std::string& what) {
    std::string reason = what;
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        reason += ": ";
        reason += buffer;
    }
    ERR_clear_error();
    throw std::runtime_error("test certificate: " + reason);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void addName(X509_NAME* name, const QString& field, const QString& value) {
    const QByteArray f = field.toUtf8();
    const QByteArray v = value.toUtf8();
    check(X509_NAME_add_entry_by_txt(name, f.constData(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(v.constData()), int(v.size()), -1, 0) == 1,
          "name attribute");
}

void setTime(ASN1_TIME* target, const QDateTime& when) {
    check(ASN1_TIME_set(target, time_t(when.toSecsSinceEpoch())) != nullptr, "validity");
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const QString& value) {
    // An empty profile field means the extension is left out.
    if (value.isEmpty()) return;
    const QByteArray text = value.toUtf8();
    // Parses the configuration-syntax value with no configuration database. The context supplies
    // the issuer and subject that "hash" and "keyid:always" need.
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, context, nid, text.constData());
    if (!extension) fail("extension " + std::string(OBJ_nid2sn(nid)) + " = " + text.toStdString());
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    check(added, "add extension");
}

QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(length));
}

// Builds and signs one certificate. `issuer` null means self-signed.
TestCertificate build(const CertificateProfile& profile, const TestCertificate* issuer) {
    // A key passed in the profile is shared, not copied, so several certificates can carry one
    // key.
    KeyRef key = profile.key ? profile.key : generateKey(profile.keyType, profile.rsaBits);
    X509Ref certificate(X509_new(), X509_free);
    check(certificate != nullptr, "X509_new");
    X509* x = certificate.get();
    // The version field counts from zero: 2 marks an X.509 v3 certificate, which extensions
    // require.
    check(X509_set_version(x, 2) == 1, "version");

    // The serial is read as a big-endian unsigned number, e.g. bytes 01 00 give 256.
    const QByteArray serial = profile.serial.isEmpty() ? QByteArray(1, '\x01') : profile.serial;
    BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.constData()), int(serial.size()), nullptr);
    check(number != nullptr, "serial");
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
    BN_free(number);
    check(integer != nullptr && X509_set_serialNumber(x, integer) == 1, "serial");
    ASN1_INTEGER_free(integer);

    X509_NAME* subject = X509_get_subject_name(x);
    for (const auto& [field, value] : profile.subject) addName(subject, field, value);
    // For a self-signed certificate the issuer name is copied from its own subject, which is why
    // the subject is filled first.
    X509* issuerCertificate = issuer ? issuer->certificate.get() : x;
    check(X509_set_issuer_name(x, X509_get_subject_name(issuerCertificate)) == 1, "issuer");

    setTime(X509_getm_notBefore(x), profile.notBefore);
    setTime(X509_getm_notAfter(x), profile.notAfter);
    // The public key is set before the extensions because the subject key identifier "hash" is
    // computed from it.
    check(X509_set_pubkey(x, key.get()) == 1, "public key");

    X509V3_CTX context;
    // The issuer certificate in the context gives the authority key identifier the issuer's
    // subject key identifier, which build adds to every certificate.
    X509V3_set_ctx(&context, issuerCertificate, x, nullptr, nullptr, 0);
    addExtension(x, &context, NID_basic_constraints, profile.basicConstraints);
    addExtension(x, &context, NID_key_usage, profile.keyUsage);
    addExtension(x, &context, NID_ext_key_usage, profile.extendedKeyUsage);
    addExtension(x, &context, NID_subject_key_identifier, QStringLiteral("hash"));
    if (issuer) addExtension(x, &context, NID_authority_key_identifier, QStringLiteral("keyid:always"));
    addExtension(x, &context, NID_subject_alt_name, profile.subjectAltName);
    addExtension(x, &context, NID_info_access, profile.authorityInfoAccess);
    addExtension(x, &context, NID_crl_distribution_points, profile.crlDistributionPoints);

    // Signed with the issuer's key, while the returned certificate keeps its own key so an
    // authority built from it can sign in turn.
    EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
    const EVP_MD* digest = profile.digest ? profile.digest : EVP_sha256();
    check(X509_sign(x, signer, digest) > 0, "sign");
    return TestCertificate{std::move(certificate), std::move(key)};
}

CertificateProfile authorityProfile(const QString& commonName, KeyRef key) {
    CertificateProfile profile;
    profile.key = std::move(key);
    profile.subject = {{QStringLiteral("C"), QStringLiteral("RO")},
                    {QStringLiteral("O"), QStringLiteral("Test Trust Services")},
                    {QStringLiteral("CN"), commonName}};
    profile.basicConstraints = QStringLiteral("critical,CA:TRUE");
    profile.keyUsage = QStringLiteral("critical,keyCertSign,cRLSign");
    // The authority's validity spans the profile's default end-entity window of 2026 to 2028.
    profile.notBefore = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
    profile.notAfter = QDateTime(QDate(2040, 1, 1), QTime(0, 0), Qt::UTC);
    return profile;
}

}  // namespace

KeyRef generateKey(KeyType type, int bits) {
    EVP_PKEY* key = type == KeyType::rsa ? EVP_RSA_gen(unsigned(bits)) : EVP_EC_gen("P-256");
    if (!key) fail("key generation");
    return KeyRef(key, EVP_PKEY_free);
}

QByteArray TestCertificate::der() const {
    unsigned char* out = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // after copying.
    const int length = i2d_X509(certificate.get(), &out);
    if (length <= 0) fail("i2d_X509");
    QByteArray bytes(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    return bytes;
}

QByteArray TestCertificate::pem() const {
    // bioBytes copies the memory BIO's contents before the BIO is freed at the end of scope.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "PEM_write_bio_X509");
    return bioBytes(bio.get());
}

QByteArray TestCertificate::privateKeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bioBytes(bio.get());
}

// Roots and intermediates share one authority profile and differ only in the issuer passed to
// build.
TestAuthority TestAuthority::createRoot(const QString& commonName, KeyRef key) {
    return TestAuthority(build(authorityProfile(commonName, std::move(key)), nullptr));
}

TestCertificate TestAuthority::issue(const CertificateProfile& profile) const { return build(profile, &self_); }

TestAuthority TestAuthority::issueIntermediate(const QString& commonName, KeyRef key) const {
    return TestAuthority(build(authorityProfile(commonName, std::move(key)), &self_));
}

TestCertificate selfSigned(const CertificateProfile& profile) { return build(profile, nullptr); }

}  // namespace testcerts
