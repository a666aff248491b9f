#pragma once

#include "agent/core/AppDelegate.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdatePolicyMonitor.h"
#include "agent/core/UpdaterController.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "agent/service/BrowserSignIn.h"
#include "agent/service/RestService.h"
#include "platform/activation/ActivationPolicy.h"
#include "platform/settings/Preferences.h"
#include "tests/fakes/FakeDistributedNotificationCenter.h"
#include "tests/fakes/FakeLaunchctl.h"
#include "tests/fakes/FakeNotificationCenter.h"
#include "tests/fakes/FakePowerOffNotifier.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeReopenService.h"
#include "tests/fakes/FakeRequesterLookup.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/fakes/FakeSystemTray.h"
#include "tests/fakes/FakeTokenDatabases.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/fakes/FakeWorkspace.h"
#include "tests/fakes/FollowingBrowser.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/publication/ProvisionerFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskOutcome.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <memory>

namespace delegatetest {

inline const QString container = QStringLiteral("ana-popescu");
inline const QString credentialID = QStringLiteral("cred-ana-1");
inline const QString sha256 = QStringLiteral("2.16.840.1.101.3.4.2.1");

// The whole agent in this process, against the fake signing service: every
// service it reaches is in memory, the clocks move only when told, the
// certificate folder and the token start empty, the driver is registered.
// Arrange the stores, then start() the agent.
class DelegateTest : public ProvisionerFixture {
protected:
    void SetUp() override {
        ProvisionerFixture::SetUp();
        clearFiles();
        platform::preferences()->clear();
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        platform::preferences()->setValue(WelcomeWindowController::suppressWelcomeKey, true);
        registerDriver();
        service.settings.fixedSmsCode = QStringLiteral("482913");
        ASSERT_TRUE(service.start());
        RestService::Environment restEnvironment;
        restEnvironment.clock = &time;
        rest = std::make_unique<RestService>(
            RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, {}},
            restEnvironment);
        presence.available = false;
        presence.install();
        center.status = platform::notifications::AuthorizationStatus::authorized;
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }

    void TearDown() override {
        delegate.reset();
        // A background publication loop runs out on the test clock.
        EXPECT_TRUE(testsupport::spinUntil([] { return !TokenProvisioner::backgroundResyncActive; }));
        clearFiles();
        platform::preferences()->clear();
        ProvisionerFixture::TearDown();
    }

    AppDelegate::Environment environment() {
        AppDelegate::Environment environment;
        environment.panel.clock = &time;
        environment.panel.service = rest.get();
        environment.panel.requesters = &requesters;
        environment.panel.urlOpener = &browser;
        environment.panel.stepUpPort = 0;
        environment.welcome = {&services, &urlOpener, &tray};
        environment.menu.clock = &time;
        environment.menu.serviceManagement = &services;
        environment.menu.urlOpener = &urlOpener;
        environment.menu.tray = &tray;
        environment.menu.signIn.makeBrowser = [this](RestService& client) {
            BrowserSignIn::Options options;
            options.clock = &time;
            options.urlOpener = &browser;
            options.port = 0;
            return std::make_unique<BrowserSignIn>(client, options);
        };
        environment.service = rest.get();
        environment.gate = &gate;
        environment.monitor = &monitor;
        environment.updater = &updater;
        environment.notifications = &notifications;
        environment.legacy = LegacyCleanup::Environment{&launchctl, &workspace};
        environment.powerOff = &powerOff;
        environment.distributed = &distributed;
        environment.reopen = &reopen;
        environment.tokenDatabases = &nss;
        environment.tokenModulePath = QString();  // no module: nothing to register
        environment.quit = [this] { ++quits; };
        return environment;
    }

    AppDelegate& make() {
        delegate = std::make_unique<AppDelegate>(environment());
        return *delegate;
    }
    // A new agent, started, and the cleanup it left running beside it ended.
    AppDelegate& start() {
        launch(make());
        return *delegate;
    }
    // A new agent that puts this token module into the NSS databases, started.
    AppDelegate& startWithTokenModule(const QString& module) {
        AppDelegate::Environment environment = this->environment();
        environment.tokenModulePath = module;
        delegate = std::make_unique<AppDelegate>(environment);
        launch(*delegate);
        return *delegate;
    }
    // The start-up, and the end of the cleanup beside it, which uses the
    // stores the test arranges next.
    static void launch(AppDelegate& agent) {
        bool cleanedUp = false;
        const QMetaObject::Connection ended =
            QObject::connect(&agent, &AppDelegate::startupCleanupEnded, [&cleanedUp] { cleanedUp = true; });
        agent.applicationDidFinishLaunching();
        EXPECT_TRUE(!agent.launchCompleted() || testsupport::spinUntil([&] { return cleanedUp; }))
            << "the start-up's cleanup did not end";
        QObject::disconnect(ended);
    }
    // A token module file in `folder`, as an install puts it; its path.
    static QString writeTokenModule(const testsupport::ScratchDir& folder) {
        const QString module = folder.file(QStringLiteral("libkorvalith-pkcs11.so"));
        testsupport::writeAll(module, "module");
        return module;
    }
    // The agent's line once the module is in `database`.
    static QString nssAddedLine(const QString& database) {
        return QStringLiteral("INFO NSS: modulul Korvalith adăugat în ") + database;
    }

    // --- what a previous run left --------------------------------------------

    // The credential's certificate stored under the container name.
    void storeCertificate(const QString& name = container) {
        CertificateManager::createDirectoriesIfNeeded();
        CertificateManager::saveCertificate(service.certificateDer(credentialID), name);
    }
    // Signed in with the password grant and remembered, as an import leaves it;
    // the client holds the tokens in memory.
    void signIn(bool staySignedIn) {
        const auto outcome = testsupport::finish(rest->login(service.defaultUser().email, service.defaultUser().password));
        ASSERT_TRUE(outcome.done && !outcome.error);
        RemoteSessionStore::save(service.defaultUser().email, credentialID, outcome.value.value_or(std::nullopt),
                                 staySignedIn);
    }
    static void writeMarker() {
        CertificateManager::createDirectoriesIfNeeded();
        testsupport::writeAll(AppDelegate::sessionMarkerURL(), {});
    }
    static bool markerExists() { return QFile::exists(AppDelegate::sessionMarkerURL()); }
    static void storeOneTimeCode() {
        PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("1234"),
                                 QDateTime::currentDateTimeUtc().addSecs(3600));
    }

    // --- what the agent left -----------------------------------------------------

    static bool tokenConfigurationExists() { return QFile::exists(tokenconfiguration::path()); }
    // The stored session's item as the store holds it, read past the agent's
    // own code (which reads an ended session as none).
    std::optional<QByteArray> storedSessionItem() const {
        const auto found = secrets.items.find(
            {QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount)});
        if (found == secrets.items.end()) return std::nullopt;
        return found->second;
    }
    // True when the client still holds a valid access token in memory: its
    // next call needs neither a refresh nor a new sign-in.
    bool clientHoldsAnAccessToken() {
        service.clearRequests();
        const auto outcome = testsupport::finish(rest->accessToken());
        return outcome.done && !outcome.error && service.requestsTo(fakes::FakeSigningService::tokenPath).isEmpty();
    }

    // --- the menu --------------------------------------------------------------

    // The menu's item with this text key, after the menu was filled.
    static QAction* menuItem(MenuBarController& menu, const char* key) {
        menu.rebuildMenu();
        for (QAction* action : menu.menu()->actions())
            if (action->objectName() == QLatin1String(key)) return action;
        return nullptr;
    }

    // --- the panel -------------------------------------------------------------

    template <typename T = QWidget>
    T* panelWidget(const char* name) const {
        return delegate->signController().window()->findChild<T*>(QString::fromLatin1(name));
    }
    // Types the PIN and presses Sign, once the requirements are known.
    void signWithPin(const QString& pin = QStringLiteral("1234")) {
        ASSERT_TRUE(testsupport::spinUntil([&] { return delegate->signController().areAuthRequirementsLoaded(); }));
        panelWidget<QLineEdit>("pinField")->setText(pin);
        panelWidget<QPushButton>("signButton")->click();
    }

    static QByteArray digest() { return QCryptographicHash::hash("the document to sign", QCryptographicHash::Sha256); }
    static std::string digestBase64() { return digest().toBase64().toStdString(); }

    static void clearFiles() {
        QFile::remove(AppDelegate::sessionMarkerURL());
        QFile::remove(RemoteSessionStore::endedMarkerPath());
    }

    ManualClock time;
    fakes::FakeSigningService service{time};
    std::unique_ptr<RestService> rest;
    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    FakeNotificationCenter center;
    NotificationService notifications{center};
    FakeRequesterLookup requesters;
    FollowingBrowser browser;
    FakeServiceManagement services;
    FakeUrlOpener urlOpener;
    FakeSystemTray tray;
    FakeLaunchctl launchctl;
    FakeWorkspace workspace;
    FakePowerOffNotifier powerOff;
    FakeDistributedNotificationCenter distributed;
    FakeReopenService reopen;
    FakeTokenDatabases nss;
    UpdateGate gate{QStringLiteral("100")};
    UpdatePolicyMonitor monitor{[this] {
        UpdatePolicyMonitor::Environment environment;
        environment.clock = &time;
        environment.gate = &gate;
        return environment;
    }()};
    UpdaterController updater{[this] {
        UpdaterController::Environment environment;
        environment.urlOpener = &urlOpener;
        environment.gate = &gate;
        return environment;
    }()};
    int quits = 0;
    std::unique_ptr<AppDelegate> delegate;
};

}  // namespace delegatetest
