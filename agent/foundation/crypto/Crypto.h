#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

// The agent's one door to OpenSSL's primitives. Functions that can fail
// return nullopt; nothing goes on with weak or missing randomness.
namespace crypto {

std::optional<QByteArray> randomBytes(int count);

QByteArray sha1(QByteArrayView data);
QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);

// PBKDF2 with HMAC-SHA256 as its pseudo-random function.
std::optional<QByteArray> pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations,
                                           int keyLength);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data.
// The sealed box travels in its combined form: nonce, ciphertext (as long as
// the plaintext), tag.
inline constexpr int kGcmNonceLength = 12;
inline constexpr int kGcmTagLength = 16;

// Seals under a fresh random nonce.
std::optional<QByteArray> aesGcmSeal(QByteArrayView key, QByteArrayView plaintext);
// Seals under the given nonce; only for callers that must reproduce a box.
std::optional<QByteArray> aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext);
// Opens a combined box; nullopt when it is too short, the key is not 32 bytes
// or the tag does not verify.
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView combined);

// AES-CBC with PKCS#7 padding over the whole input in one go; the key length
// (16, 24 or 32 bytes) picks AES-128, -192 or -256, the IV is 16 bytes.
// nullopt for other lengths, and when decryption finds bad padding.
enum class CipherDirection { encrypt, decrypt };
std::optional<QByteArray> aesCbc(CipherDirection direction, QByteArrayView key, QByteArrayView iv,
                                 QByteArrayView input);

// An Ed25519 public key (RFC 8032), for checking signatures made without
// pre-hashing.
class Ed25519PublicKey {
public:
    // nullopt unless `raw` is exactly the 32 bytes of a key.
    static std::optional<Ed25519PublicKey> fromRaw(QByteArrayView raw);
    // False for any signature that does not verify, also one not 64 bytes long.
    bool verify(QByteArrayView message, QByteArrayView signature) const;

private:
    explicit Ed25519PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// OpenSSL keeps state for each thread that used it (its error queue first of
// all) until the thread ends. Work lent a pool's thread holds one of these
// for its length: that state goes when the work is done, not whenever the
// pool's thread happens to end, which may be while the process exits.
class ThreadStateRelease {
public:
    ThreadStateRelease() = default;
    ~ThreadStateRelease();
    ThreadStateRelease(const ThreadStateRelease&) = delete;
    ThreadStateRelease& operator=(const ThreadStateRelease&) = delete;
};

}  // namespace crypto
