#include "agent/foundation/crypto/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace crypto {
namespace {

QByteArray digest(const EVP_MD* md, QByteArrayView data) {
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &length, md,
                   nullptr) != 1)
        return {};
    out.resize(int(length));
    return out;
}

}  // namespace

std::optional<QByteArray> randomBytes(int count) {
    if (count < 0) return std::nullopt;
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) return std::nullopt;
    return bytes;
}

QByteArray sha1(QByteArrayView data) { return digest(EVP_sha1(), data); }
QByteArray sha256(QByteArrayView data) { return digest(EVP_sha256(), data); }
QByteArray sha512(QByteArrayView data) { return digest(EVP_sha512(), data); }

}  // namespace crypto
