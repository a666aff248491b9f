/*
 * Seals a user name and one-time code under an AES-GCM key derived by PBKDF2-HMAC-SHA256 from the
 * PIN and a fresh random salt, and keeps the result as one JSON record in a KeychainItem named by
 * kService and kAccount. The record holds the version, the expiry in seconds since 1970, and the
 * base64 salt and sealed box. unlock reads it back and checks expiry against the clock and the
 * version before any key derivation, then opens the box and splits the text; any failing step
 * yields none without a log line. expiry reads the expiry field alone, and clear removes the item.
 */
#include "agent/foundation/PersistentOtpStore.h"

#include "agent/foundation/KeychainItem.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/crypto/Crypto.h"
#include "agent/foundation/util/Strict.h"

#include <QJsonObject>
#include <cmath>

namespace {

// Joins user name and code; a user name or code containing it splits into more than two parts, and
// unlock then returns none.
const QString kSeparator = QStringLiteral("|:::|");

KeychainItem otpItem() {
    return KeychainItem(QString::fromUtf8(PersistentOtpStore::kService), QString::fromUtf8(PersistentOtpStore::kAccount));
}

std::optional<QByteArray> deriveKey(const QString& pin, const QByteArray& salt) {
    return crypto::pbkdf2HmacSha256(pin.toUtf8(), salt, PersistentOtpStore::kIterations, PersistentOtpStore::kKeyLength);
}

// Fractional seconds are kept: 1500 ms since the epoch gives 1.5.
double secondsSince1970(const QDateTime& instant) { return double(instant.toMSecsSinceEpoch()) / 1000.0; }

std::optional<QByteArray> base64Member(const QJsonObject& object, const QString& name) {
    const QJsonValue value = object.value(name);
    if (!value.isString()) return std::nullopt;
    // None for a missing or non-string member, and for text the strict decoder rejects.
    return strict::decodeBase64(value.toString().toLatin1());
}

}  // namespace

bool PersistentOtpStore::save(const QString& username, const QString& otp, const QString& pin,
                              const QDateTime& expiresAt) {
    // A new salt on every save, so the same PIN derives a different key each time.
    const auto salt = crypto::randomBytes(kSaltLength);
    if (!salt) {
        LogUtils::error(QStringLiteral("PersistentOTP: generare salt eșuată"));
        return false;
    }
    const QByteArray plaintext = (username + kSeparator + otp).toUtf8();
    const auto key = deriveKey(pin, *salt);
    if (!key) {
        LogUtils::error(QStringLiteral("PersistentOTP: derivare cheie eșuată"));
        return false;
    }
    const auto box = crypto::aesGcmSeal(*key, plaintext);
    if (!box) {
        LogUtils::error(QStringLiteral("PersistentOTP: criptare eșuată"));
        return false;
    }
    const QJsonObject record{
        {QStringLiteral("v"), kVersion},
        {QStringLiteral("expiresAt"), secondsSince1970(expiresAt)},
        {QStringLiteral("salt"), QString::fromLatin1(salt->toBase64())},
        {QStringLiteral("box"), QString::fromLatin1(box->toBase64())},
    };
    const qint32 status = otpItem().replace(KeychainItem::serialize(record));
    if (status != 0) {
        LogUtils::error(QStringLiteral("PersistentOTP: salvare Keychain eșuată (OSStatus %1)").arg(status));
        return false;
    }
    LogUtils::info(QStringLiteral("PersistentOTP: salvat — valabil până la ") +
                   expiresAt.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000"));
    return true;
}

std::optional<PersistentOtpStore::Unlocked> PersistentOtpStore::unlock(const QString& pin,
                                                                      const platform::Clock& clock) {
    // Expiry and version come first: a stale or foreign record costs no key derivation.
    const auto record = otpItem().readObject();
    if (!record) return std::nullopt;
    const QJsonValue expiresAt = record->value(QStringLiteral("expiresAt"));
    // The negated comparison treats an expiry equal to now as expired: expiry 100.0 with now 100.0
    // is rejected.
    if (!expiresAt.isDouble() || !(expiresAt.toDouble() > secondsSince1970(clock.now()))) return std::nullopt;
    const QJsonValue version = record->value(QStringLiteral("v"));
    // Exact match only: a stored 1 or 2.5 is refused when kVersion is 2.
    if (!version.isDouble() || version.toDouble() != double(kVersion)) return std::nullopt;
    const auto salt = base64Member(*record, QStringLiteral("salt"));
    if (!salt) return std::nullopt;
    const auto box = base64Member(*record, QStringLiteral("box"));
    if (!box) return std::nullopt;
    const auto key = deriveKey(pin, *salt);
    if (!key) return std::nullopt;
    // A wrong PIN derives another key, and the GCM tag check fails, so the result is none.
    const auto opened = crypto::aesGcmOpen(*key, *box);
    if (!opened) return std::nullopt;
    const auto text = strict::decodeUtf8(*opened);
    if (!text) return std::nullopt;
    const QStringList parts = text->split(kSeparator);
    // Exactly one separator must be present; see kSeparator.
    if (parts.size() != 2) return std::nullopt;
    return Unlocked{parts[0], parts[1]};
}

std::optional<QDateTime> PersistentOtpStore::expiry() {
    const auto record = otpItem().readObject();
    if (!record) return std::nullopt;
    const QJsonValue expiresAt = record->value(QStringLiteral("expiresAt"));
    if (!expiresAt.isDouble()) return std::nullopt;
    // Seconds back to rounded milliseconds: 1.5 becomes 1500.
    const double milliseconds = std::round(expiresAt.toDouble() * 1000.0);
    // Rejects infinities and magnitudes over 9e15 ms so the conversion to qint64 stays in range;
    // version and salt are not checked here.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 9.0e15) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), Qt::UTC);
}

// The result of the removal is not looked at.
void PersistentOtpStore::clear() { otpItem().remove(); }
