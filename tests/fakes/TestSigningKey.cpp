/*
 * Provides an RSA signing key with a self-signed certificate for tests, generated fresh or loaded
 * from PEM. It exports the key as PEM and DER, and as a token container with modulus, exponent and
 * DER name and serial fields. signDigest signs an already computed hash the way a token does, and
 * verify checks signatures against the certificate's public key. Each instance keeps its key and
 * certificate in a State. withCertificate builds a new State that shares the key and replaces the
 * certificate.
 */
#include "tests/fakes/TestSigningKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>

// Frees whichever of the two is set. OpenSSL's free functions do nothing on null, so a half-built
// State can be released too.
struct TestSigningKey::State {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~State() {
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
};

namespace {

QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(length));
}

template <typename Encode>
TokenConfiguration::Bytes der(Encode encode) {
    unsigned char* buffer = nullptr;
    const int length = encode(&buffer);
    TokenConfiguration::Bytes bytes(buffer, buffer + length);
    OPENSSL_free(buffer);
    return bytes;
}

// Reads the named RSA parameter as unsigned big-endian bytes without leading zeros, e.g. an
// exponent of 65537 gives 01 00 01.
TokenConfiguration::Bytes bigNumber(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    TokenConfiguration::Bytes bytes(std::size_t(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}

// Subject and issuer hold the same single CN, valid from now for 365 days. The -1 length makes
// OpenSSL measure the UTF-8 string itself.
X509* selfSigned(EVP_PKEY* key, const QString& commonName) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x4B56);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    return certificate;
}

// Only these four hash OIDs are known. Any other gives null, which signDigest turns into no
// signature.
const EVP_MD* digestForOid(const QString& oid) {
    if (oid == QLatin1String("2.16.840.1.101.3.4.2.1")) return EVP_sha256();
    if (oid == QLatin1String("2.16.840.1.101.3.4.2.2")) return EVP_sha384();
    if (oid == QLatin1String("2.16.840.1.101.3.4.2.3")) return EVP_sha512();
    if (oid == QLatin1String("1.3.14.3.2.26")) return EVP_sha1();
    return nullptr;
}

}  // namespace

TestSigningKey TestSigningKey::generate(int bits, const QString& commonName) {
    auto state = std::make_shared<State>();
    state->key = EVP_RSA_gen(unsigned(bits));
    if (!state->key) throw std::runtime_error("cannot generate an RSA key");
    state->certificate = selfSigned(state->key, commonName);
    return TestSigningKey(std::move(state));
}

std::optional<TestSigningKey> TestSigningKey::load(const QByteArray& privateKeyPem) {
    BIO* bio = BIO_new_mem_buf(privateKeyPem.constData(), int(privateKeyPem.size()));
    auto state = std::make_shared<State>();
    state->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!state->key) return std::nullopt;
    // A loaded key gets a new self-signed certificate named "Test Signer". A PEM that does not
    // parse gives no key at all.
    state->certificate = selfSigned(state->key, QStringLiteral("Test Signer"));
    return TestSigningKey(std::move(state));
}

std::optional<TestSigningKey> TestSigningKey::withCertificate(const QByteArray& certificateDer) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(certificateDer.constData());
    auto state = std::make_shared<State>();
    state->certificate = d2i_X509(nullptr, &bytes, long(certificateDer.size()));
    if (!state->certificate) return std::nullopt;
    // Each State frees its own key reference, so the shared key's count is raised before the
    // pointer is stored.
    EVP_PKEY_up_ref(state_->key);
    state->key = state_->key;
    return TestSigningKey(std::move(state));
}

QByteArray TestSigningKey::privateKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, state_->key, nullptr, nullptr, 0, nullptr, nullptr);
    QByteArray pem = bioBytes(bio);
    BIO_free(bio);
    return pem;
}

QByteArray TestSigningKey::certificateDer() const {
    unsigned char* buffer = nullptr;
    const int length = i2d_X509(state_->certificate, &buffer);
    QByteArray bytes(reinterpret_cast<const char*>(buffer), length);
    OPENSSL_free(buffer);
    return bytes;
}

QByteArray TestSigningKey::certificatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, state_->certificate);
    QByteArray pem = bioBytes(bio);
    BIO_free(bio);
    return pem;
}

TokenConfiguration::Container TestSigningKey::container(const std::string& objectID, bool canSign) const {
    TokenConfiguration::Container c;
    c.objectID = objectID;
    const QByteArray certificate = certificateDer();
    c.certificateDER.assign(certificate.begin(), certificate.end());
    // Modulus and exponent come from the key, not the certificate, so after withCertificate they
    // describe this key whatever the certificate holds.
    c.modulus = bigNumber(state_->key, OSSL_PKEY_PARAM_RSA_N);
    c.publicExponent = bigNumber(state_->key, OSSL_PKEY_PARAM_RSA_E);
    X509* x509 = state_->certificate;
    // Subject, issuer and serial are stored as the DER encodings of the certificate's own fields.
    c.subject = der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(x509), out); });
    c.issuer = der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_issuer_name(x509), out); });
    c.serialNumber = der([&](unsigned char** out) { return i2d_ASN1_INTEGER(X509_get_serialNumber(x509), out); });
    c.canSign = canSign;
    return c;
}

std::optional<QByteArray> TestSigningKey::signDigest(const QByteArray& digest, const QString& hashOid) const {
    const EVP_MD* md = digestForOid(hashOid);
    // The digest must already be hashed and match the OID's length, e.g. 32 bytes for the SHA-256
    // OID.
    if (!md || digest.size() != EVP_MD_get_size(md)) return std::nullopt;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(state_->key, nullptr);
    size_t length = 0;
    QByteArray signature;
    // PKCS#1 v1.5 padding with a signature digest set makes OpenSSL wrap the hash in its
    // DigestInfo before signing. The first EVP_PKEY_sign, with no output buffer, only reports the
    // needed size.
    if (EVP_PKEY_sign_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
        EVP_PKEY_sign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(digest.constData()),
                      size_t(digest.size())) == 1) {
        signature.resize(qsizetype(length));
        // The second call writes the signature and may lower length, hence the resize after it.
        if (EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(digest.constData()), size_t(digest.size())) == 1)
            signature.resize(qsizetype(length));
        else
            signature.clear();
    }
    EVP_PKEY_CTX_free(context);
    // Every failing step leaves the signature empty, which becomes no value.
    if (signature.isEmpty()) return std::nullopt;
    return signature;
}

bool TestSigningKey::verify(const QByteArray& data, const QByteArray& signature, const char* digestName) const {
    // Checks against the certificate's public key, not state_->key, and fetches the digest by
    // name, e.g. "SHA256".
    EVP_PKEY* publicKey = X509_get0_pubkey(state_->certificate);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit_ex(context, nullptr, digestName, nullptr, nullptr, publicKey, nullptr) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()), size_t(signature.size()),
                         reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}
