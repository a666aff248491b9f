// The password sign-in window: empty, with an error, and busy while the
// service has not answered yet.
#include "agent/windows/RestCertificateImportWindowController.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/screenshots/Screenshots.h"

#include <QLineEdit>

namespace {

struct ImportScene {
    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    fakes::FakeSigningService service;
    std::unique_ptr<RestService> rest;
    std::unique_ptr<RestCertificateImportWindowController> window;

    ImportScene() {
        presence.available = false;
        presence.install();
        service.start();
        // Nothing answers: the window stays busy for the picture.
        service.reactAlways(fakes::FakeSigningService::tokenPath, fakes::FakeSigningService::Reaction::stall());
        rest = std::make_unique<RestService>(RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(),
                                                                        service.settings.clientID, QString()});
        RestCertificateImportWindowController::Environment environment;
        environment.service = rest.get();
        window = std::make_unique<RestCertificateImportWindowController>(environment);
        window->show();
    }
    ~ImportScene() { window.reset(); }

    void fill(const QString& email, const QString& password, const QString& pin) {
        window->win()->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(email);
        window->win()->findChild<QLineEdit*>(QStringLiteral("accountPasswordField"))->setText(password);
        window->win()->findChild<QLineEdit*>(QStringLiteral("pinField"))->setText(pin);
    }
};

screenshots::Shot shot(const std::function<void(ImportScene&)>& arrange, bool waitForAnswer = false) {
    auto scene = std::make_shared<ImportScene>();
    arrange(*scene);
    std::function<bool()> ready;
    if (waitForAnswer) ready = [window = scene->window.get()] { return !window->isBusy(); };
    return {scene->window->win(), scene, ready};
}

const screenshots::Registrar empty(QStringLiteral("password-import"), QStringLiteral("empty"),
                                   [] { return shot([](ImportScene&) {}); });

const screenshots::Registrar error(QStringLiteral("password-import"), QStringLiteral("error"), [] {
    return shot([](ImportScene& scene) {
        scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QString(), QString());
        scene.window->didTapImport();
    });
});

const screenshots::Registrar longError(QStringLiteral("password-import"), QStringLiteral("long-service-error"), [] {
    return shot(
        [](ImportScene& scene) {
            scene.service.reactNext(
                fakes::FakeSigningService::tokenPath,
                fakes::FakeSigningService::Reaction::error(
                    400, QStringLiteral("directory_timeout"),
                    QStringLiteral("The identity provider could not reach the account directory in time. ").repeated(60)));
            scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("parola-secreta"), QString());
            scene.window->didTapImport();
        },
        true);
});

const screenshots::Registrar busy(QStringLiteral("password-import"), QStringLiteral("busy"), [] {
    return shot([](ImportScene& scene) {
        scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("parola-secreta"), QStringLiteral("1234"));
        scene.window->didTapImport();
    });
});

}  // namespace
