#pragma once

#include "agent/foundation/Localizer.h"
#include "shared/TokenConfiguration.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace platform {
class Clock;
}
struct x509_st;

// Makes the stored certificates a token every application can sign with: the
// token configuration "korvalith" of our driver holds a certificate item and a
// key item per certificate file. The driver is our PKCS#11 module as p11-kit
// registers it; the configuration is one file the module reads.
class TokenProvisioner {
public:
    static inline const QString driverIdentifier = QStringLiteral("ro.mirovance.korvalith.tokenextension");
    static inline const QString tokenInstanceIdentifier = QStringLiteral("korvalith");
    static inline const QString ctkResyncNotification = QStringLiteral("ro.mirovance.korvalith.helper.ctk-resync");

    class ProvisioningError : public LocalizedError {
    public:
        enum class Kind { driverConfigurationUnavailable };

        // The drivers that are registered, in the order the registry gives them.
        explicit ProvisioningError(QStringList reportedDrivers);

        Kind kind() const { return Kind::driverConfigurationUnavailable; }
        const QStringList& reportedDrivers() const { return reportedDrivers_; }
        std::optional<QString> errorDescription() const override;

    private:
        QStringList reportedDrivers_;
    };

    // The token configuration file could not be replaced; what was published
    // before stays.
    class ConfigurationWriteError : public LocalizedError {
    public:
        explicit ConfigurationWriteError(QString reason) : reason_(std::move(reason)) {}
        std::optional<QString> errorDescription() const override;

    private:
        QString reason_;
    };

    // A certificate whose key the token cannot sign with (not RSA): published,
    // it would hold nothing to sign with.
    class UnsupportedKeyError : public LocalizedError {
    public:
        explicit UnsupportedKeyError(QString label) : label_(std::move(label)) {}
        std::optional<QString> errorDescription() const override;

    private:
        QString label_;
    };

    struct KeychainItem {
        enum class Kind { certificate, key };
        Kind kind = Kind::certificate;
        QString objectID;
        QString label;
        bool canSign = false;
        bool suitableForLogin = false;
        // What the token module serves for this container: the certificate
        // and its RSA public numbers.
        TokenConfiguration::Container container;
    };

    using Certificate = std::shared_ptr<x509_st>;

    // Publishes every certificate file; throws ProvisioningError when our
    // driver is not registered, ConfigurationWriteError when the write fails.
    static void provision();
    // Never throws; a failure is logged.
    static void unprovision();
    // Deletes the configuration even when the driver is not registered (else
    // the old items come back with the registration), then throws
    // ProvisioningError in that case.
    static void removeTokenConfiguration();

    // The certificate folder's "*.cer" entries (any case), sorted by name.
    static QStringList certificateFileURLs();
    // A certificate item and a key item, or none for a certificate the token
    // cannot serve (no RSA key, or beyond the configuration's limits).
    static std::vector<KeychainItem> makeKeychainItems(const Certificate& certificate, const QString& containerName);
    // Whether the token serves the certificate under that container name, and
    // so can sign with its key.
    static bool canSignWith(const Certificate& certificate, const QString& containerName);
    // DER, else PEM text; nullptr when neither gives a certificate.
    static Certificate parseCertificate(const QByteArray& bytes);

    // Retries every second while the driver is missing, until `timeout` has
    // passed; any other error ends it at once.
    static QCoro::Task<> provisionWithRetry(std::chrono::milliseconds timeout);
    // After an import: publishes with a 10 s retry and answers the warning to
    // show, or nothing. A failed publication is logged and left to the
    // background loop; a key the token cannot sign with is reported as such,
    // since no retry changes it.
    static QCoro::Task<std::optional<QString>> publishImported(Certificate certificate, QString label);
    // The background loop: an attempt every 15 s for an hour, until one
    // publishes; it clears backgroundResyncActive when it ends. The starters'
    // one step: unless a loop runs, mark one running and start it. Main
    // thread only. True when a loop was started.
    static bool startBackgroundResyncIfIdle();
    // Ends the loop at once, if one runs, with nothing of it left waiting (the
    // agent's quit). Main thread only.
    static void stopBackgroundResync();

    // Main thread only.
    static inline bool backgroundResyncActive = false;

    // Tests: the clock every wait asks (nullptr: the system's).
    static void setClock(platform::Clock* clock);

    TokenProvisioner() = delete;
};
