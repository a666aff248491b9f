// The tray menu as it opens in each state (signed out, signed in, several
// e-mail addresses, update required, stay signed in on and unavailable), its
// language submenu, and the menu opened in the welcome window of a desktop
// without a tray.
#include "agent/core/MenuBarController.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/WelcomeWindowController.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/service/RestService.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/fakes/FakeSystemTray.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/screenshots/Screenshots.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QMenu>

namespace {

// The fixed instant the fake clock reports. The expiry of the second holder in several-emails
// falls before it, so that certificate is already expired. The expiry of ana falls after it.
const QDateTime shotNow(QDate(2026, 11, 18), QTime(12, 0), Qt::UTC);

struct Holder {
    QString name;
    QStringList emails;
    QDate notAfter;
    // The installer's label is built by safeLabel with "certificat" as the fallback and ".cer"
    // appended. Otherwise the raw name is the stored name.
    bool asInstalled = false;  // stored under the installer's label, else under the name
};

// Recreates an empty certificate directory and stores one certificate per holder. The key and
// authority are function-local statics, made once for this file. The e-mails become "email:x,
// email:y", and an empty list gives an empty subjectAltName. Validity is two years, ending at noon
// UTC on the holder's date.
void storeCertificates(const QList<Holder>& holders) {
    QDir(CertificateManager::certificateDir()).removeRecursively();
    CertificateManager::createDirectoriesIfNeeded();
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 2048);
    static const testcerts::TestAuthority ca =
        testcerts::TestAuthority::createRoot(QStringLiteral("Mirovance Qualified CA"), key);
    for (const Holder& holder : holders) {
        testcerts::CertificateProfile profile;
        profile.key = key;
        profile.subject = {{QStringLiteral("CN"), holder.name}, {QStringLiteral("C"), QStringLiteral("RO")}};
        QStringList names;
        for (const QString& email : holder.emails) names << QStringLiteral("email:") + email;
        profile.subjectAltName = names.join(QStringLiteral(", "));
        profile.notAfter = QDateTime(holder.notAfter, QTime(12, 0), Qt::UTC);
        profile.notBefore = profile.notAfter.addYears(-2);
        CertificateManager::saveCertificate(
            ca.issue(profile).der(),
            holder.asInstalled ? RestCertificateInstaller::safeLabel(holder.name, QStringLiteral("certificat")) + QStringLiteral(".cer")
                               : holder.name);
    }
}

// Everything one state of the menu reads, in memory, gone with the picture.
struct MenuScene {
    // Installs this scene's secret store for the whole platform layer. The destructor removes it
    // again.
    MenuScene() { platform::setSecretStore(&secrets); }
    // The destructor body runs before the members are destroyed. So the controllers are gone
    // before the update requirement is cleared, the secret store is unset and the certificates are
    // deleted.
    ~MenuScene() {
        controller.reset();
        welcome.reset();
        // Undoes any requirement that menu() saved for the update-required state.
        gate.saveRequirement(std::nullopt);
        platform::setSecretStore(nullptr);
        QDir(CertificateManager::certificateDir()).removeRecursively();
    }

    // The menu's outside parts, all of them this scene's.
    MenuBarController::Environment environment() {
        // Sets only the clock, gate, service management and URL opener. Tray, welcome and service
        // keep their defaults unless a caller adds them.
        MenuBarController::Environment environment;
        environment.clock = &clock;
        environment.gate = &gate;
        environment.serviceManagement = &services;
        environment.urlOpener = &opener;
        return environment;
    }

    FakeSecretStore secrets;
    FakePresenceCheck presence;
    FakeServiceManagement services;
    FakeUrlOpener opener;
    FakeClock clock{shotNow};
    UpdateGate gate{QStringLiteral("100")};
    FakeSystemTray tray{false};
    std::unique_ptr<WelcomeWindowController> welcome;
    std::unique_ptr<MenuBarController> controller;
};

// The defaults describe the signed-out state: no certificates, no session, presence check
// available, no update required.
struct Options {
    QList<Holder> certificates;
    std::optional<bool> session;  // its stay-signed-in flag; none: no session
    bool presenceCheck = true;
    bool updateRequired = false;
    bool startsAtLogin = false;
    bool languageSubmenu = false;
};

// The scene is made first, so its secret store is installed before any session is saved.
screenshots::Shot menu(const Options& options) {
    auto scene = std::make_shared<MenuScene>();
    storeCertificates(options.certificates);
    if (options.session)
        RemoteSessionStore::save(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("cred-ana-1"),
                                 QStringLiteral("refresh"), *options.session);
    scene->presence.available = options.presenceCheck;
    scene->presence.install();
    // The saved requirement carries the strings "105" and "1.0.5".
    if (options.updateRequired) scene->gate.saveRequirement(UpdatePolicy::Requirement{"105", "1.0.5"});
    if (options.startsAtLogin) scene->services.loginItemState.status = FakeServiceManagement::Status::enabled;

    scene->controller = std::make_unique<MenuBarController>(scene->environment());
    QMenu* shown = scene->controller->menu();
    shown->popup(QPoint(40, 40));
    // Looks for the action named menu.language, makes it active, and then pops its submenu at the
    // top-right of the submenu's parent. The submenu is what gets captured. If no such action
    // exists, the main menu is captured.
    if (options.languageSubmenu) {
        for (QAction* action : shown->actions()) {
            if (action->objectName() != QLatin1String("menu.language")) continue;
            shown->setActiveAction(action);
            shown = action->menu();
            shown->popup(shown->parentWidget()->geometry().topRight());
        }
    }
    // Ready once whichever menu was chosen above is visible.
    return {shown, scene, [shown] { return shown->isVisible(); }};
}

// Signed out on a desktop without a tray: the menu as it opens in the welcome window.
screenshots::Shot inWelcomeWindow() {
    // No certificates and no session are stored, and the menu's environment gets the tray and the
    // welcome window.
    auto scene = std::make_shared<MenuScene>();
    storeCertificates({});
    scene->presence.install();
    scene->welcome = std::make_unique<WelcomeWindowController>(
        WelcomeWindowController::Environment{&scene->services, &scene->opener, &scene->tray});
    MenuBarController::Environment environment = scene->environment();
    environment.tray = &scene->tray;
    environment.welcome = scene->welcome.get();
    scene->controller = std::make_unique<MenuBarController>(environment);
    scene->welcome->show();
    // As on Wayland, whatever platform renders it.
    scene->welcome->popUpMenu(scene->controller->menu());
    QMenu* shown = scene->controller->menu();
    // Captures the welcome window, which includes the open menu, and waits until the menu is
    // visible.
    return {scene->welcome->window(), scene, [shown] { return shown->isVisible(); }};
}

const Holder ana{QStringLiteral("Ana Popescu"), {QStringLiteral("ana.popescu@mirovance.example")}, QDate(2028, 3, 1)};

const screenshots::Registrar signedOut(QStringLiteral("tray-menu"), QStringLiteral("signed-out"),
                                       [] { return menu(Options{}); });
const screenshots::Registrar signedIn(QStringLiteral("tray-menu"), QStringLiteral("signed-in"), [] {
    // Designated initializers must follow the declaration order in Options. Fields left out keep
    // their defaults.
    return menu({.certificates = {ana}, .session = false, .startsAtLogin = true});
});
const screenshots::Registrar severalEmails(QStringLiteral("tray-menu"), QStringLiteral("several-emails"), [] {
    // The second holder has two addresses, one of which it shares with the first holder.
    return menu({.certificates = {ana,
                                  {QStringLiteral("Ana Popescu & Asociații SRL"),
                                   {QStringLiteral("office@asociatii.example"), QStringLiteral("ana.popescu@mirovance.example")},
                                   QDate(2026, 10, 1)}},
                 .session = true});
});
const screenshots::Registrar updateRequired(QStringLiteral("tray-menu"), QStringLiteral("update-required"), [] {
    return menu({.certificates = {ana}, .session = false, .updateRequired = true});
});
const screenshots::Registrar staySignedIn(QStringLiteral("tray-menu"), QStringLiteral("stay-signed-in"), [] {
    return menu({.certificates = {ana}, .session = true, .presenceCheck = false});
});
const screenshots::Registrar noPresenceCheck(QStringLiteral("tray-menu"), QStringLiteral("no-presence-check"), [] {
    return menu({.certificates = {ana}, .session = false, .presenceCheck = false});
});
// A session is saved, but the certificate directory is left empty.
const screenshots::Registrar sessionWithoutCertificate(QStringLiteral("tray-menu"),
                                                       QStringLiteral("session-without-certificate"),
                                                       [] { return menu(Options{.certificates = {}, .session = false}); });
const screenshots::Registrar languages(QStringLiteral("tray-menu"), QStringLiteral("language-submenu"), [] {
    return menu({.certificates = {ana}, .session = false, .languageSubmenu = true});
});

const screenshots::Registrar veryLongEmail(QStringLiteral("tray-menu"), QStringLiteral("very-long-email"), [] {
    // The address is 10,000 'a' characters followed by the domain part.
    return menu({.certificates = {{QStringLiteral("Ana Popescu"),
                                   {QString(10000, u'a') + QStringLiteral("@mirovance.example")},
                                   QDate(2028, 3, 1)}},
                 .session = false});
});

// Certificates whose names their files' labels would spoil: joined emoji and
// a Persian word with a non-joiner, and a name of blanks.
const screenshots::Registrar joinedNames(QStringLiteral("tray-menu"), QStringLiteral("certificate-joined-names"), [] {
    // Both certificates are stored under installer labels. The first name joins emoji with U+200D
    // (zero-width joiner), and the second splits a word with U+200C (zero-width non-joiner).
    return menu({.certificates = {{QStringLiteral("👩\u200D👩\u200D👧\u200D👦 Popescu"), {}, QDate(2028, 3, 1), true},
                                  {QStringLiteral("می\u200Cخواهم"), {}, QDate(2028, 3, 1), true}},
                 .session = false});
});
const screenshots::Registrar blankName(QStringLiteral("tray-menu"), QStringLiteral("certificate-blank-name"), [] {
    // A name of spaces and a tab only, stored under its installer label.
    return menu({.certificates = {{QStringLiteral("  \t "), {}, QDate(2028, 3, 1), true}}, .session = false});
});

// A certificate named by accents alone, which have nothing to sit on.
const screenshots::Registrar marksName(QStringLiteral("tray-menu"), QStringLiteral("certificate-name-of-combining-marks"), [] {
    // Five U+0301 combining acute accents with no base character, stored under the installer
    // label.
    return menu({.certificates = {{QStringLiteral("\u0301\u0301\u0301\u0301\u0301"), {}, QDate(2028, 3, 1), true}},
                 .session = false});
});

// Switching with no list kept from before while Info.json cannot be read.
const screenshots::Registrar switchWrongConfiguration(QStringLiteral("tray-menu"), QStringLiteral("switch-wrong-configuration"), [] {
    // Adds to MenuScene a service whose configuration has empty URLs and a problem that names the
    // Info.json path with no keys.
    struct Scene : MenuScene {
        RestService service{RestService::Configuration{
            QUrl(), QUrl(), QString(), QString(),
            RestService::ConfigurationProblem{QStringLiteral("/home/ana/.local/share/korvalith/Info.json"), {}, QString()}}};
    };
    auto scene = std::make_shared<Scene>();
    storeCertificates({ana});
    RemoteSessionStore::save(QStringLiteral("ana.popescu@mirovance.example"), QStringLiteral("cred-ana-1"),
                             QStringLiteral("refresh"), false);
    scene->presence.install();
    MenuBarController::Environment environment = scene->environment();
    environment.service = &scene->service;
    scene->controller = std::make_unique<MenuBarController>(environment);
    // Calls switchCertificate directly, without opening the menu. The alert it shows may be null,
    // and the readiness check guards against that.
    scene->controller->switchCertificate();
    QWidget* alert = scene->controller->currentAlert();
    return screenshots::Shot{alert, scene, [alert] { return alert && alert->isVisible(); }};
});

// Captured under the welcome-window group, not tray-menu.
const screenshots::Registrar menuInWelcomeWindow(QStringLiteral("welcome-window"), QStringLiteral("without-tray-menu-open"),
                                                 inWelcomeWindow);

}  // namespace
