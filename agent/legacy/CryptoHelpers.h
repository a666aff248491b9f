#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// How the legacy web service wants the PIN and the one-time code protected.
// The service computes the same bytes on its side, so every rule here is part
// of the wire format. Pure functions of their arguments; nothing is kept.
class CryptoHelpers {
public:
    struct KeyAndIV {
        QByteArray key;  // 32 bytes: AES-256
        QByteArray iv;   // 16 bytes
    };
    enum class Direction { encrypt, decrypt };

    // Base64 of SHA-512 over the UTF-16LE bytes of the user name followed by
    // the value, both without their U+0020 spaces.
    static QString calculateOtpHash(const QString& otp, const QString& username);

    // The key and IV that .NET's PasswordDeriveBytes (SHA-1, 100 iterations)
    // gives for GetBytes(32) then GetBytes(16), with the code's UTF-8 bytes as
    // password and its UTF-16LE bytes as salt.
    static KeyAndIV deriveKeyAndIV(const QString& otp);

    // AES-CBC with PKCS#7 padding; nullopt on any failure.
    static std::optional<QByteArray> aesCrypt(QByteArrayView data, QByteArrayView key, QByteArrayView iv,
                                              Direction direction);
    static std::optional<QByteArray> aesEncrypt(QByteArrayView data, QByteArrayView key, QByteArrayView iv);

    // The same encryption keyed by a one-time code; texts travel as UTF-16LE.
    static std::optional<QString> encryptString(const QString& otp, const QString& plaintext);
    static std::optional<QByteArray> encryptBytes(const QString& otp, QByteArrayView clearBytes);
    static std::optional<QString> decryptString(const QString& otp, const QString& base64Cipher);
    static std::optional<QByteArray> decryptBytes(const QString& otp, QByteArrayView cipherBytes);

    // The dotted OID of the hash a digest of this length comes from; SHA-256
    // for any other length and for text that is not Base64.
    static QString hashAlgorithmOID(const QString& hashBase64);

    // UTF-16 little-endian without a byte-order mark.
    static QByteArray utf16le(const QString& text);

    CryptoHelpers() = delete;
};
