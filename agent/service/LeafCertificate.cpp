/*
 * Each chain entry is decoded and kept only if it parses as an X.509 certificate. The first kept
 * certificate whose subject is no other kept certificate's issuer is returned as the leaf.
 * isCertificateDER applies the same parse to raw bytes.
 */
#include "agent/service/LeafCertificate.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/service/RestWire.h"

#include <openssl/x509.h>
#include <vector>

namespace {

// Only the exact PEM marker lines are removed, so plain base64 entries pass through unchanged
// before the loose decode.
std::optional<QByteArray> decodeChainEntry(QString text) {
    text.remove(QStringLiteral("-----BEGIN CERTIFICATE-----"));
    text.remove(QStringLiteral("-----END CERTIFICATE-----"));
    return restwire::decodeLooseBase64(text);
}

}  // namespace

bool isCertificateDER(const QByteArray& der) { return CertificateManager::certificateFromDER(der) != nullptr; }

std::optional<QByteArray> leafCertificateDER(const QStringList& chain) {
    std::vector<QByteArray> ders;
    std::vector<CertificateManager::Certificate> certs;
    for (const QString& entry : chain) {
        const auto der = decodeChainEntry(entry);
        if (!der) continue;
        CertificateManager::Certificate cert = CertificateManager::certificateFromDER(*der);
        if (!cert) continue;
        // Both vectors grow together, so an index into certs also finds its DER bytes in ders.
        ders.push_back(*der);
        certs.push_back(std::move(cert));
    }
    if (certs.empty()) return std::nullopt;

    // The leaf issues nothing: its subject is no other member's issuer.
    // A self-signed root is judged by the others only.
    for (size_t i = 0; i < certs.size(); ++i) {
        // For [root, leaf, intermediate], the root issues the intermediate and is skipped, so the
        // leaf is returned second.
        bool issuesAnother = false;
        for (size_t j = 0; j < certs.size() && !issuesAnother; ++j) {
            if (i == j) continue;
            issuesAnother = X509_NAME_cmp(X509_get_subject_name(certs[i].get()),
                                          X509_get_issuer_name(certs[j].get())) == 0;
        }
        if (!issuesAnother) return ders[i];
    }
    // This is reached only when every certificate issues another, as in a cycle; the first kept
    // certificate is then returned.
    return ders.front();
}
