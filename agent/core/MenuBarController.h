#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/windows/Alert.h"
#include "agent/windows/RestSignInController.h"

#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <qcoro/qcorotask.h>

class CertificateInfoWindowController;
class NotificationService;
class QAction;
class QMenu;
class QSystemTrayIcon;
class RestCertificateSelectionWindowController;
class RestService;
class UpdateGate;
class UpdaterController;
class WelcomeWindowController;
namespace platform {
class Clock;
class ServiceManagement;
class SystemTray;
class UrlOpener;
}  // namespace platform

// The agent's one permanent interface: its icon in the panel's tray and the
// menu behind it. The menu holds no state of its own: it is rebuilt from the
// stored certificates, the stored session, the login item and the update gate
// every time it opens. Main thread only; every alert is asynchronous.
class MenuBarController : public QObject {
    Q_OBJECT

public:
    // What tests replace; nullptr (or empty) is the process's own.
    struct Environment {
        RestService* service = nullptr;  // the switch flow's listing
        RestSignInController::Environment signIn;
        NotificationService* notifications = nullptr;
        platform::Clock* clock = nullptr;  // expiry in the menu, the chooser's dates
        UpdateGate* gate = nullptr;
        UpdaterController* updater = nullptr;
        platform::ServiceManagement* serviceManagement = nullptr;  // the login item
        platform::UrlOpener* urlOpener = nullptr;                  // the login items' place
        platform::SystemTray* tray = nullptr;
        // Shown by openMenu where the menu cannot be shown; nullptr: one of the controller's own.
        WelcomeWindowController* welcome = nullptr;
        std::function<void()> terminate;  // empty: platform::quitApplication
        // Ends the keyring calls of a sign-in or a switch that runs (the
        // agent's stop); the sign-in's own, when it names none, is this one.
        std::stop_token keyringStop;
    };

    static inline const QString productName = QStringLiteral("Korvalith");
    // What reading the stored session may take at one opening of the menu.
    static constexpr std::chrono::milliseconds sessionReadBudget{1000};
    // What the keyring calls of one action on the stored session (remember
    // me, switching the certificate) may take together; none prompts.
    static constexpr std::chrono::milliseconds sessionActionBudget{1000};

    explicit MenuBarController(Environment environment, QObject* parent = nullptr);
    ~MenuBarController() override;

    // Set by the application delegate: ends the session (sign out).
    std::function<void()> onRemoveCertificate;
    // Set by the application delegate: the user chose another certificate,
    // which is about to be installed; the session signed with so far ends.
    std::function<void()> onCertificateSwitching;

    // The icon and tool tip from the update gate.
    void refreshStatusItem();
    // Empties the menu and fills it again from what is stored now.
    void rebuildMenu();
    // Lets the user pick another credential of the signed-in account and installs it.
    void switchCertificate();
    // On the next turn of the event loop, the menu where menuOpening() says.
    void openMenu();

    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QMenu* menu() const { return menu_.get(); }
    RestSignInController& importController() { return *importController_; }
    CertificateInfoWindowController& infoController() { return *infoController_; }
    RestCertificateSelectionWindowController& selectionController() { return *selectionController_; }
    // The menu's own alert on screen, if any (switch flow).
    Alert* currentAlert() const { return alert_; }

private:
    using Session = RemoteSessionStore::Session;

    void menuNeedsUpdate();
    void didTapImport();
    void didTapSwitchCertificate();
    void didTapShowInfo();
    void didTapRemove();
    void didTapQuit();
    void didTapCheckForUpdates();
    void didToggleRememberMe();
    void didToggleStartAtLogin();
    void didSelectSystemLanguage();
    void didSelectLanguage(QAction* sender);
    void didChooseCredential(const std::optional<rest::CredentialInfo>& chosen, const Session& session);

    QCoro::Task<> refreshCredentials(Session session);
    QCoro::Task<> install(rest::CredentialInfo credential, QString email);
    QCoro::Task<> confirmStaySignedIn();
    void fillLanguageMenu(QMenu* languageMenu);
    void presentMenu();
    void showOnlyOneCertificate();
    void showAlert(QMessageBox::Icon icon, const QString& informative);
    std::function<void(std::optional<rest::CredentialInfo>)> choiceHandler(const Session& session);

    UpdateGate& gate() const;
    UpdaterController& updater() const;
    platform::ServiceManagement& serviceManagement() const;
    platform::SystemTray& tray() const;
    platform::Clock& clock() const;
    WelcomeWindowController& welcome();

    Environment environment_;
    QSystemTrayIcon* statusItem_ = nullptr;
    std::unique_ptr<RestSignInController> importController_;
    std::unique_ptr<CertificateInfoWindowController> infoController_;
    std::unique_ptr<RestCertificateSelectionWindowController> selectionController_;
    std::unique_ptr<QMenu> menu_;
    QPointer<QMenu> languageMenu_;
    std::unique_ptr<WelcomeWindowController> ownWelcome_;
    QPointer<Alert> alert_;
    bool builtForOpening_ = false;  // while presentMenu shows the menu it has just built
    // Expires with the controller: a task that resumes after that touches nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Where the menu's top-left corner goes for the tray icon at `icon`: under the
// icon when the menu fits below it on `screen`, else above it; its left edge
// on the icon's, moved left as far as the screen's right edge needs.
QPoint menuPosition(const QRect& icon, const QSize& menu, const QRect& screen);

// Where openMenu (and a click on the icon) shows the menu: at the tray icon
// when the tray tells its place (an XEmbed tray does); at the pointer where
// the window system places a free menu where asked (X11, with a
// status-notifier tray or none). Where it places none (Wayland) the welcome
// window comes instead: with a tray it points at the icon; without one the
// menu opens inside it, the only window a Wayland menu can hang from.
enum class MenuOpening { atIcon, atPointer, welcomeWindow, inWelcomeWindow };
MenuOpening menuOpening(bool trayAvailable, bool iconPlaceKnown, bool freeMenusPlaced);

// A certificate or server text as a menu title: "&" shows as itself instead of
// marking a shortcut letter, and a tab does not split off a shortcut column.
QString menuTitle(const QString& text);
