#pragma once

#include "agent/foundation/Localizer.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/service/BrowserSignIn.h"
#include "agent/service/RestService.h"
#include "agent/windows/Alert.h"
#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "platform/activation/ActivationPolicy.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stop_token>

class NotificationService;

// Carries the menu's sign-in from the first click to an installed
// certificate: the browser sign-in, the token exchange, the listing, the
// chooser when there are several credentials, the installation, the
// stay-signed-in offer and the closing notification or warning. It has no
// window of its own; it shows alerts and its own chooser.
//
// The new user's tokens are adopted only once their certificate is
// installed: a sign-in that fails, times out or is cancelled on the way
// leaves the client with the tokens of the session that is stored.
class RestSignInController : public QObject {
    Q_OBJECT

public:
    class SignInError final : public LocalizedError {
    public:
        enum class Kind { noCredentials };
        explicit SignInError(Kind kind = Kind::noCredentials) : kind_(kind) {}
        Kind kind() const { return kind_; }
        std::optional<QString> errorDescription() const override;

    private:
        Kind kind_;
    };

    struct Environment {
        RestService* service = nullptr;  // nullptr: RestService::shared()
        // A new browser sign-in for each flow; empty: BrowserSignIn with the service.
        std::function<std::unique_ptr<BrowserSignIn>(RestService&)> makeBrowser;
        NotificationService* notifications = nullptr;  // nullptr: NotificationService::shared()
        platform::Clock* clock = nullptr;              // the chooser's; nullptr: the system's
        // Ends the keyring calls of a flow that runs (the agent's stop).
        std::stop_token keyringStop;
    };

    RestSignInController();
    explicit RestSignInController(Environment environment, QObject* parent = nullptr);
    ~RestSignInController() override;

    // Starts the flow. While one runs, brings what it shows forward instead.
    void show();
    // Called after every successful installation, before the stay-signed-in offer.
    std::function<void()> onImported;

    bool inProgress() const { return inProgress_; }
    RestCertificateSelectionWindowController& selectionController() { return *selectionController_; }
    // The alert on screen, if any.
    Alert* currentAlert() const { return alert_; }

private:
    QCoro::Task<> signIn(BrowserSignIn* browser);
    void handleSignedIn(const QList<rest::CredentialInfo>& credentials, const std::optional<QString>& email,
                        std::shared_ptr<RestService> trial);
    QCoro::Task<> install(rest::CredentialInfo credential, std::optional<QString> email,
                          std::shared_ptr<RestService> trial);
    void offerStaySignedIn(const RestCertificateInstaller::InstallResult& result);
    QCoro::Task<> confirmStaySignedIn(RestCertificateInstaller::InstallResult result);
    QCoro::Task<> rememberStaySignedIn(bool staySignedIn, RestCertificateInstaller::InstallResult result);
    void finishImport(const RestCertificateInstaller::InstallResult& result);
    void presentError(const QString& text);
    void reset();
    void bringToFront();
    void bringRunningForward();

    RestService& service_;
    Environment environment_;
    std::optional<platform::ActivationPolicy> savedActivationPolicy_;
    bool inProgress_ = false;
    std::unique_ptr<BrowserSignIn> browser_;
    std::unique_ptr<RestCertificateSelectionWindowController> selectionController_;
    QPointer<Alert> alert_;
    // The keyring calls of the running flow, off the main thread.
    KeyringAction keyring_;
    // Expires with the controller: a task that resumes after that touches nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Re-saves the stored session with the given stay-signed-in flag and nothing
// else changed; nothing is written when no session is stored. While the store
// does not answer, the session the agent holds is re-saved, and held for it.
void resaveStaySignedIn(bool staySignedIn);

// The presence check before a session is kept across restarts, with the
// stay-signed-in reason; true only when the user confirmed it.
QCoro::Task<bool> presenceConfirmsStayingSignedIn();
