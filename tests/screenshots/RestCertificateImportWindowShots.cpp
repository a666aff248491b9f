// The password sign-in window: empty, with an error, busy while the service
// has not answered yet, shown afresh while an earlier import still runs, with
// a fingerprint reader, and its warnings; and the offer to stay signed in that
// follows a sign-in on a computer with a fingerprint reader.
#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/RestCertificateImportWindowController.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/screenshots/Screenshots.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

namespace {

// Builds the password sign-in window against a fake signing service, a fake secret store and a
// fake presence check, and registers its states for the screenshot program. ImportScene wires the
// fakes into a RestService and a shown controller whose token requests stall. shot() creates a
// scene, lets the state fill fields and tap import, and returns the window with the scene as its
// keep-alive, optionally with a readiness test that waits for the window to stop being busy.
// rememberAlert captures the alert raised by the remember checkbox, and the stay-signed-in offer
// is built directly and owned through a QPointer.
struct ImportScene {
    FakeSecretStore secrets;
    // Declared after secrets, so it is constructed after the store it wraps and destroyed before
    // it; reordering these members would break that.
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    fakes::FakeSigningService service;
    // The controller gets a raw pointer to this service through its environment, so the service
    // must outlive the window.
    std::unique_ptr<RestService> rest;
    std::unique_ptr<RestCertificateImportWindowController> window;

    explicit ImportScene(bool fingerprintReader = false) {
        // Set before install() so the installed check already reports the reader.
        presence.available = fingerprintReader;
        presence.install();
        // Started before apiBaseUrl() and authBaseUrl() are read when the RestService is
        // configured.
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
    // Drops the controller first, while the RestService and fakes it uses still exist.
    ~ImportScene() { window.reset(); }

    // An empty QString leaves a field blank; the error state relies on this to import with no
    // password and no PIN.
    void fill(const QString& email, const QString& password, const QString& pin) {
        window->win()->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(email);
        window->win()->findChild<QLineEdit*>(QStringLiteral("accountPasswordField"))->setText(password);
        window->win()->findChild<QLineEdit*>(QStringLiteral("pinField"))->setText(pin);
    }
};

// The scene is shared so that the Shot's keepAlive holds the controller and fakes until capture.
// With no ready function the runner captures without waiting.
screenshots::Shot shot(const std::function<void(ImportScene&)>& arrange, bool fingerprintReader = false,
                       bool waitForAnswer = false) {
    auto scene = std::make_shared<ImportScene>(fingerprintReader);
    arrange(*scene);
    std::function<bool()> ready;
    // The raw window pointer stays valid because the scene lives in the Shot until the capture is
    // done.
    if (waitForAnswer) ready = [window = scene->window.get()] { return !window->isBusy(); };
    return {scene->window->win(), scene, ready};
}

screenshots::Shot rememberAlert(bool fingerprintReader) {
    auto scene = std::make_shared<ImportScene>(fingerprintReader);
    // Clicking the checkbox raises an alert. The Shot captures that alert, not the sign-in window.
    scene->window->win()->findChild<QCheckBox*>(QStringLiteral("rememberCheckbox"))->click();
    return {scene->window->currentAlert(), scene, {}};
}

const screenshots::Registrar empty(QStringLiteral("password-import"), QStringLiteral("empty"),
                                   [] { return shot([](ImportScene&) {}); });

const screenshots::Registrar error(QStringLiteral("password-import"), QStringLiteral("error"), [] {
    return shot([](ImportScene& scene) {
        // Only the email is filled. The tap can then only give the error state.
        scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QString(), QString());
        scene.window->didTapImport();
    });
});

const screenshots::Registrar longError(QStringLiteral("password-import"), QStringLiteral("long-service-error"), [] {
    return shot(
        [](ImportScene& scene) {
            // The description is one sentence repeated 60 times, so the error text is far longer
            // than the window.
            scene.service.reactNext(
                fakes::FakeSigningService::tokenPath,
                fakes::FakeSigningService::Reaction::error(
                    400, QStringLiteral("directory_timeout"),
                    QStringLiteral("The identity provider could not reach the account directory in time. ").repeated(60)));
            scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("parola-secreta"), QString());
            scene.window->didTapImport();
        },
        false, true);
});

const screenshots::Registrar busy(QStringLiteral("password-import"), QStringLiteral("busy"), [] {
    return shot([](ImportScene& scene) {
        scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("parola-secreta"), QStringLiteral("1234"));
        // The token request stalls, so the window stays busy for the capture.
        scene.window->didTapImport();
    });
});

// Closed while busy and shown again: a fresh form that waits for the earlier import.
const screenshots::Registrar earlierImport(QStringLiteral("password-import"), QStringLiteral("earlier-import-running"), [] {
    return shot([](ImportScene& scene) {
        scene.fill(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("parola-secreta"), QStringLiteral("1234"));
        scene.window->didTapImport();
        // Closing during the stalled import and showing again gives a fresh form while the first
        // import still waits.
        scene.window->win()->close();
        scene.window->show();
    });
});

const screenshots::Registrar fingerprint(QStringLiteral("password-import"), QStringLiteral("fingerprint-reader"),
                                         [] { return shot([](ImportScene&) {}, true); });

const screenshots::Registrar keyringAlert(QStringLiteral("password-import"), QStringLiteral("remember-alert"),
                                          [] { return rememberAlert(false); });

const screenshots::Registrar fingerprintAlert(QStringLiteral("password-import"), QStringLiteral("fingerprint-alert"),
                                              [] { return rememberAlert(true); });

// The offer as the sign-in makes it, once the certificate is installed.
const screenshots::Registrar stayOffer(QStringLiteral("sign-in"), QStringLiteral("stay-signed-in-alert"), [] {
    // No parent and a callback that ignores the chosen button: the alert exists only to be
    // captured.
    Alert* alert = openCertificateImportAlert(
        nullptr, QMessageBox::Warning, L(QStringLiteral("signin.stay.title")), L(QStringLiteral("signin.stay.message")),
        {L(QStringLiteral("signin.stay.confirm")), L(QStringLiteral("signin.stay.cancel"))}, [](int) {},
        QIcon::fromTheme(QStringLiteral("auth-fingerprint-symbolic")));
    // It deletes itself once closed.
    std::shared_ptr<QPointer<Alert>> owner(new QPointer<Alert>(alert), [](QPointer<Alert>* box) {
        // The QPointer is null if the alert already deleted itself on close; only a live alert
        // gets deleteLater.
        if (*box) (*box)->deleteLater();
        delete box;
    });
    return screenshots::Shot{alert, owner, {}};
});

}  // namespace
