/*
 * Makes throwaway EC certificates in memory for chain tests. newKey makes a P-256 key, and issue
 * fills and signs one X.509 certificate and returns its DER bytes. makeChain links three
 * certificates by giving each the certificate above it as issuer, by name and by signing key. pem
 * and base64 only turn those DER bytes into text.
 */
#include "TestCertificates.h"

#include <openssl/x509.h>
#include <stdexcept>

namespace testcerts {

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

QByteArray issue(const QString& subjectCN, EVP_PKEY* subjectKey, const QString& issuerCN, EVP_PKEY* issuerKey) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The value is zero-based, so 2 makes an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    // Kept across calls, so each certificate made in one test run gets its own serial, counting up
    // from 1.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from an hour back, so a check made right after issuing does not find it not yet valid;
    // it stays valid for a year.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    const auto name = [](const QString& cn) {
        X509_NAME* n = X509_NAME_new();
        const QByteArray utf8 = cn.toUtf8();
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(utf8.constData()),
                                   -1, -1, 0);
        return n;
    };
    X509_NAME* subject = name(subjectCN);
    X509_NAME* issuer = name(issuerCN);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuer);
    // The setters copy the names, so the temporary ones are freed here.
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_set_pubkey(cert.get(), subjectKey);
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
    // The first call with no buffer only measures the DER length; the second writes into the
    // buffer and moves out past it.
    const int length = i2d_X509(cert.get(), nullptr);
    QByteArray der(length, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &out);
    return der;
}

QString pem(const QByteArray& der, const char* lineBreak) {
    const QString nl = QString::fromLatin1(lineBreak);
    const QString body = QString::fromLatin1(der.toBase64());
    QString text = QStringLiteral("-----BEGIN CERTIFICATE-----") + nl;
    for (qsizetype i = 0; i < body.size(); i += 64) text += body.mid(i, 64) + nl;
    return text + QStringLiteral("-----END CERTIFICATE-----") + nl;
}

QString base64(const QByteArray& der) { return QString::fromLatin1(der.toBase64()); }

Chain makeChain(const QString& prefix) {
    Key rootKey = newKey(), interKey = newKey(), leafKey = newKey();
    const QString rootCN = prefix + QStringLiteral(" Root CA");
    const QString interCN = prefix + QStringLiteral(" Issuing CA");
    Chain chain;
    // The root is self-signed: its subject and issuer share one name and one key.
    chain.root = issue(rootCN, rootKey.get(), rootCN, rootKey.get());
    chain.intermediate = issue(interCN, interKey.get(), rootCN, rootKey.get());
    chain.leaf = issue(prefix + QStringLiteral(" Signer"), leafKey.get(), interCN, interKey.get());
    return chain;
}

}  // namespace testcerts
