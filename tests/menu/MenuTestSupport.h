#pragma once

#include "agent/core/MenuBarController.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdaterController.h"
#include "agent/core/WelcomeWindowController.h"
#include "agent/windows/CertificateInfoWindowController.h"
#include "platform/settings/Preferences.h"
#include "tests/certificatewindows/CertificateWindowsSupport.h"
#include "tests/certificatewindows/SignInFlowSupport.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/fakes/FakeSystemTray.h"
#include "tests/fakes/FakeUrlOpener.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace menutest {

// The menu as a person reads it, one line per item: the item's name (its
// text key), "[x] " or "[ ] " before a checkable one, " (disabled)" after a
// disabled one, " >" after one with a submenu, "---" for a separator.
inline QStringList outline(const QMenu* menu) {
    QStringList lines;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines << QStringLiteral("---");
            continue;
        }
        QString line = action->objectName();
        if (action->isCheckable()) line.prepend(action->isChecked() ? QStringLiteral("[x] ") : QStringLiteral("[ ] "));
        if (!action->isEnabled()) line += QStringLiteral(" (disabled)");
        if (action->menu()) line += QStringLiteral(" >");
        lines << line;
    }
    return lines;
}

inline QAction* item(const QMenu* menu, const QString& name) {
    for (QAction* action : menu->actions())
        if (action->objectName() == name) return action;
    return nullptr;
}

// What the user sees of the items with this name ("&&" shows as "&").
inline QStringList titles(const QMenu* menu, const QString& name) {
    QStringList found;
    for (const QAction* action : menu->actions())
        if (action->objectName() == name) found << action->iconText();
    return found;
}

// The moment the menu tests call "now" (noon: no time zone moves a date).
inline QDateTime menuNow() { return certificatewindowstest::testNow(); }
// When the stored test certificate expires: far enough not to count as soon.
inline QDateTime storedCertificateExpiry() { return menuNow().addDays(200); }

// The controller with every outside service in memory, an update gate for
// build 100, and a certificate folder that starts empty.
class MenuFixture : public ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        gate.saveRequirement(std::nullopt);
        platform::preferences()->remove(QStringLiteral("KorvalithLanguageOverride"));
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        UpdaterController::Environment updates;
        updates.urlOpener = &opener;
        updates.gate = &gate;
        updater = std::make_unique<UpdaterController>(updates);
        welcome = std::make_unique<WelcomeWindowController>(
            WelcomeWindowController::Environment{&services, &opener, &tray});
        controller = std::make_unique<MenuBarController>(environment());
        controller->onRemoveCertificate = [this] {
            ++removals;
            CertificateManager::deleteAllCertificates();
            RemoteSessionStore::clear();
        };
    }
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(window) || qobject_cast<Alert*>(window)) static_cast<QDialog*>(window)->done(0);
        controller.reset();
        welcome.reset();
        updater.reset();
        gate.saveRequirement(std::nullopt);
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        ImportFixture::TearDown();
    }

    virtual MenuBarController::Environment environment() {
        MenuBarController::Environment environment;
        environment.service = rest.get();
        environment.notifications = &notifications;
        environment.clock = &menuClock;
        environment.gate = &gate;
        environment.updater = updater.get();
        environment.serviceManagement = &services;
        environment.urlOpener = &opener;
        environment.tray = &tray;
        environment.welcome = welcome.get();
        environment.terminate = [this] { ++terminations; };
        environment.signIn.makeBrowser = [this](RestService& client) {
            BrowserSignIn::Options options;
            options.port = 0;
            options.urlOpener = &browser;
            return std::make_unique<BrowserSignIn>(client, options);
        };
        return environment;
    }

    // Opens the menu the way the desktop does (it rebuilds on the way), reads it, closes it.
    QStringList openAndRead() {
        QMenu* menu = controller->menu();
        menu->popup(QPoint(20, 20));
        const QStringList lines = outline(menu);
        menu->hide();
        return lines;
    }
    QMenu* languageMenu() {
        QAction* language = item(controller->menu(), QStringLiteral("menu.language"));
        return language ? language->menu() : nullptr;
    }

    // A certificate file with these e-mail addresses (subject alternative names) and end of validity.
    // Named `commonName`, stored under that name unless another `container` is given.
    static void storeCertificate(const QString& commonName, const QStringList& emails, const QDateTime& notAfter,
                                 const QString& container = QString()) {
        testcerts::CertificateProfile profile;
        profile.key = certificatewindowstest::sharedKey();
        profile.subject = {{QStringLiteral("CN"), commonName}};
        QStringList names;
        for (const QString& email : emails) names << QStringLiteral("email:") + email;
        profile.subjectAltName = names.join(QStringLiteral(", "));
        profile.notBefore = notAfter.addYears(-2);
        profile.notAfter = notAfter;
        CertificateManager::saveCertificate(certificatewindowstest::authority().issue(profile).der(),
                                            container.isEmpty() ? commonName : container);
    }
    static void storeSession(bool staySignedIn, const QString& credentialID = QStringLiteral("cred-ana-1")) {
        RemoteSessionStore::save(QStringLiteral("ana@example.test"), credentialID, QStringLiteral("stored-refresh"),
                                 staySignedIn);
    }
    void requireUpdate() { gate.saveRequirement(UpdatePolicy::Requirement{"105", "1.0.5"}); }

    FakeClock menuClock{menuNow()};
    UpdateGate gate{QStringLiteral("100")};
    FakeServiceManagement services;
    FakeUrlOpener opener;
    FakeUrlOpener browser;
    FakeSystemTray tray{true};
    std::unique_ptr<UpdaterController> updater;
    std::unique_ptr<WelcomeWindowController> welcome;
    std::unique_ptr<MenuBarController> controller;
    int removals = 0;
    int terminations = 0;
};

}  // namespace menutest
