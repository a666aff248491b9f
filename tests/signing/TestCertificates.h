#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <openssl/evp.h>
#include <ostream>

// Small certificates made on the spot for chain tests (P-256 keys, fast).
namespace testcerts {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key newKey();
// A DER certificate for `subjectCN`, signed by `issuerKey` under `issuerCN`.
QByteArray issue(const QString& subjectCN, EVP_PKEY* subjectKey, const QString& issuerCN, EVP_PKEY* issuerKey);
QString pem(const QByteArray& der, const char* lineBreak = "\n");
QString base64(const QByteArray& der);

// root -> intermediate -> leaf.
struct Chain {
    QByteArray root, intermediate, leaf;
};
Chain makeChain(const QString& prefix = QStringLiteral("Test"));

}  // namespace testcerts

// Readable failure output for byte strings: size and the start in hex.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << "QByteArray(" << bytes.size() << " bytes: " << bytes.left(24).toHex().constData()
        << (bytes.size() > 24 ? "...)" : ")");
}
