/*
 * Produces the bytes the legacy service expects for protected values: a Base64 SHA-512 over the
 * user name and a one-time code, and AES-CBC under a key and IV derived from that code.
 * deriveKeyAndIV feeds a fresh PasswordDeriveBytesEmulator and asks it for 32 then 16 bytes; every
 * encrypt or decrypt call derives them again from the code alone. Texts cross as UTF-16LE bytes,
 * and cipher text arrives as Base64 that must round-trip exactly before it is decrypted.
 */
#include "agent/legacy/CryptoHelpers.h"

#include "agent/foundation/crypto/Crypto.h"
#include "agent/foundation/util/Strict.h"

#include <QStringDecoder>
#include <algorithm>

namespace {

// The byte stream of .NET's PasswordDeriveBytes with SHA-1: PBKDF1 for the
// first 20 bytes, then SHA-1 of a decimal counter and the base value for each
// further block. The service derives its key with that class, so its quirks
// are kept, the odd offset of leftover bytes included.
class PasswordDeriveBytesEmulator {
public:
    PasswordDeriveBytesEmulator(QByteArray password, QByteArray salt, int iterations)
        : password_(std::move(password)), salt_(std::move(salt)), iterations_(iterations) {}

    // Serves leftover bytes of the previous call first, then hashes as many new 20-byte blocks as
    // the rest needs and keeps their surplus. Traced for deriveKeyAndIV: getBytes(32) makes blocks
    // 0 and 1 (40 bytes), returns 32 and keeps all 40 with extraCount_ 32; getBytes(16) finds
    // carried 8, copies the 8 bytes at offset min(8, 32) = 8 rather than 32, then makes block 2
    // and takes its first 8 bytes.
    QByteArray getBytes(qsizetype count) {
        QByteArray result(count, '\0');
        qsizetype carried = 0;
        if (!baseValue_) {
            computeBaseValue();
        } else if (extra_) {
            carried = extra_->size() - extraCount_;
            // Enough leftover for the whole request: the read position moves on, or the run is
            // dropped when it is used up exactly.
            if (carried >= count) {
                std::copy_n(extra_->constData() + extraCount_, count, result.data());
                if (carried > count) extraCount_ += count;
                else extra_.reset();
                return result;
            }
            // .NET copies the leftover run from the position equal to its
            // length, not from the read position; the service reads it so.
            // Only the 32-then-16 pattern is ever asked for, where both lie
            // inside the run; clamp so no other pattern reads past it.
            const qsizetype from = std::min(carried, extra_->size() - carried);
            std::copy_n(extra_->constData() + from, carried, result.data());
            extra_.reset();
        }
        const QByteArray produced = computeBytes(count - carried);
        std::copy_n(produced.constData(), count - carried, result.data() + carried);
        if (produced.size() > count - carried) {
            extra_ = produced;
            extraCount_ = count - carried;
        }
        return result;
    }

private:
    void computeBaseValue() {
        QByteArray h = crypto::sha1(password_ + salt_);
        // One hash above plus iterations-2 more, so 99 hashes for 100 iterations; the first block
        // of computeBytes hashes once more.
        for (int round = 0; round < iterations_ - 2; ++round) h = crypto::sha1(h);
        baseValue_ = h;
    }

    QByteArray computeBytes(qsizetype count) {
        QByteArray blocks;
        // Whole blocks only, so the last one may overrun count; getBytes keeps that surplus for
        // the next call.
        for (qsizetype made = 0; made < count; made += 20) {
            // Block 0 hashes the base value alone, block n the ASCII decimal n before it; prefix_
            // keeps counting across calls.
            const QByteArray prefix = prefix_ == 0 ? QByteArray() : QByteArray::number(prefix_);
            blocks += crypto::sha1(prefix + *baseValue_);
            ++prefix_;
        }
        return blocks;
    }

    QByteArray password_;
    QByteArray salt_;
    int iterations_;
    std::optional<QByteArray> baseValue_;
    std::optional<QByteArray> extra_;
    // Read position inside extra_; meaningful only while extra_ is set.
    qsizetype extraCount_ = 0;
    qint64 prefix_ = 0;
};

QString withoutSpaces(QString text) { return text.remove(QChar(u' ')); }

// Canonical Base64 only: no white space, no stray bits after the last byte.
std::optional<QByteArray> decodeCanonicalBase64(const QString& text) {
    const QByteArray latin1 = text.toLatin1();
    auto bytes = strict::decodeBase64(latin1);
    // Re-encoding must give back the exact input, which rejects white space, missing padding and
    // non-zero bits after the last byte, whatever the decoder itself tolerates.
    if (!bytes || bytes->toBase64() != latin1) return std::nullopt;
    return bytes;
}

}  // namespace

QByteArray CryptoHelpers::utf16le(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    // Iterates UTF-16 code units, so a character outside the BMP comes out as its two surrogates,
    // each low byte first.
    for (const QChar unit : text) {
        bytes.append(char(unit.unicode() & 0xFF));
        bytes.append(char(unit.unicode() >> 8));
    }
    return bytes;
}

QString CryptoHelpers::calculateOtpHash(const QString& otp, const QString& username) {
    // Tabs and other white space are kept; only the plain space is removed.
    const QByteArray digest = crypto::sha512(utf16le(withoutSpaces(username) + withoutSpaces(otp)));
    return QString::fromLatin1(digest.toBase64());
}

CryptoHelpers::KeyAndIV CryptoHelpers::deriveKeyAndIV(const QString& otp) {
    // A new emulator per call, so key and IV depend on the code only; 32 must be asked for before
    // 16 for the leftover bytes to land where the service puts them.
    PasswordDeriveBytesEmulator emulator(otp.toUtf8(), utf16le(otp), 100);
    KeyAndIV result;
    result.key = emulator.getBytes(32);
    result.iv = emulator.getBytes(16);
    return result;
}

std::optional<QByteArray> CryptoHelpers::aesCrypt(QByteArrayView data, QByteArrayView key, QByteArrayView iv,
                                                  Direction direction) {
    return crypto::aesCbc(direction == Direction::encrypt ? crypto::CipherDirection::encrypt
                                                          : crypto::CipherDirection::decrypt,
                          key, iv, data);
}

std::optional<QByteArray> CryptoHelpers::aesEncrypt(QByteArrayView data, QByteArrayView key, QByteArrayView iv) {
    return aesCrypt(data, key, iv, Direction::encrypt);
}

std::optional<QString> CryptoHelpers::encryptString(const QString& otp, const QString& plaintext) {
    // The plain text is encrypted as UTF-16LE, so "ab" becomes the four bytes 61 00 62 00 before
    // padding.
    const auto cipher = encryptBytes(otp, utf16le(plaintext));
    if (!cipher) return std::nullopt;
    return QString::fromLatin1(cipher->toBase64());
}

std::optional<QByteArray> CryptoHelpers::encryptBytes(const QString& otp, QByteArrayView clearBytes) {
    const KeyAndIV keyAndIV = deriveKeyAndIV(otp);
    return aesCrypt(clearBytes, keyAndIV.key, keyAndIV.iv, Direction::encrypt);
}

std::optional<QString> CryptoHelpers::decryptString(const QString& otp, const QString& base64Cipher) {
    const auto cipher = decodeCanonicalBase64(base64Cipher);
    if (!cipher) return std::nullopt;
    const auto clear = decryptBytes(otp, *cipher);
    // Whole UTF-16 units only: an odd byte count cannot be text, and a decoder error below drops
    // the result as well.
    if (!clear || clear->size() % 2 != 0) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*clear);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QByteArray> CryptoHelpers::decryptBytes(const QString& otp, QByteArrayView cipherBytes) {
    const KeyAndIV keyAndIV = deriveKeyAndIV(otp);
    return aesCrypt(cipherBytes, keyAndIV.key, keyAndIV.iv, Direction::decrypt);
}

QString CryptoHelpers::hashAlgorithmOID(const QString& hashBase64) {
    const auto digest = decodeCanonicalBase64(hashBase64);
    // Text that is not canonical Base64 counts as length 0 and so takes the default branch, as
    // does, for example, a 32-byte digest.
    switch (digest ? digest->size() : 0) {
    case 16: return QStringLiteral("1.2.840.113549.2.5");
    case 20: return QStringLiteral("1.3.14.3.2.26");
    case 48: return QStringLiteral("2.16.840.1.101.3.4.2.2");
    case 64: return QStringLiteral("2.16.840.1.101.3.4.2.3");
    default: return QStringLiteral("2.16.840.1.101.3.4.2.1");
    }
}
