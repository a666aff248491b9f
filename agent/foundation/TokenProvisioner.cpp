#include "agent/foundation/TokenProvisioner.h"

#include "agent/foundation/LogUtils.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "platform/clock/Clock.h"
#include "platform/paths/Paths.h"
#include "platform/tokens/DriverRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

platform::Clock* clockOverride = nullptr;

platform::Clock& waits() { return clockOverride ? *clockOverride : platform::Clock::system(); }

QString listNotation(const QStringList& items) {
    QStringList quoted;
    for (const QString& item : items) quoted << u'"' + item + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

QString certificateFolder() { return platform::paths::applicationSupport() + QStringLiteral("/Korvalith/certificate"); }

QByteArray bignumBytes(const BIGNUM* number) {
    QByteArray bytes(BN_num_bytes(number), Qt::Uninitialized);
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
}

// The RSA public numbers of the certificate's key; nullopt for any other key.
std::optional<std::pair<QByteArray, QByteArray>> rsaNumbers(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::optional<std::pair<QByteArray, QByteArray>> numbers;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1)
        numbers.emplace(bignumBytes(n), bignumBytes(e));
    BN_free(n);
    BN_free(e);
    return numbers;
}

TokenProvisioner::Certificate fromDER(const QByteArray& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509* parsed = d2i_X509(nullptr, &cursor, der.size());
    if (!parsed) return nullptr;
    // Trailing bytes after the certificate mean the file is something else.
    if (cursor != reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) {
        X509_free(parsed);
        return nullptr;
    }
    return TokenProvisioner::Certificate(parsed, X509_free);
}

QByteArray certificateDER(X509* certificate) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    if (length <= 0) return {};
    QByteArray der(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    return der;
}

}  // namespace

TokenProvisioner::ProvisioningError::ProvisioningError(QStringList reportedDrivers)
    : reportedDrivers_(std::move(reportedDrivers)) {}

std::optional<QString> TokenProvisioner::ProvisioningError::errorDescription() const {
    const QString registered = reportedDrivers_.isEmpty() ? L(QStringLiteral("error.ctkNoDrivers"))
                                                          : reportedDrivers_.join(QStringLiteral(", "));
    return formatText(L(QStringLiteral("error.ctkNoDriverConfig")), {driverIdentifier, registered});
}

std::optional<QString> TokenProvisioner::ConfigurationWriteError::errorDescription() const { return reason_; }

void TokenProvisioner::setClock(platform::Clock* clock) { clockOverride = clock; }

QStringList TokenProvisioner::certificateFileURLs() {
    const QDir folder(certificateFolder());
    QStringList names = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                         QDir::NoSort);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& name) {
                                   return QFileInfo(name).suffix().toLower() != QLatin1String("cer");
                               }),
                names.end());
    std::sort(names.begin(), names.end());  // code-point order, not the locale's
    QStringList paths;
    for (const QString& name : names) paths << folder.filePath(name);
    return paths;
}

TokenProvisioner::Certificate TokenProvisioner::parseCertificate(const QByteArray& bytes) {
    if (auto certificate = fromDER(bytes)) return certificate;
    const auto text = strict::decodeUtf8(bytes);
    if (!text) return nullptr;
    QString body = *text;
    body.remove(QStringLiteral("-----BEGIN CERTIFICATE-----"));
    body.remove(QStringLiteral("-----END CERTIFICATE-----"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    body.remove(whiteSpace);
    // Anything outside the base64 alphabet, also beyond Latin-1, fails here.
    const auto der = strict::decodeBase64(body.toUtf8());
    if (!der) return nullptr;
    return fromDER(*der);
}

std::vector<TokenProvisioner::KeychainItem> TokenProvisioner::makeKeychainItems(const Certificate& certificate,
                                                                                const QString& containerName) {
    std::vector<KeychainItem> items;
    if (!certificate) return items;
    const QByteArray der = certificateDER(certificate.get());
    if (der.isEmpty()) return items;

    KeychainItem certificateItem;
    certificateItem.kind = KeychainItem::Kind::certificate;
    certificateItem.objectID = containerName;
    certificateItem.label = containerName;
    certificateItem.certificateDER = der;
    items.push_back(certificateItem);

    // The token signs with RSA keys only: no key item for any other kind.
    if (const auto numbers = rsaNumbers(certificate.get())) {
        KeychainItem keyItem;
        keyItem.kind = KeychainItem::Kind::key;
        keyItem.objectID = containerName;
        keyItem.label = containerName;
        keyItem.certificateDER = der;
        keyItem.modulus = numbers->first;
        keyItem.publicExponent = numbers->second;
        keyItem.canSign = true;
        keyItem.suitableForLogin = false;
        items.push_back(keyItem);
    }
    return items;
}

void TokenProvisioner::provision() {
    const QStringList drivers = platform::tokens::driverIdentifiers();
    LogUtils::info(QStringLiteral("CryptoTokenKit driver configurations: ") + listNotation(drivers));
    if (!drivers.contains(driverIdentifier)) throw ProvisioningError(drivers);

    const QStringList files = certificateFileURLs();
    LogUtils::info(QStringLiteral("Found %1 certificate file(s) in %2").arg(files.size()).arg(certificateFolder()));

    std::vector<KeychainItem> items;
    for (const QString& path : files) {
        QFile file(path);
        Certificate certificate;
        if (file.open(QIODevice::ReadOnly)) certificate = parseCertificate(file.readAll());
        if (!certificate) {
            LogUtils::info(QStringLiteral("  - a certificate file was unreadable, skipped"));
            continue;
        }
        const auto made = makeKeychainItems(certificate, QFileInfo(path).completeBaseName());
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
    if (!drivers.contains(driverIdentifier)) throw ProvisioningError(drivers);
}

void TokenProvisioner::unprovision() {
    try {
        removeTokenConfiguration();
    } catch (const std::exception& error) {
        LogUtils::error(QStringLiteral("CTK: dezînregistrare eșuată — ") + userMessage(error));
    }
}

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

QCoro::Task<> TokenProvisioner::runBackgroundResync() {
    const auto deadline = waits().monotonic() + std::chrono::hours(1);
    while (waits().monotonic() < deadline) {
        co_await waits().sleep(std::chrono::seconds(15));
        try {
            provision();
        } catch (...) {
            continue;  // the next attempt tells more; this one is not logged
        }
        LogUtils::info(QStringLiteral("CTK: înregistrare reușită din bucla de fundal"));
        backgroundResyncActive = false;
        co_return;
    }
    LogUtils::error(QStringLiteral("CTK: înregistrarea nu a reușit nici după o oră — renunț la reîncercarea în fundal"));
    backgroundResyncActive = false;
}

bool TokenProvisioner::startBackgroundResyncIfIdle() {
    if (backgroundResyncActive) return false;
    backgroundResyncActive = true;
    runBackgroundResync();  // runs on by itself; nobody waits for it
    return true;
}
