#include "agent/service/LeafCertificate.h"

#include "agent/service/RestWire.h"

#include <memory>
#include <openssl/x509.h>
#include <vector>

namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr readCertificate(const QByteArray& der) {
    if (der.isEmpty()) return nullptr;
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr cert(d2i_X509(nullptr, &cursor, der.size()));
    // Trailing bytes mean it was not one certificate.
    if (!cert || cursor != reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) return nullptr;
    return cert;
}

std::optional<QByteArray> decodeChainEntry(QString text) {
    text.remove(QStringLiteral("-----BEGIN CERTIFICATE-----"));
    text.remove(QStringLiteral("-----END CERTIFICATE-----"));
    return restwire::decodeLooseBase64(text);
}

}  // namespace

bool isCertificateDER(const QByteArray& der) { return readCertificate(der) != nullptr; }

std::optional<QByteArray> leafCertificateDER(const QStringList& chain) {
    std::vector<QByteArray> ders;
    std::vector<X509Ptr> certs;
    for (const QString& entry : chain) {
        const auto der = decodeChainEntry(entry);
        if (!der) continue;
        X509Ptr cert = readCertificate(*der);
        if (!cert) continue;
        ders.push_back(*der);
        certs.push_back(std::move(cert));
    }
    if (certs.empty()) return std::nullopt;

    // The leaf issues nothing: its subject is no other member's issuer.
    // A self-signed root is judged by the others only.
    for (size_t i = 0; i < certs.size(); ++i) {
        bool issuesAnother = false;
        for (size_t j = 0; j < certs.size() && !issuesAnother; ++j) {
            if (i == j) continue;
            issuesAnother = X509_NAME_cmp(X509_get_subject_name(certs[i].get()),
                                          X509_get_issuer_name(certs[j].get())) == 0;
        }
        if (!issuesAnother) return ders[i];
    }
    return ders.front();
}
