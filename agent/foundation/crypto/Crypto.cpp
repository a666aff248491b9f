/*
 * Wraps OpenSSL's EVP calls in functions that answer nullopt or an empty array instead of failing:
 * digests, random bytes, PBKDF2, AES-GCM sealing and opening, AES-CBC in either direction, and
 * Ed25519 verification. Each cipher call builds a fresh context held in a unique_ptr, which frees
 * it on every return, so any failing step in a chain of EVP calls simply ends in nullopt. Sealing
 * and opening share one layout: sealing writes nonce, ciphertext and tag into one buffer, and
 * opening slices the same three parts back out before decrypting. ThreadStateRelease's destructor
 * frees the calling thread's OpenSSL state.
 */
#include "agent/foundation/crypto/Crypto.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace crypto {
namespace {

// AES-256 takes a 32-byte key; both GCM functions refuse any other length before OpenSSL is
// involved.
constexpr int kAes256KeyLength = 32;

// Writes into a buffer sized for the largest digest OpenSSL knows, then shrinks it to the length
// the algorithm reported, e.g. 20 bytes for SHA-1 or 64 for SHA-512. An EVP failure gives an empty
// array, so callers of sha1, sha256 and sha512 see an empty result rather than an optional.
QByteArray digest(const EVP_MD* md, QByteArrayView data) {
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &length, md,
                   nullptr) != 1)
        return {};
    out.resize(int(length));
    return out;
}

// OpenSSL takes unsigned byte pointers; these overloads cast Qt's char data, the const one for
// input views and the other for output buffers being filled.
const unsigned char* bytes(QByteArrayView data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* bytes(QByteArray& data) { return reinterpret_cast<unsigned char*>(data.data()); }

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP_CIPHER_CTX_free runs when the pointer leaves scope, also on the early nullopt returns; a
// null pointer means allocation failed, and every caller checks for it.
CipherContext newContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

}  // namespace

// Negative counts are refused, and zero gives an empty array without calling RAND_bytes. A
// RAND_bytes failure yields nullopt, so no caller goes on with unfilled bytes.
std::optional<QByteArray> randomBytes(int count) {
    if (count < 0) return std::nullopt;
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) return std::nullopt;
    return bytes;
}

QByteArray sha1(QByteArrayView data) { return digest(EVP_sha1(), data); }
QByteArray sha256(QByteArrayView data) { return digest(EVP_sha256(), data); }
QByteArray sha512(QByteArrayView data) { return digest(EVP_sha512(), data); }

// Zero or negative iteration counts and key lengths are refused before OpenSSL is called; the salt
// may be empty. The key comes back exactly keyLength bytes long.
std::optional<QByteArray> pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations,
                                           int keyLength) {
    if (iterations < 1 || keyLength < 1) return std::nullopt;
    QByteArray key(keyLength, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), bytes(salt), int(salt.size()), iterations,
                          EVP_sha256(), keyLength, bytes(key)) != 1)
        return std::nullopt;
    return key;
}

// Draws a fresh nonce and hands off to the three-argument seal; if randomness fails, nothing is
// sealed.
std::optional<QByteArray> aesGcmSeal(QByteArrayView key, QByteArrayView plaintext) {
    const auto nonce = randomBytes(kGcmNonceLength);
    if (!nonce) return std::nullopt;
    return aesGcmSeal(key, *nonce, plaintext);
}

std::optional<QByteArray> aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext) {
    if (key.size() != kAes256KeyLength || nonce.size() != kGcmNonceLength) return std::nullopt;
    const auto context = newContext();
    if (!context) return std::nullopt;
    // The box is laid out before encrypting: the nonce is copied in front, the ciphertext follows
    // it, and the tag goes at offset 12 plus the plaintext size. For a 5-byte plaintext the box is
    // 12 + 5 + 16 = 33 bytes, with the tag in bytes 17 to 32.
    QByteArray box(kGcmNonceLength + plaintext.size() + kGcmTagLength, Qt::Uninitialized);
    std::copy(nonce.begin(), nonce.end(), box.begin());
    unsigned char* out = bytes(box) + kGcmNonceLength;
    int written = 0;
    int finalWritten = 0;
    // GCM is chosen first and the key and nonce given later because the IV length must be set in
    // between. GCM adds no padding, so written plus finalWritten must equal the plaintext length,
    // or the tag would land in the wrong place.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLength, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &written, bytes(plaintext), int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1 ||
        written + finalWritten != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagLength, out + plaintext.size()) != 1)
        return std::nullopt;
    return box;
}

// The length check guarantees room for nonce and tag, so a box of exactly 28 bytes opens to an
// empty plaintext. The tag is copied into its own array because the control call that sets it
// takes a non-const pointer.
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView combined) {
    if (key.size() != kAes256KeyLength || combined.size() < kGcmNonceLength + kGcmTagLength) return std::nullopt;
    const QByteArrayView nonce = combined.first(kGcmNonceLength);
    const QByteArrayView ciphertext = combined.sliced(kGcmNonceLength, combined.size() - kGcmNonceLength - kGcmTagLength);
    QByteArray tag = combined.last(kGcmTagLength).toByteArray();
    const auto context = newContext();
    if (!context) return std::nullopt;
    QByteArray plaintext(ciphertext.size(), Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    // The expected tag is set after the update and before EVP_DecryptFinal_ex, where GCM checks
    // it; a mismatch fails that final call, and none of the decrypted bytes are returned.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLength, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes(plaintext), &written, bytes(ciphertext), int(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagLength, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + written, &finalWritten) != 1)
        return std::nullopt;
    // Trimmed to the byte count OpenSSL reported across both calls.
    plaintext.resize(written + finalWritten);
    return plaintext;
}

// The key length alone picks the cipher: 16 bytes gives AES-128, 24 gives AES-192 and 32 gives
// AES-256. Any other length is refused, as is an IV that is not one block long. EVP pads by
// default, so encryption adds 1 to 16 bytes and decryption strips them.
std::optional<QByteArray> aesCbc(CipherDirection direction, QByteArrayView key, QByteArrayView iv,
                                 QByteArrayView input) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
    constexpr int blockLength = 16;
    if (!cipher || iv.size() != blockLength) return std::nullopt;
    const auto context = newContext();
    if (!context) return std::nullopt;
    const int encrypt = direction == CipherDirection::encrypt ? 1 : 0;
    // Room for the input and one block of padding.
    QByteArray output(input.size() + blockLength, Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    // EVP_CipherFinal_ex is where decryption checks the padding; bad padding, or input that is not
    // whole blocks, fails it. Example: encrypting 20 bytes writes 16 in the update and 16 in the
    // final call, 32 in all, which fits the 36-byte buffer.
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt) != 1 ||
        EVP_CipherUpdate(context.get(), bytes(output), &written, bytes(input), int(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), bytes(output) + written, &finalWritten) != 1)
        return std::nullopt;
    output.resize(written + finalWritten);
    return output;
}

// Only a 32-byte input reaches OpenSSL. The key it builds is owned by a shared_ptr that frees it
// with EVP_PKEY_free, so copies of an Ed25519PublicKey share one key.
std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(QByteArrayView raw) {
    constexpr qsizetype kKeyLength = 32;
    if (raw.size() != kKeyLength) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), size_t(raw.size()));
    if (!key) return std::nullopt;
    return Ed25519PublicKey(std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free));
}

// A wrong-length signature is refused before any OpenSSL work. The null digest passed to
// EVP_DigestVerifyInit is what Ed25519 requires, and the context is freed on return by its
// unique_ptr.
bool Ed25519PublicKey::verify(QByteArrayView message, QByteArrayView signature) const {
    constexpr qsizetype kSignatureLength = 64;
    if (signature.size() != kSignatureLength) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes the whole message in one call and no digest of its own.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
           EVP_DigestVerify(context.get(), bytes(signature), size_t(signature.size()), bytes(message),
                            size_t(message.size())) == 1;
}

// Releases the calling thread's OpenSSL state when the holder goes out of scope.
ThreadStateRelease::~ThreadStateRelease() { OPENSSL_thread_stop(); }

}  // namespace crypto
