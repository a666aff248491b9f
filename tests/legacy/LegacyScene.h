#pragma once

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "agent/foundation/TokenProvisioner.h"
#include "agent/legacy/CertificateImportWindowController.h"
#include "agent/legacy/SignatureWindowController.h"
#include "agent/legacy/SoapService.h"
#include "platform/activation/ActivationPolicy.h"
#include "platform/tokens/DriverRegistry.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakeNotificationCenter.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/legacy-soap/FakeLegacySoapService.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <memory>

// The world of the two legacy windows, for the tests and the screenshots:
// the fake legacy service, an empty secret store, no presence check
// available, the token driver registered in a folder of its own, no
// certificate stored, and two clocks: one that moves only when told (the SMS
// cooldowns, the kept code's hour and the service's code validity all read
// it) and one that lets the retry waits pass at once.
class LegacyScene {
public:
    static inline const QString code = QStringLiteral("482913");

    LegacyScene() {
        presence.available = false;
        presence.install();
        service.settings.fixedOtpCode = code;
        started = service.start();
        SoapService::setEnvironment(
            SoapService::Environment{service.endpoint(), &retries, std::chrono::seconds(20), service.settings.appToken});
        QDir().mkpath(modules());
        platform::tokens::setModuleFoldersOverride(QStringList{modules()});
        registerDriver();
        TokenProvisioner::setClock(&retries);
        TokenProvisioner::backgroundResyncActive = false;
        QDir(CertificateManager::certificateDir()).removeRecursively();
        QFile::remove(tokenconfiguration::path());
        notifications.status = platform::notifications::AuthorizationStatus::authorized;
        CertificateImportWindowController::lastSmsSentAt.reset();
        SignatureWindowController::lastSmsSentAt.reset();
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }

    ~LegacyScene() {
        settle();
        TokenProvisioner::setClock(nullptr);
        platform::tokens::setModuleFoldersOverride(std::nullopt);
        SoapService::setEnvironment(std::nullopt);
        QDir(CertificateManager::certificateDir()).removeRecursively();
    }

    LegacyScene(const LegacyScene&) = delete;
    LegacyScene& operator=(const LegacyScene&) = delete;

    // Lets every request and publication loop end while the clocks and the
    // service are still here, then lets the windows go. False when something
    // was still running after 10 s.
    bool settle() {
        service.releaseHeldAnswers();
        const bool ended = testsupport::spinUntil([&] {
            return (!import || !import->hasRequestsInFlight()) && (!signature || !signature->hasRequestsInFlight()) &&
                   !TokenProvisioner::backgroundResyncActive;
        });
        import.reset();
        signature.reset();
        return ended;
    }

    QString user() { return service.defaultUser().username; }
    QString pin() { return service.defaultUser().pin; }
    QString modules() const { return scratch.file(QStringLiteral("modules")); }
    void registerDriver() {
        testsupport::writeAll(modules() + u'/' + TokenProvisioner::driverIdentifier + QStringLiteral(".module"),
                              "module: libkorvalith-pkcs11.so\n");
    }
    void unregisterDriver() {
        QFile::remove(modules() + u'/' + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    }

    CertificateImportWindowController& makeImport() {
        import = std::make_unique<CertificateImportWindowController>(
            CertificateImportWindowController::Environment{&clock, &notificationService});
        return *import;
    }
    SignatureWindowController& makeSignature() {
        signature = std::make_unique<SignatureWindowController>(SignatureWindowController::Environment{&clock});
        return *signature;
    }

    testsupport::ScratchDir scratch;
    ManualClock clock;
    FakeClock retries;
    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    FakeNotificationCenter notifications;
    NotificationService notificationService{notifications};
    fakes::FakeLegacySoapService service{clock};
    bool started = false;
    std::unique_ptr<CertificateImportWindowController> import;
    std::unique_ptr<SignatureWindowController> signature;
};
