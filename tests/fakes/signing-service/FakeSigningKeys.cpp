#include "tests/fakes/signing-service/FakeSigningKeys.h"

#include <QHash>
#include <QMutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace fakes {

struct SigningIdentity::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

struct Authority {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

QByteArray derOf(X509* certificate) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    check(length > 0, "encode");
    QByteArray der(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    return der;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* makeCertificate(EVP_PKEY* subjectKey, const QString& commonName, long serial, X509* issuer,
                      EVP_PKEY* issuerKey, bool authority) {
    X509* certificate = X509_new();
    check(certificate, "new");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365 * 5);
    X509_set_pubkey(certificate, subjectKey);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RO"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Mirovance Test"), -1,
                               -1, 0);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509* issuerCertificate = issuer ? issuer : certificate;
    if (authority) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature,nonRepudiation");
    }
    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid");
    check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "sign");
    return certificate;
}

QMutex mutex;

Authority& authority() {
    static Authority created = [] {
        Authority made;
        made.key = EVP_RSA_gen(2048);
        check(made.key, "CA key");
        made.certificate = makeCertificate(made.key, QStringLiteral("Korvalith Test CA"), 1, nullptr, made.key, true);
        return made;
    }();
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
    static long serial = 100;
    if (auto found = made.value(commonName)) return found;
    Authority& ca = authority();
    std::shared_ptr<SigningIdentity> identity(new SigningIdentity);
    identity->key_ = std::make_unique<Key>();
    identity->key_->pkey = EVP_RSA_gen(2048);
    check(identity->key_->pkey, "key");
    X509* certificate = makeCertificate(identity->key_->pkey, commonName, ++serial, ca.certificate, ca.key, false);
    identity->certificateDer_ = derOf(certificate);
    identity->subjectDN_ = QStringLiteral("CN=%1, O=Mirovance Test, C=RO").arg(commonName);
    X509_free(certificate);
    made.insert(commonName, identity);
    return identity;
}

SigningIdentity::~SigningIdentity() = default;

QByteArray SigningIdentity::certificatePem() const { return pem(certificateDer_); }

std::optional<QByteArray> SigningIdentity::signDigest(const QString& hashOid, const QByteArray& digest) const {
    const EVP_MD* md = digestForOid(hashOid);
    if (!md || digest.size() != EVP_MD_get_size(md)) return std::nullopt;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_->pkey, nullptr);
    QByteArray signature(EVP_PKEY_get_size(key_->pkey), Qt::Uninitialized);
    size_t length = size_t(signature.size());
    const bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
                    EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                  reinterpret_cast<const unsigned char*>(digest.constData()), size_t(digest.size())) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) return std::nullopt;
    signature.resize(qsizetype(length));
    return signature;
}

QByteArray testCaCertificateDer() {
    QMutexLocker lock(&mutex);
    return derOf(authority().certificate);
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
    EVP_PKEY* key = X509_get_pubkey(certificate);
    EVP_PKEY_CTX* context = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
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
