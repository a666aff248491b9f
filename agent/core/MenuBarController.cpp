/*
 * Puts the agent's tray icon on screen and builds its menu afresh from stored certificates, the
 * stored session, the login item and the update gate. The constructor wires the icon's click and
 * the menu's aboutToShow to rebuildMenu, directly or through presentMenu. Menu items run the
 * sign-in, info, switch and selection controllers, the updater and the keyring-backed session
 * store. The switch flow and the remember-me confirmation run as coroutines, and each one checks
 * the alive_ token after every wait. Every action that changes stored state ends by rebuilding the
 * menu, so its checkmarks and lines show what is stored rather than what was clicked.
 */
#include "agent/core/MenuBarController.h"

#include "agent/core/HelperBootstrap.h"
#include "agent/core/TrayIcon.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdaterController.h"
#include "agent/core/WelcomeWindowController.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/service/RestService.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/CertificateInfoWindowController.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "platform/clock/Clock.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/secrets/SecretStore.h"
#include "platform/session/ApplicationQuit.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "platform/tray/SystemTray.h"
#include "platform/urlopener/UrlOpener.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace {

// The fixed names of the languages, each in itself.
QString languageName(AppLanguage language) {
    return language == AppLanguage::romanian ? QStringLiteral("Română") : QStringLiteral("English");
}

// Starts from the sign-in's own environment and fills only the parts it leaves unset from the
// controller's. An empty stop_token reports stop_possible() as false, so in that case the agent's
// keyring stop is taken.
RestSignInController::Environment signInEnvironment(const MenuBarController::Environment& environment) {
    RestSignInController::Environment signIn = environment.signIn;
    if (!signIn.service) signIn.service = environment.service;
    if (!signIn.notifications) signIn.notifications = environment.notifications;
    if (!signIn.clock) signIn.clock = environment.clock;
    if (!signIn.keyringStop.stop_possible()) signIn.keyringStop = environment.keyringStop;
    return signIn;
}

}  // namespace

// Worked example: an icon at x 1900..1923, y 0..23, a 200×300 menu and a 1920×1080 screen give x =
// max(0, min(1900, 1720)) = 1720. The menu fits below (24 + 300 ≤ 1080), so y = 24. For an icon at
// y 1056..1079 it does not fit, so y = max(0, 1056 − 300) = 756.
QPoint menuPosition(const QRect& icon, const QSize& menu, const QRect& screen) {
    const int x = std::max(screen.left(), std::min(icon.left(), screen.right() + 1 - menu.width()));
    // QRect's right() and bottom() are the last pixel inside, hence the +1 on both sides.
    const bool fitsBelow = icon.bottom() + 1 + menu.height() <= screen.bottom() + 1;
    const int y = fitsBelow ? icon.bottom() + 1 : std::max(screen.top(), icon.top() - menu.height());
    return {x, y};
}

// The checks run in order of preference. A known icon place wins even where free menus would be
// placed, and the welcome-window cases are left only when neither holds.
MenuOpening menuOpening(bool trayAvailable, bool iconPlaceKnown, bool freeMenusPlaced) {
    if (trayAvailable && iconPlaceKnown) return MenuOpening::atIcon;
    if (freeMenusPlaced) return MenuOpening::atPointer;
    return trayAvailable ? MenuOpening::welcomeWindow : MenuOpening::inWelcomeWindow;
}

QString menuTitle(const QString& text) {
    // Text from outside: on one line, and no wider than a long address (nor
    // than half the screen).
    QString title = certificatewindowstyle::shownName(text);
    // Example: an average character width of 7 px gives 420 px, which stays 420 beside a 1920 px
    // screen's cap of 960. The middle of the text gives way, so both ends stay readable.
    const QFontMetrics metrics(QApplication::font("QMenu"));
    int room = metrics.averageCharWidth() * 60;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) room = std::min(room, screen->availableGeometry().width() / 2);
    title = metrics.elidedText(title, Qt::ElideMiddle, room);
    // A doubled ampersand is shown as one literal ampersand instead of underlining the next
    // letter.
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return title;
}

MenuBarController::MenuBarController(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    // Created first, because refreshStatusItem below already sets its icon and tool tip.
    statusItem_ = new QSystemTrayIcon(this);
    importController_ = std::make_unique<RestSignInController>(signInEnvironment(environment_));
    infoController_ = std::make_unique<CertificateInfoWindowController>();
    selectionController_ = std::make_unique<RestCertificateSelectionWindowController>(clock());
    refreshStatusItem();
    // The weak token expires with the controller, so an import finishing after destruction does
    // nothing.
    importController_->onImported = [alive = std::weak_ptr<int>(alive_), this] {
        if (!alive.expired()) rebuildMenu();
    };
    // Made after the controllers and before the first rebuildMenu, which returns early while menu_
    // is still null.
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("statusMenu"));
    // A context-menu opening also rebuilds here; presentMenu's own openings skip this through
    // builtForOpening_.
    connect(menu_.get(), &QMenu::aboutToShow, this, &MenuBarController::menuNeedsUpdate);
    statusItem_->setContextMenu(menu_.get());
    // A left click opens the menu too, as a click on the panel icon does elsewhere.
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) presentMenu();
    });
    rebuildMenu();
    statusItem_->show();
}

MenuBarController::~MenuBarController() {
    // The alert has no parent, so nothing else deletes it. The QPointer is null once it has closed
    // and gone.
    if (alert_) alert_->deleteLater();
}

// --- Environment --------------------------------------------------------------

UpdateGate& MenuBarController::gate() const {
    // Each accessor below falls back to the process-wide instance when the environment names none.
    return environment_.gate ? *environment_.gate : UpdateGate::shared();
}

UpdaterController& MenuBarController::updater() const {
    return environment_.updater ? *environment_.updater : UpdaterController::shared();
}

platform::ServiceManagement& MenuBarController::serviceManagement() const {
    return environment_.serviceManagement ? *environment_.serviceManagement : platform::ServiceManagement::system();
}

platform::SystemTray& MenuBarController::tray() const {
    return environment_.tray ? *environment_.tray : platform::SystemTray::system();
}

platform::Clock& MenuBarController::clock() const {
    return environment_.clock ? *environment_.clock : platform::Clock::system();
}

WelcomeWindowController& MenuBarController::welcome() {
    // The environment's window wins. Otherwise one is built on first use and kept for the
    // controller's lifetime.
    if (environment_.welcome) return *environment_.welcome;
    if (!ownWelcome_) {
        WelcomeWindowController::Environment welcomeEnvironment;
        // Passed through as they stand, nullptr included, so the welcome window resolves its own
        // defaults.
        welcomeEnvironment.serviceManagement = environment_.serviceManagement;
        welcomeEnvironment.urlOpener = environment_.urlOpener;
        welcomeEnvironment.tray = environment_.tray;
        ownWelcome_ = std::make_unique<WelcomeWindowController>(welcomeEnvironment);
    }
    return *ownWelcome_;
}

// --- Status item and menu -------------------------------------------------------

void MenuBarController::refreshStatusItem() {
    // Dereferencing requirement below relies on it being set whenever an update is required.
    const bool required = gate().isUpdateRequired();
    statusItem_->setIcon(trayicon::icon(required ? trayicon::Variant::updateRequired : trayicon::Variant::normal));
    const auto requirement = gate().requirement();
    // The version comes from the update feed: shown as written, never as markup.
    statusItem_->setToolTip(required ? certificatewindowstyle::plainToolTip(
                                           formatText(L(QStringLiteral("update.required.menu")), {requirement->version}))
                                     : productName);
}

void MenuBarController::menuNeedsUpdate() {
    // Built for this opening a moment ago: the session is read once per opening.
    if (!builtForOpening_) rebuildMenu();
}

void MenuBarController::rebuildMenu() {
    // Guards the call that can come before the constructor has made the menu.
    if (!menu_) return;
    // Later, not now: the item whose action got us here may be among them.
    for (QAction* action : menu_->actions()) {
        menu_->removeAction(action);
        // The language submenu's action is left out here; it goes with the submenu itself, which
        // is deleted just below.
        if (!languageMenu_ || action != languageMenu_->menuAction()) action->deleteLater();
    }
    if (languageMenu_) languageMenu_->deleteLater();

    // Disabled entries act as text lines. The object name lets each line be found by its key.
    const auto addInformation = [this](const QString& name, const QString& title) {
        QAction* item = menu_->addAction(title);
        item->setObjectName(name);
        item->setEnabled(false);
        return item;
    };
    // Titles are localized at build time, so a language change shows after the next rebuild.
    const auto addItem = [this](const QString& key, void (MenuBarController::*action)()) {
        QAction* item = menu_->addAction(L(key));
        item->setObjectName(key);
        connect(item, &QAction::triggered, this, action);
        return item;
    };

    // The update notice and its action lead the menu whenever the gate requires one.
    if (gate().isUpdateRequired()) {
        const auto requirement = gate().requirement();
        addInformation(QStringLiteral("update.required.menu"),
                       formatText(L(QStringLiteral("update.required.menu")), {menuTitle(requirement->version)}));
        addItem(QStringLiteral("update.required.menuAction"), &MenuBarController::didTapCheckForUpdates);
        menu_->addSeparator();
    }

    const QStringList containers = CertificateManager::allContainerNames();
    const bool hasCertificate = !containers.isEmpty();
    QStringList names;
    QStringList emails;
    QStringList expiries;
    // Every container adds a name, even one whose info cannot be read, so the count of names
    // matches the count of certificates.
    for (const QString& container : containers) {
        const std::optional<CertificateInfo> info = CertificateManager::info(container);
        // Each on its own bound, so that several never crowd one another out;
        // the certificate's name as the other windows show it, not its file's
        // label, and set apart from the others and the line's own words.
        names << certificatewindowstyle::isolatedName(menuTitle(certificatewindowstyle::certificateName(info, container)));
        if (!info) continue;
        // An address that names no account shows no line.
        for (const QString& email : info->emails())
            if (const QString shown = certificatewindowstyle::shownAddress(email); !shown.isEmpty() && !emails.contains(shown))
                emails << shown;
        // Only certificates that have an expiry text contribute one; the line is left out when
        // none does.
        if (const auto expiry = info->expiryMenuText(clock())) expiries << *expiry;
    }
    if (hasCertificate)
        addInformation(QStringLiteral("menu.certificate"),
                       formatText(L(QStringLiteral("menu.certificate")), {names.join(QStringLiteral(", "))}));
    else
        addInformation(QStringLiteral("menu.noCertificate"), L(QStringLiteral("menu.noCertificate")));
    for (const QString& email : emails) addInformation(QStringLiteral("menu.email"), menuTitle(email));
    if (!expiries.isEmpty())
        addInformation(QStringLiteral("menu.expires"),
                       formatText(L(QStringLiteral("menu.expires")), {expiries.join(QStringLiteral(", "))}));
    menu_->addSeparator();

    addItem(QStringLiteral("menu.certificateInfo"), &MenuBarController::didTapShowInfo)->setEnabled(hasCertificate);
    if (!hasCertificate) addItem(QStringLiteral("menu.signIn"), &MenuBarController::didTapImport);
    // The menu opens at once, without asking anyone: a locked keyring shows here as no session.
    const RemoteSessionStore::Lookup stored = [] {
        const platform::SecretStoreBudget withoutPrompt(sessionReadBudget);
        return RemoteSessionStore::lookup();
    }();
    const std::optional<Session> session = stored.session;
    // A choice to stay signed in that the keyring has not taken yet shows as made.
    const std::optional<Session> chosen =
        stored.unanswered && RemoteSessionStore::heldStaySignedIn() ? RemoteSessionStore::lastKnown() : session;
    // Decided on the answered session alone: an unanswered keyring hides the switch item.
    if (session) addItem(QStringLiteral("menu.switchCertificate"), &MenuBarController::didTapSwitchCertificate);
    if (hasCertificate) addItem(QStringLiteral("menu.signOut"), &MenuBarController::didTapRemove);
    menu_->addSeparator();

    languageMenu_ = menu_->addMenu(L(QStringLiteral("menu.language")));
    languageMenu_->setObjectName(QStringLiteral("languageMenu"));
    languageMenu_->menuAction()->setObjectName(QStringLiteral("menu.language"));
    // Refilled on each rebuild, since the old submenu was scheduled for deletion above.
    fillLanguageMenu(languageMenu_);

    QAction* startAtLogin = addItem(QStringLiteral("menu.startAtLogin"), &MenuBarController::didToggleStartAtLogin);
    startAtLogin->setCheckable(true);
    // The checkmark comes from the service's current state, not from the last click.
    startAtLogin->setChecked(startsAtLogin(serviceManagement()));

    if (hasCertificate && chosen) {
        QAction* rememberMe = addItem(QStringLiteral("menu.rememberMe"), &MenuBarController::didToggleRememberMe);
        rememberMe->setCheckable(true);
        rememberMe->setChecked(chosen->staySignedIn);
        // On stays switchable so that it can be turned off without a presence check.
        rememberMe->setEnabled(chosen->staySignedIn || platform::presence::shared().isAvailable());
    }
    menu_->addSeparator();

    addItem(QStringLiteral("menu.checkForUpdates"), &MenuBarController::didTapCheckForUpdates);
    addItem(QStringLiteral("menu.quit"), &MenuBarController::didTapQuit)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void MenuBarController::fillLanguageMenu(QMenu* languageMenu) {
    const std::optional<AppLanguage> override = Localizer::shared().languageOverride();
    // One choice of three: the desktop's style marks them as such.
    auto* choices = new QActionGroup(languageMenu);
    choices->setExclusive(true);
    QAction* system = languageMenu->addAction(L(QStringLiteral("menu.language.system")));
    choices->addAction(system);
    system->setObjectName(QStringLiteral("menu.language.system"));
    system->setCheckable(true);
    // The system item is checked exactly when no override is set; a language item is checked when
    // the override equals it.
    system->setChecked(!override);
    connect(system, &QAction::triggered, this, &MenuBarController::didSelectSystemLanguage);
    languageMenu->addSeparator();
    for (AppLanguage language : allAppLanguages) {
        QAction* item = languageMenu->addAction(languageName(language));
        choices->addAction(item);
        item->setObjectName(QStringLiteral("menu.language.") + rawValue(language));
        // The raw value carried here is what didSelectLanguage parses back.
        item->setData(rawValue(language));
        item->setCheckable(true);
        item->setChecked(override == language);
        connect(item, &QAction::triggered, this, [this, item] { didSelectLanguage(item); });
    }
}

// Deferred to the event loop, so the caller's own handling finishes before the popup opens.
void MenuBarController::openMenu() { QTimer::singleShot(0, this, &MenuBarController::presentMenu); }

void MenuBarController::presentMenu() {
    const QRect icon = statusItem_->geometry();
    // The X11 platform plugin is taken as the one where a free popup is placed where asked.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    switch (menuOpening(tray().isAvailable(), icon.isValid(), x11)) {
    case MenuOpening::atIcon: {
        // Built now so that its size is known where it is placed.
        rebuildMenu();
        // The screen under the icon's centre bounds the menu, with the primary screen as fallback
        // when none contains it.
        QScreen* screen = QGuiApplication::screenAt(icon.center());
        if (!screen) screen = QGuiApplication::primaryScreen();
        // Held only during popup(), whose aboutToShow would otherwise rebuild the just-measured
        // menu. The flag reverts when this scope ends.
        const QScopedValueRollback built(builtForOpening_, true);
        menu_->popup(menuPosition(icon, menu_->sizeHint(), screen->geometry()));
        return;
    }
    case MenuOpening::atPointer:
        menu_->popup(QCursor::pos());
        return;
    case MenuOpening::welcomeWindow:
        welcome().show();
        return;
    case MenuOpening::inWelcomeWindow:
        welcome().show();
        // The menu hangs from the welcome window when no tray exists to anchor it.
        welcome().popUpMenu(menu_.get());
        return;
    }
}

// --- Actions ------------------------------------------------------------------

void MenuBarController::didTapImport() {
    // Sign-in is refused while an update is required: the refusal is logged with the required
    // version and the updater's alert is shown instead.
    if (gate().isUpdateRequired()) {
        const auto requirement = gate().requirement();
        LogUtils::error(QStringLiteral("Autentificare refuzată — update obligatoriu la ") + requirement->version);
        updater().presentRequiredUpdateAlert(QStringLiteral("update.required.signIn"));
        return;
    }
    importController_->show();
}

void MenuBarController::didTapSwitchCertificate() { switchCertificate(); }

void MenuBarController::didTapShowInfo() { infoController_->show(); }

void MenuBarController::didTapRemove() {
    if (onRemoveCertificate) onRemoveCertificate();
    // Rebuilt so the signed-out state shows at the next opening.
    rebuildMenu();
}

void MenuBarController::didTapQuit() {
    if (environment_.terminate) environment_.terminate();
    else platform::quitApplication();
}

void MenuBarController::didTapCheckForUpdates() { updater().checkForUpdates(); }

void MenuBarController::didToggleStartAtLogin() {
    // Flips whatever the service reports now, not the menu's checkmark. The URL opener falls back
    // to the system one.
    switchStartAtLogin(!startsAtLogin(serviceManagement()), serviceManagement(),
                       environment_.urlOpener ? *environment_.urlOpener : platform::UrlOpener::system());
    // Qt has already toggled the checkmark; rebuilding restores it to the real state if the change
    // did not take.
    rebuildMenu();
}

void MenuBarController::didToggleRememberMe() {
    // The menu waits on it: a locked or silent keyring holds it a moment at most.
    const platform::SecretStoreBudget withoutPrompt(sessionActionBudget);
    const RemoteSessionStore::Lookup stored = RemoteSessionStore::lookup();
    // A keyring that does not answer: the choice is made on the session the
    // agent holds, and held until the keyring takes it.
    const std::optional<Session> session = stored.unanswered ? RemoteSessionStore::lastKnown() : stored.session;
    // With no session at all the click changes nothing; the next opening shows the real state.
    if (!session) return;
    // Turning it off needs no confirmation; turning it on goes through the presence check.
    if (session->staySignedIn) {
        RemoteSessionStore::setStaySignedIn(false);
        rebuildMenu();
        return;
    }
    // Started and left to run: the coroutine resumes on its own when the check answers.
    confirmStaySignedIn();
}

QCoro::Task<> MenuBarController::confirmStaySignedIn() {
    const std::weak_ptr<int> alive = alive_;
    const bool confirmed = co_await presenceConfirmsStayingSignedIn();
    // The controller may have been destroyed while the presence check waited.
    if (alive.expired()) co_return;
    // Loaded afresh: the session may have gone while the user was asked.
    if (confirmed) {
        const platform::SecretStoreBudget withoutPrompt(sessionActionBudget);
        RemoteSessionStore::setStaySignedIn(true);
    }
    // Rebuilt whether confirmed or not, so a refused check unchecks the item Qt had checked.
    rebuildMenu();
}

void MenuBarController::didSelectSystemLanguage() {
    Localizer::shared().setLanguageOverride(std::nullopt);
    rebuildMenu();
}

void MenuBarController::didSelectLanguage(QAction* sender) {
    const std::optional<AppLanguage> language = appLanguageFromRawValue(sender->data().toString());
    // A data string that names no known language is ignored.
    if (!language) return;
    Localizer::shared().setLanguageOverride(*language);
    rebuildMenu();
}

// --- Switching the certificate ---------------------------------------------------

std::function<void(std::optional<rest::CredentialInfo>)> MenuBarController::choiceHandler(const Session& session) {
    // The session is captured by value, so the handler still compares against the session active
    // when the switch began.
    return [alive = std::weak_ptr<int>(alive_), this, session](std::optional<rest::CredentialInfo> chosen) {
        // Logged before the alive check, so a choice made after destruction still leaves a trace.
        LogUtils::info(QStringLiteral("Switch: ales=") + (chosen ? chosen->credentialID : QStringLiteral("anulat")));
        if (alive.expired()) return;
        didChooseCredential(chosen, session);
    };
}

void MenuBarController::switchCertificate() {
    const std::optional<Session> session = [] {
        const platform::SecretStoreBudget withoutPrompt(sessionActionBudget);
        return RemoteSessionStore::load();
    }();
    if (!session) return;
    const QList<rest::CredentialInfo> cached = CredentialListCache::load();
    // With fewer than two cached credentials there is nothing to offer yet, so a loading view
    // waits for the listing. Otherwise the cached list is offered at once and marked as
    // refreshing.
    if (cached.size() < 2) {
        selectionController_->showLoading(session->credentialID);
    } else {
        selectionController_->choose(cached, session->credentialID, choiceHandler(*session));
        selectionController_->setRefreshing(true);
    }
    // Runs in both cases; the cache is refreshed even when it was already shown.
    refreshCredentials(*session);
}

QCoro::Task<> MenuBarController::refreshCredentials(Session session) {
    const std::weak_ptr<int> alive = alive_;
    RestService& service = environment_.service ? *environment_.service : RestService::shared();
    std::optional<QList<rest::CredentialInfo>> listed;
    QString failure;
    try {
        // Ends with the menu: nothing waits on after it.
        listed = co_await service.listCredentials(this);
    } catch (const std::exception& error) {
        failure = userMessage(error);
    }
    if (alive.expired()) co_return;
    RestCertificateSelectionWindowController& chooser = *selectionController_;
    // On failure an open chooser keeps its cached list and only stops refreshing. A loading view
    // has nothing to show, so it closes and the error is shown.
    if (!listed) {
        if (chooser.isOpen()) {
            chooser.setRefreshing(false);
        } else if (chooser.isLoading()) {
            chooser.dismissLoading();
            showAlert(QMessageBox::Warning, failure);
        }
        co_return;
    }

    QList<rest::CredentialInfo> fresh;
    QStringList offered;
    for (const rest::CredentialInfo& credential : *listed) {
        // Credentials without a certificate cannot be installed, so they are neither counted nor
        // offered.
        if (!credential.certificateDER) continue;
        fresh << credential;
        offered << credential.credentialID;
    }
    const int count = int(fresh.size());
    // The count and the cache are stored even when the chooser has since closed, ready for the
    // next switch.
    RemoteSessionStore::setCredentialCount(count);
    CredentialListCache::save(fresh);
    LogUtils::info(QStringLiteral("Switch: %1 certificate, activ=%2, oferite=%3")
                       .arg(count)
                       .arg(session.credentialID, offered.join(QLatin1Char(','))));

    if (chooser.isLoading()) {
        // Example: three listed credentials, one without a certificate, give a count of 2, and the
        // chooser opens. A count of 1 leaves nothing to switch to.
        if (count > 1) {
            chooser.choose(fresh, session.credentialID, choiceHandler(session));
        } else {
            chooser.dismissLoading();
            showOnlyOneCertificate();
        }
        co_return;
    }
    // Closed or answered meanwhile: the user has moved on.
    if (!chooser.isOpen()) co_return;
    if (count > 1) {
        chooser.update(fresh);
    } else {
        chooser.dismiss();
        showOnlyOneCertificate();
    }
}

void MenuBarController::didChooseCredential(const std::optional<rest::CredentialInfo>& chosen,
                                            const Session& session) {
    // A cancelled choice, or picking the credential already active, leaves everything as it is.
    if (!chosen || chosen->credentialID == session.credentialID) return;
    // Told before installing, so the delegate can end the current session first.
    if (onCertificateSwitching) onCertificateSwitching();
    install(*chosen, session.email);
}

QCoro::Task<> MenuBarController::install(rest::CredentialInfo credential, QString email) {
    const std::weak_ptr<int> alive = alive_;
    RestCertificateInstaller::InstallResult result;
    std::optional<QString> failure;
    try {
        // No refresh token: the installer keeps the stored one.
        result = co_await RestCertificateInstaller::install(credential, email, std::nullopt,
                                                            KeyringAction(environment_.keyringStop));
    } catch (const std::exception& error) {
        failure = userMessage(error);
    }
    if (alive.expired()) co_return;
    if (failure) {
        showAlert(QMessageBox::Warning, *failure);
        co_return;
    }
    // Rebuilt on every success, including one after which the session ended.
    rebuildMenu();
    // When the session has ended, neither the warning nor the import notice follows.
    if (result.sessionEnded) co_return;
    // The certificate is installed but its token registration failed: the warning names the label
    // and the error instead of a success notice.
    if (result.ctkError) {
        showAlert(QMessageBox::Warning,
                  formatText(L(QStringLiteral("import.warning.ctkFailed")), {result.label, *result.ctkError}));
        co_return;
    }
    (environment_.notifications ? *environment_.notifications : NotificationService::shared())
        .notifyImported(result.label);
}

void MenuBarController::showOnlyOneCertificate() {
    showAlert(QMessageBox::Information, L(QStringLiteral("switch.onlyOneCertificate")));
}

void MenuBarController::showAlert(QMessageBox::Icon icon, const QString& informative) {
    // Replaces any earlier alert pointer. The alert has no parent window and carries the switch
    // title with a single OK button.
    alert_ = openCertificateImportAlert(nullptr, icon, L(QStringLiteral("menu.switchCertificate")), informative,
                                        {L(QStringLiteral("button.ok"))}, {});
}
