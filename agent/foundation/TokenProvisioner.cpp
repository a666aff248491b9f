/*
 * Publishes the certificate folder's .cer files to the token module. provision checks that the
 * driver is registered, then parses each file and makes a certificate item and a key item for each
 * usable RSA certificate. It then writes every container into one configuration file, replacing
 * the previous one. publishImported retries provision for 10 seconds after an import; if that
 * fails, it starts a background loop that retries every 15 seconds for an hour. All waits and
 * deadlines go through a clock that setClock can replace. The loop's state is
 * backgroundResyncActive plus the QObject its timer is tied to.
 */
#include "agent/foundation/TokenProvisioner.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "platform/clock/Clock.h"
#include "platform/files/RegularFile.h"
#include "platform/tokens/DriverRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <algorithm>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

// Null selects the system clock; setClock installs a replacement for every later wait and
// deadline.
platform::Clock* clockOverride = nullptr;

platform::Clock& waits() { return clockOverride ? *clockOverride : platform::Clock::system(); }

// Example: {"a", "b"} gives ["a", "b"]; an empty list gives [].
QString listNotation(const QStringList& items) {
    QStringList quoted;
    for (const QString& item : items) quoted << u'"' + item + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

QString certificateFolder() { return CertificateManager::certificateDir(); }

// Gives the big-endian magnitude, BN_num_bytes long, with no leading zero bytes; zero gives an
// empty vector.
TokenConfiguration::Bytes bignumBytes(const BIGNUM* number) {
    TokenConfiguration::Bytes bytes(std::size_t(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// The i2d encoder allocates its own output because out starts null; the DER is copied and
// OpenSSL's buffer freed. A failed or empty encoding gives an empty vector.
template <typename T, typename Encode>
TokenConfiguration::Bytes derOf(T* value, Encode encode) {
    unsigned char* out = nullptr;
    const int length = encode(value, &out);
    if (length <= 0) return {};
    TokenConfiguration::Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

// The container the token module serves for a certificate; nullopt when its
// key is not RSA.
std::optional<TokenConfiguration::Container> containerFor(X509* certificate, const QString& name) {
    // The key is borrowed from the certificate and is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::optional<TokenConfiguration::Container> container;
    // Both parameters must be read or no container is made; BN_free accepts null, so whichever was
    // fetched is freed either way.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
        container.emplace();
        container->objectID = name.toStdString();
        container->certificateDER = derOf(certificate, i2d_X509);
        container->modulus = bignumBytes(n);
        container->publicExponent = bignumBytes(e);
        container->subject = derOf(X509_get_subject_name(certificate), i2d_X509_NAME);
        container->issuer = derOf(X509_get_issuer_name(certificate), i2d_X509_NAME);
        container->serialNumber = derOf(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER);
        container->canSign = true;
    }
    BN_free(n);
    BN_free(e);
    return container;
}

}  // namespace

TokenProvisioner::ProvisioningError::ProvisioningError(QStringList reportedDrivers)
    : reportedDrivers_(std::move(reportedDrivers)) {}

// With no drivers reported, a localized "none" text stands in; otherwise they are joined, e.g. "a,
// b". driverIdentifier is named as the one expected.
std::optional<QString> TokenProvisioner::ProvisioningError::errorDescription() const {
    const QString registered = reportedDrivers_.isEmpty() ? L(QStringLiteral("error.ctkNoDrivers"))
                                                          : reportedDrivers_.join(QStringLiteral(", "));
    return formatText(L(QStringLiteral("error.ctkNoDriverConfig")), {driverIdentifier, registered});
}

std::optional<QString> TokenProvisioner::ConfigurationWriteError::errorDescription() const { return reason_; }

std::optional<QString> TokenProvisioner::UnsupportedKeyError::errorDescription() const {
    return formatText(L(QStringLiteral("error.ctkUnsupportedKey")), {label_});
}

// True exactly when a parsed RSA certificate's single container passes the configuration writer's
// serialization.
bool TokenProvisioner::canSignWith(const Certificate& certificate, const QString& containerName) {
    return !makeKeychainItems(certificate, containerName).empty();
}

void TokenProvisioner::setClock(platform::Clock* clock) { clockOverride = clock; }

// Returns full paths of regular files whose extension is "cer" in any letter case; entries of
// other kinds are only logged.
QStringList TokenProvisioner::certificateFileURLs() {
    const QDir folder(certificateFolder());
    const auto isCertificate = [](const QString& name) { return QFileInfo(name).suffix().toLower() == QLatin1String("cer"); };
    const auto listing = platform::files::listFolder(folder.path());
    QStringList names;
    for (const QString& name : listing.regularFiles)
        if (isCertificate(name)) names << name;
    // A FIFO or a device would stall the reader below for good.
    for (const QString& name : listing.otherEntries)
        if (isCertificate(name)) LogUtils::info(QStringLiteral("  - a certificate entry is not a regular file, skipped: ") + name);
    // Code-point order, not the locale's: UTF-8 bytes sort the same way.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    // Paths keep the byte order of names, e.g. "Z.cer" before "a.cer" ('Z' is 0x5A, 'a' 0x61);
    // provision's first-wins rule for repeated container names follows this order.
    QStringList paths;
    for (const QString& name : names) paths << folder.filePath(name);
    return paths;
}

// DER is tried first. PEM is tried only when the bytes are valid UTF-8, and a failure at any step
// gives null.
TokenProvisioner::Certificate TokenProvisioner::parseCertificate(const QByteArray& bytes) {
    if (auto certificate = CertificateManager::certificateFromDER(bytes)) return certificate;
    const auto text = strict::decodeUtf8(bytes);
    if (!text) return nullptr;
    const auto der = CertificateManager::derFromPEM(*text);
    if (!der) return nullptr;
    return CertificateManager::certificateFromDER(*der);
}

std::vector<TokenProvisioner::KeychainItem> TokenProvisioner::makeKeychainItems(const Certificate& certificate,
                                                                                const QString& containerName) {
    // No certificate, or a key that is not RSA, gives no items.
    if (!certificate) return {};
    auto container = containerFor(certificate.get(), containerName);
    if (!container) return {};
    // The writer's own rules decide what one container may hold.
    TokenConfiguration alone;
    // A container the writer would refuse gives no items here, so provision skips that certificate
    // instead of failing the whole write.
    alone.containers.push_back(*container);
    if (!alone.serialize()) return {};

    KeychainItem certificateItem;
    certificateItem.kind = KeychainItem::Kind::certificate;
    certificateItem.objectID = containerName;
    certificateItem.label = containerName;
    certificateItem.container = *container;

    // Both items carry the same ID, label and container; only the key item reaches the
    // configuration file.
    KeychainItem keyItem = certificateItem;
    keyItem.kind = KeychainItem::Kind::key;
    keyItem.canSign = true;
    keyItem.suitableForLogin = false;
    return {certificateItem, keyItem};
}

// Throws ProvisioningError before touching the file when the driver is missing. Each call rebuilds
// the configuration from the whole folder, so certificates removed since drop out of it.
void TokenProvisioner::provision() {
    const QStringList drivers = platform::tokens::driverIdentifiers();
    LogUtils::info(QStringLiteral("CryptoTokenKit driver configurations: ") + listNotation(drivers));
    if (!drivers.contains(driverIdentifier)) throw ProvisioningError(drivers);

    const QStringList files = certificateFileURLs();
    LogUtils::info(QStringLiteral("Found %1 certificate file(s) in %2").arg(files.size()).arg(certificateFolder()));

    std::vector<KeychainItem> items;
    for (const QString& path : files) {
        Certificate certificate;
        // A path that cannot be read as a regular file leaves the certificate null and is logged
        // as unreadable.
        if (const auto bytes = platform::files::readRegularFile(path)) certificate = parseCertificate(*bytes);
        if (!certificate) {
            LogUtils::info(QStringLiteral("  - a certificate file was unreadable, skipped"));
            continue;
        }
        const QString containerName = QFileInfo(path).completeBaseName();
        // Two files of one name in different case would be one container twice.
        const bool taken = std::any_of(items.begin(), items.end(),
                                       [&](const KeychainItem& item) { return item.objectID == containerName; });
        // Example: "x.CER" sorts before "x.cer" ('C' is 0x43, 'c' 0x63). Both give "x", so "x.CER"
        // is published and "x.cer" adds nothing.
        const auto made = taken ? std::vector<KeychainItem>{} : makeKeychainItems(certificate, containerName);
        LogUtils::info(QStringLiteral("  - published %1 item(s) for one certificate").arg(made.size()));
        items.insert(items.end(), made.begin(), made.end());
    }

    // Adding the configuration and replacing its items is one atomic replacement.
    tokenconfiguration::write(items);
    LogUtils::info(QStringLiteral("Published %1 keychain item(s) to token '%2'.").arg(items.size()).arg(tokenInstanceIdentifier));
}

void TokenProvisioner::removeTokenConfiguration() {
    const QStringList drivers = platform::tokens::driverIdentifiers();
    if (tokenconfiguration::remove()) LogUtils::info(QStringLiteral("Removed token configuration 'korvalith'."));
    else LogUtils::info(QStringLiteral("No token configuration 'korvalith' to remove."));
    // Checked only after the removal, so the file is still deleted when the driver is missing, and
    // the error follows.
    if (!drivers.contains(driverIdentifier)) throw ProvisioningError(drivers);
}

// Every std::exception is caught and logged, so callers never see an unpublishing failure.
void TokenProvisioner::unprovision() {
    try {
        removeTokenConfiguration();
    } catch (const std::exception& error) {
        LogUtils::error(QStringLiteral("CTK: dezînregistrare eșuată — ") + userMessage(error));
    }
}

// Failures come back as a message for a warning, never as an exception. The message covers
// provisioning that still fails after 10 s and a key the token cannot sign with.
QCoro::Task<std::optional<QString>> TokenProvisioner::publishImported(Certificate certificate, QString label) {
    std::optional<QString> ctkError;
    bool retryLater = false;
    try {
        co_await provisionWithRetry(std::chrono::seconds(10));
    } catch (const std::exception& error) {
        ctkError = userMessage(error);
        retryLater = true;
    }
    // Published or not, the token holds nothing to sign with for this key.
    if (!canSignWith(certificate, label)) ctkError = UnsupportedKeyError(label).errorDescription();
    // If both fail, the key message replaces the provisioning one, yet the loop still starts. An
    // unsupported key alone starts no loop, since canSignWith depends only on the certificate.
    if (ctkError) {
        LogUtils::error(QStringLiteral("CTK: înregistrare eșuată — ") + *ctkError);
        if (retryLater) startBackgroundResyncIfIdle();
    }
    co_return ctkError;
}

// Only ProvisioningError is retried, once a second; any other error, such as a failed file write,
// escapes at once. The deadline is checked after each failure, so 10 s allows about eleven
// attempts before the last error is rethrown.
QCoro::Task<> TokenProvisioner::provisionWithRetry(std::chrono::milliseconds timeout) {
    const auto deadline = waits().monotonic() + timeout;
    for (int attempt = 1;; ++attempt) {
        try {
            provision();
            if (attempt > 1) LogUtils::info(QStringLiteral("CTK: driver configuration appeared on attempt %1.").arg(attempt));
            co_return;
        } catch (const ProvisioningError&) {
            if (waits().monotonic() >= deadline) throw;
            LogUtils::info(
                QStringLiteral("CTK: driver configuration not yet available (attempt %1) — retrying in 1s").arg(attempt));
        }
        co_await waits().sleep(std::chrono::seconds(1));
    }
}

namespace {

// The context of the background loop's wait: the loop ends when it goes.
std::unique_ptr<QObject> backgroundLoop;

// The loop's next attempt in 15 s, unless its hour is over; the deadline is
// checked before each wait. A timer, not a suspended task, so that stopping
// the loop leaves nothing of it waiting.
void scheduleBackgroundAttempt(std::chrono::steady_clock::time_point deadline) {
    // Passing the deadline clears the active flag, so a later failed publication can start a new
    // loop.
    if (waits().monotonic() >= deadline) {
        LogUtils::error(QStringLiteral("CTK: înregistrarea nu a reușit nici după o oră — renunț la reîncercarea în fundal"));
        TokenProvisioner::backgroundResyncActive = false;
        return;
    }
    // Every attempt keeps the first deadline; any exception just schedules the next one. The timer
    // is tied to the current backgroundLoop object, so once stopBackgroundResync destroys it, the
    // pending attempt does not run.
    waits().singleShot(std::chrono::seconds(15), backgroundLoop.get(), [deadline] {
        bool published = false;
        try {
            TokenProvisioner::provision();
            published = true;
        } catch (...) {
            // The next attempt tells more; this one is not logged.
        }
        if (!published) return scheduleBackgroundAttempt(deadline);
        LogUtils::info(QStringLiteral("CTK: înregistrare reușită din bucla de fundal"));
        TokenProvisioner::backgroundResyncActive = false;
    });
}

}  // namespace

// At most one loop runs: a call while one is active returns false and changes nothing. Otherwise a
// fresh context and a one-hour deadline start the loop, whose first attempt comes 15 s later.
bool TokenProvisioner::startBackgroundResyncIfIdle() {
    if (backgroundResyncActive) return false;
    backgroundResyncActive = true;
    backgroundLoop = std::make_unique<QObject>();
    scheduleBackgroundAttempt(waits().monotonic() + std::chrono::hours(1));
    return true;
}

// Destroying the context drops the pending attempt; clearing the flag lets the next failed
// publication start the loop again.
void TokenProvisioner::stopBackgroundResync() {
    backgroundLoop.reset();
    backgroundResyncActive = false;
}
