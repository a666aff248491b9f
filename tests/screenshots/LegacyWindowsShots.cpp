// The legacy certificate import window and the legacy signature panel, each
// state made by driving the real window against the fake legacy service.
#include "agent/core/SignRequest.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/TokenProvisioner.h"
#include "agent/legacy/CertificateImportWindowController.h"
#include "agent/legacy/SignatureWindowController.h"
#include "agent/legacy/SoapService.h"
#include "platform/tokens/DriverRegistry.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakeNotificationCenter.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/legacy-soap/FakeLegacySoapService.h"
#include "tests/screenshots/Screenshots.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {

using namespace std::chrono_literals;
using Service = fakes::FakeLegacySoapService;

// Everything one state needs, alive until it has been captured.
struct Scene {
    Scene() {
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor") {
            QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        }
        presence.available = false;
        presence.install();
        service.settings.fixedOtpCode = QStringLiteral("482913");
        service.start();
        SoapService::setEnvironment(
            SoapService::Environment{service.endpoint(), &retries, 20s, service.settings.appToken});
        // No driver registered: a publication fails at once.
        platform::tokens::setModuleFoldersOverride(QStringList{scratch.path()});
        TokenProvisioner::setClock(&retries);
        notifications.status = platform::notifications::AuthorizationStatus::authorized;
        CertificateImportWindowController::lastSmsSentAt.reset();
        SignatureWindowController::lastSmsSentAt.reset();
    }

    ~Scene() {
        // Let every request end before the clocks and the service go.
        service.releaseHeldAnswers();
        testsupport::spinUntil([&] {
            return (!import || !import->hasRequestsInFlight()) && (!signature || !signature->hasRequestsInFlight()) &&
                   !TokenProvisioner::backgroundResyncActive;
        });
        import.reset();
        signature.reset();
        CertificateManager::deleteAllCertificates();
        TokenProvisioner::setClock(nullptr);
        platform::tokens::setModuleFoldersOverride(std::nullopt);
        SoapService::setEnvironment(std::nullopt);
    }

    QString user() { return service.defaultUser().username; }
    QString pin() { return service.defaultUser().pin; }

    CertificateImportWindowController& importWindow() {
        import = std::make_unique<CertificateImportWindowController>(
            CertificateImportWindowController::Environment{&clock, &notificationService});
        import->show();
        return *import;
    }
    SignatureWindowController& signaturePanel() {
        signature = std::make_unique<SignatureWindowController>(SignatureWindowController::Environment{&clock});
        const QByteArray digest = QCryptographicHash::hash("contract.pdf", QCryptographicHash::Sha256);
        signature->present(SignRequest{QStringLiteral("Ion Popescu"), QString::fromLatin1(digest.toBase64()),
                                       QStringLiteral("2.16.840.1.101.3.4.2.1"), 4242},
                           [](const SignatureWindowController::SignResult&) {});
        return *signature;
    }

    template <typename T = QWidget>
    T* find(QWidget* window, const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    // Typed as a person would, so the window hears of the edit.
    void type(QWidget* window, const char* field, const QString& text) {
        auto* edit = find<QLineEdit>(window, field);
        edit->setText(text);
        emit edit->textEdited(text);
    }
    void click(QWidget* window, const char* button) { find<QAbstractButton>(window, button)->click(); }

    testsupport::ScratchDir scratch;
    ManualClock clock;
    FakeClock retries;
    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    FakeNotificationCenter notifications;
    NotificationService notificationService{notifications};
    Service service{clock};
    std::unique_ptr<CertificateImportWindowController> import;
    std::unique_ptr<SignatureWindowController> signature;
};

using Drive = std::function<screenshots::Shot(Scene&, std::shared_ptr<Scene>)>;

screenshots::Maker maker(Drive drive) {
    return [drive = std::move(drive)] {
        auto scene = std::make_shared<Scene>();
        return drive(*scene, scene);
    };
}

screenshots::Shot windowShot(QWidget* window, std::shared_ptr<Scene> scene, std::function<bool()> ready = {}) {
    return {window, std::move(scene), std::move(ready)};
}

bool statusShown(QWidget* window) {
    auto* status = window->findChild<QLabel*>(QStringLiteral("statusLabel"));
    return status && status->isVisible();
}

// --- Import window -------------------------------------------------------------------

const screenshots::Registrar importForm(QStringLiteral("legacy-import"), QStringLiteral("form"),
                                        maker([](Scene& scene, std::shared_ptr<Scene> self) {
                                            return windowShot(scene.importWindow().window(), self);
                                        }));

const screenshots::Registrar importRemembered(
    QStringLiteral("legacy-import"), QStringLiteral("remembered"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CredentialStore::save(scene.user(), scene.pin());
        scene.presence.available = true;
        return windowShot(scene.importWindow().window(), self);
    }));

const screenshots::Registrar importSmsSent(
    QStringLiteral("legacy-import"), QStringLiteral("sms-sent"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        QWidget* window = scene.importWindow().window();
        scene.type(window, "usernameField", scene.user());
        scene.type(window, "pinField", scene.pin());
        scene.click(window, "sendSMSButton");
        return windowShot(window, self, [window] { return window->findChild<QLabel*>("phoneLabel")->isVisible(); });
    }));

const screenshots::Registrar importCooldown(
    QStringLiteral("legacy-import"), QStringLiteral("cooldown"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CredentialStore::saveUsername(scene.user());
        CertificateImportWindowController::lastSmsSentAt = scene.clock.now().addMSecs(-20'500);
        return windowShot(scene.importWindow().window(), self);
    }));

const screenshots::Registrar importBusy(
    QStringLiteral("legacy-import"), QStringLiteral("busy"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CertificateImportWindowController& controller = scene.importWindow();
        QWidget* window = controller.window();
        scene.type(window, "usernameField", scene.user());
        scene.type(window, "pinField", scene.pin());
        scene.type(window, "otpField", QStringLiteral("482913"));
        scene.service.holdAnswers(QStringLiteral("ValidateOtpCode"));
        scene.click(window, "importButton");
        return windowShot(window, self, [&scene] { return !scene.service.requestsTo("ValidateOtpCode").isEmpty(); });
    }));

const screenshots::Registrar importError(
    QStringLiteral("legacy-import"), QStringLiteral("error"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CertificateImportWindowController& controller = scene.importWindow();
        QWidget* window = controller.window();
        scene.type(window, "usernameField", scene.user());
        scene.type(window, "pinField", QStringLiteral("0000"));
        scene.click(window, "sendSMSButton");
        return windowShot(window, self, [&controller, window] { return !controller.isBusy() && statusShown(window); });
    }));

const screenshots::Registrar importPublicationWarning(
    QStringLiteral("legacy-import"), QStringLiteral("publication-warning"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CertificateImportWindowController& controller = scene.importWindow();
        QWidget* window = controller.window();
        scene.type(window, "usernameField", scene.user());
        scene.type(window, "pinField", scene.pin());
        scene.click(window, "sendSMSButton");
        testsupport::spinUntil([&] { return !controller.isBusy(); });
        scene.type(window, "otpField", QStringLiteral("482913"));
        scene.click(window, "importButton");
        return windowShot(window, self, [&controller] { return !controller.isBusy(); });
    }));

const screenshots::Registrar importRememberAlert(
    QStringLiteral("legacy-import"), QStringLiteral("remember-alert"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CertificateImportWindowController& controller = scene.importWindow();
        scene.click(controller.window(), "rememberCheckbox");
        return windowShot(controller.rememberAlert(), self);
    }));

// --- Signature panel -----------------------------------------------------------------

const screenshots::Registrar signatureForm(QStringLiteral("legacy-signature"), QStringLiteral("form"),
                                           maker([](Scene& scene, std::shared_ptr<Scene> self) {
                                               return windowShot(scene.signaturePanel().window(), self);
                                           }));

const screenshots::Registrar signatureSigningAs(
    QStringLiteral("legacy-signature"), QStringLiteral("signing-as"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CredentialStore::saveUsername(scene.user());
        return windowShot(scene.signaturePanel().window(), self);
    }));

const screenshots::Registrar signatureSmsSent(
    QStringLiteral("legacy-signature"), QStringLiteral("sms-sent"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CredentialStore::saveUsername(scene.user());
        QWidget* window = scene.signaturePanel().window();
        scene.type(window, "pinField", scene.pin());
        scene.click(window, "sendSMSButton");
        return windowShot(window, self, [window] { return window->findChild<QLabel*>("phoneLabel")->isVisible(); });
    }));

const screenshots::Registrar signatureCooldown(
    QStringLiteral("legacy-signature"), QStringLiteral("cooldown"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        SignatureWindowController::lastSmsSentAt = scene.clock.now().addMSecs(-20'500);
        return windowShot(scene.signaturePanel().window(), self);
    }));

const screenshots::Registrar signatureQuickSigning(
    QStringLiteral("legacy-signature"), QStringLiteral("quick-signing"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        PersistentOtpStore::save(scene.user(), QStringLiteral("482913"), scene.pin(), scene.clock.now().addSecs(3000));
        QWidget* window = scene.signaturePanel().window();
        scene.type(window, "pinField", scene.pin());
        return windowShot(window, self);
    }));

const screenshots::Registrar signatureBusy(
    QStringLiteral("legacy-signature"), QStringLiteral("busy"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        SignatureWindowController& controller = scene.signaturePanel();
        QWidget* window = controller.window();
        scene.type(window, "usernameField", scene.user());
        scene.type(window, "pinField", scene.pin());
        scene.click(window, "sendSMSButton");
        testsupport::spinUntil([&] { return !controller.isBusy(); });
        scene.type(window, "otpField", QStringLiteral("482913"));
        scene.service.holdAnswers(QStringLiteral("SignHash"));
        scene.click(window, "signButton");
        return windowShot(window, self, [&scene] { return !scene.service.requestsTo("SignHash").isEmpty(); });
    }));

const screenshots::Registrar signatureError(
    QStringLiteral("legacy-signature"), QStringLiteral("error"), maker([](Scene& scene, std::shared_ptr<Scene> self) {
        SignatureWindowController& controller = scene.signaturePanel();
        QWidget* window = controller.window();
        scene.type(window, "usernameField", scene.user());
        scene.type(window, "pinField", scene.pin());
        scene.click(window, "sendSMSButton");
        testsupport::spinUntil([&] { return !controller.isBusy(); });
        scene.type(window, "otpField", QStringLiteral("111111"));
        scene.click(window, "signButton");
        return windowShot(window, self, [&controller, window] { return !controller.isBusy() && statusShown(window); });
    }));

const screenshots::Registrar signatureQuickSessionExpired(
    QStringLiteral("legacy-signature"), QStringLiteral("quick-session-expired"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CredentialStore::saveUsername(scene.user());
        PersistentOtpStore::save(scene.user(), QStringLiteral("482913"), scene.pin(), scene.clock.now().addSecs(3000));
        SignatureWindowController& controller = scene.signaturePanel();
        QWidget* window = controller.window();
        scene.type(window, "pinField", scene.pin());
        scene.service.reactNext(QStringLiteral("SignHash"), fakes::HttpResponse::text(503, "busy"));
        scene.click(window, "signButton");
        return windowShot(window, self, [&controller, window] { return !controller.isBusy() && statusShown(window); });
    }));

const screenshots::Registrar signaturePresenceFailed(
    QStringLiteral("legacy-signature"), QStringLiteral("presence-failed"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        CredentialStore::saveBiometric(scene.user(), scene.pin());
        CredentialStore::saveUsername(scene.user());
        scene.presence.available = true;
        scene.presence.verdict = FakePresenceCheck::refused();
        QWidget* window = scene.signaturePanel().window();
        return windowShot(window, self, [window] { return statusShown(window); });
    }));

const screenshots::Registrar signatureKeepCodeAlert(
    QStringLiteral("legacy-signature"), QStringLiteral("keep-code-alert"),
    maker([](Scene& scene, std::shared_ptr<Scene> self) {
        SignatureWindowController& controller = scene.signaturePanel();
        scene.click(controller.window(), "otpSkipCheckbox");
        return windowShot(controller.skipOtpAlert(), self);
    }));

}  // namespace
