// The alerts of the sign-in and the menu, with a short text and with a
// service's text of 4 KB.
#include "agent/foundation/Localizer.h"
#include "agent/service/RestService.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/RestSignInController.h"
#include "tests/screenshots/Screenshots.h"

namespace {

// Wraps a certificate-import alert, titled with the sign-in window's localized title, in a Shot.
// The shared_ptr owns no object. Its deleter only calls deleteLater on the alert once the Shot's
// last holder is released, so the alert lives until it has been captured.
screenshots::Shot alert(QMessageBox::Icon icon, const QString& text, const QStringList& buttons = {}) {
    Alert* shown = openCertificateImportAlert(nullptr, icon, L(QStringLiteral("signin.window.title")), text, buttons, {});
    return {shown, std::shared_ptr<void>(nullptr, [shown](void*) { shown->deleteLater(); }), {}};
}

const screenshots::Registrar failure(QStringLiteral("alert"), QStringLiteral("sign-in-failed"), [] {
    return alert(QMessageBox::Critical, L(QStringLiteral("error.rest.noCredentials")));
});

// The 69-character sentence is repeated 60 times, which gives 4140 characters, the 4 KB of service
// text.
const screenshots::Registrar longFailure(QStringLiteral("alert"), QStringLiteral("sign-in-failed-long-service-text"), [] {
    return alert(QMessageBox::Critical,
                 QStringLiteral("The identity provider could not reach the account directory in time. ").repeated(60));
});

// The two localized captions become the alert's buttons, confirm first and cancel second.
const screenshots::Registrar offer(QStringLiteral("alert"), QStringLiteral("stay-signed-in"), [] {
    return alert(QMessageBox::Warning, L(QStringLiteral("signin.stay.message")),
                 {L(QStringLiteral("signin.stay.confirm")), L(QStringLiteral("signin.stay.cancel"))});
});

// The sign-in itself, with an Info.json whose addresses cannot be used.
const screenshots::Registrar wrongConfiguration(QStringLiteral("alert"), QStringLiteral("sign-in-wrong-configuration"), [] {
    // The Scene keeps the service and the controller alive together for as long as the Shot holds
    // it. The service is declared first, so it is destroyed after the controller, which keeps a
    // pointer to it.
    struct Scene {
        // Both URLs are empty, and the ConfigurationProblem names the two Info.json keys, so the
        // controller is shown a configuration it cannot use.
        RestService service{RestService::Configuration{
            QUrl(), QUrl(), QString(), QString(),
            RestService::ConfigurationProblem{QString(), {QStringLiteral("KorvalithApiBaseURL"), QStringLiteral("KorvalithAuthURL")},
                                              QString()}}};
        std::unique_ptr<RestSignInController> controller;
    };
    auto scene = std::make_shared<Scene>();
    RestSignInController::Environment environment;
    environment.service = &scene->service;
    scene->controller = std::make_unique<RestSignInController>(environment);
    scene->controller->show();
    // currentAlert may be null, which is why the readiness check below tests the pointer before
    // isVisible.
    Alert* shown = scene->controller->currentAlert();
    return screenshots::Shot{shown, scene, [shown] { return shown && shown->isVisible(); }};
});

}  // namespace
