/*
 * Runs the menu's sign-in as a chain of coroutines and callbacks. show starts a browser sign-in;
 * signIn exchanges the returned code for tokens that are applied only to a detached trial client,
 * which lists the credentials; handleSignedIn installs the only one or opens the chooser; install
 * installs its certificate and only then hands the trial's session to the shared service; the
 * stay-signed-in offer, presence check and keyring re-save lead to finishImport. Every way out,
 * whether cancelled, timed out, failed, ended or done, ends in reset, sometimes after an alert is
 * dismissed. Each coroutine holds alive_ weakly and touches nothing after an await once it has
 * expired.
 */
#include "agent/windows/RestSignInController.h"

#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/RestCertificateImportWindowController.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/windows/WindowLevel.h"

using ListenerError = LoopbackOAuthListener::ListenerError;

// The only Kind is noCredentials, so every SignInError reads as the no-credentials text whatever
// kind it carries.
std::optional<QString> RestSignInController::SignInError::errorDescription() const {
    return L(QStringLiteral("error.rest.noCredentials"));
}

// Reached only from rememberStaySignedIn, through the flow's KeyringAction.
void resaveStaySignedIn(bool staySignedIn) {
    // One decision on the session as it is when the store takes it: not
    // answered, it is held with the session the agent holds.
    RemoteSessionStore::setStaySignedIn(staySignedIn);
}

// Any exception from the biometric unlock turns into false, so the caller always gets a plain yes
// or no and never has to catch.
QCoro::Task<bool> presenceConfirmsStayingSignedIn() {
    try {
        co_await RestService::unlockWithBiometrics(L(QStringLiteral("touchId.reason.staySignedIn")));
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// An empty Environment means the shared service, the default browser sign-in, the shared
// notification service and the system clock.
RestSignInController::RestSignInController() : RestSignInController(Environment{}) {}

// service_ is bound from the parameter before environment_ takes it by move. The chooser is made
// after environment_ is set, so it reads the clock from the moved member.
RestSignInController::RestSignInController(Environment environment, QObject* parent)
    : QObject(parent),
      service_(environment.service ? *environment.service : RestService::shared()),
      environment_(std::move(environment)),
      selectionController_(std::make_unique<RestCertificateSelectionWindowController>(
          environment_.clock ? *environment_.clock : platform::Clock::system())) {}

// A flow still running when the controller goes leaves no alert behind and no changed activation
// policy; alive_ expires with the controller, so pending tasks stop at their next check.
RestSignInController::~RestSignInController() {
    if (alert_) alert_->deleteLater();
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

// A second click while a flow runs only raises its alert or chooser. Each new flow gets a fresh
// KeyringAction built from the stop token and a fresh browser, both owned here until reset.
void RestSignInController::show() {
    if (inProgress_) {
        bringRunningForward();
        return;
    }
    inProgress_ = true;
    keyring_ = KeyringAction(environment_.keyringStop);
    bringToFront();
    browser_ = environment_.makeBrowser ? environment_.makeBrowser(service_) : std::make_unique<BrowserSignIn>(service_, BrowserSignIn::Options{});
    // The task is not awaited: the flow carries on by itself and always ends in reset, directly or
    // through an alert.
    signIn(browser_.get());
}

// Saved once per flow; reset clears it, so the next flow saves the policy again and a repeated
// call does not overwrite the first saved value.
void RestSignInController::bringToFront() {
    // Nothing of ours is on screen yet; the browser comes first.
    if (!savedActivationPolicy_) {
        savedActivationPolicy_ = platform::activationPolicy();
        platform::setActivationPolicy(platform::ActivationPolicy::regular);
    }
}

void RestSignInController::bringRunningForward() {
    if (alert_) {
        platform::bringToFront(alert_);
        return;
    }
    if (selectionController_->isOpen()) selectionController_->bringToFront();
}

QCoro::Task<> RestSignInController::signIn(BrowserSignIn* browser) {
    const std::weak_ptr<int> alive = alive_;
    RestService& service = service_;
    std::exception_ptr failure;
    bool cancelled = false;
    QList<rest::CredentialInfo> credentials;
    RestService::PendingTokens pending;
    // The new user's session until their certificate is in: the shared client
    // and the stored session stay the previous user's.
    std::shared_ptr<RestService> trial = service.detachedClient();
    try {
        const BrowserSignIn::Callback callback = co_await browser->run(std::nullopt);
        // The browser step may take minutes; a controller gone by then gets no exchange.
        if (alive.expired()) co_return;
        // The exchange leaves the stored session alone: the tokens reach only the trial client.
        pending = co_await service.exchangeAuthorizationCodeUncommitted(callback.code, callback.redirectURI,
                                                                      callback.codeVerifier);
        trial->applyTokens(pending.token);
        // Credentials without certificates are filtered out; an empty result is thrown so it takes
        // the same alert path as any other failure.
        credentials = RestCertificateImportWindowController::credentialsWithCertificates(
            co_await trial->listCredentials());
        if (credentials.isEmpty()) throw SignInError(SignInError::Kind::noCredentials);
    } catch (const ListenerError& error) {
        // A listener timeout ends the flow quietly like a cancellation; every other listener error
        // gets an alert.
        if (error.kind() == ListenerError::timeout) cancelled = true;
        else failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked again because the failing paths also suspended before reaching here.
    if (alive.expired()) co_return;
    if (cancelled) {
        reset();
        co_return;
    }
    if (failure) {
        // Rethrown only to reach the std::exception for userMessage; anything else is shown as
        // "?".
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            presentError(userMessage(error));
        } catch (...) {
            presentError(QStringLiteral("?"));
        }
        co_return;
    }
    handleSignedIn(credentials, pending.email, std::move(trial));
}

void RestSignInController::handleSignedIn(const QList<rest::CredentialInfo>& credentials,
                                          const std::optional<QString>& email, std::shared_ptr<RestService> trial) {
    // The count and cache are written before any choice; the signature panel shows its change
    // button only when this count is at least 2.
    RemoteSessionStore::setCredentialCount(int(credentials.size()));
    CredentialListCache::save(credentials);
    // With two or more credentials the chooser opens with nothing preselected; its completion
    // holds the trial client alive until a choice. Cancelling ends the flow with the previous
    // session's tokens untouched. signIn never gets here with an empty list, so first() has an
    // element.
    if (credentials.size() >= 2) {
        const std::weak_ptr<int> alive = alive_;
        selectionController_->choose(credentials, std::nullopt,
                                     [this, alive, email, trial](std::optional<rest::CredentialInfo> chosen) {
                                         if (alive.expired()) return;
                                         if (!chosen) {
                                             reset();
                                             return;
                                         }
                                         install(*chosen, email, trial);
                                     });
        return;
    }
    install(credentials.first(), email, std::move(trial));
}

QCoro::Task<> RestSignInController::install(rest::CredentialInfo credential, std::optional<QString> email,
                                            std::shared_ptr<RestService> trial) {
    const std::weak_ptr<int> alive = alive_;
    // A copy held for this task, so the keyring calls below use this flow's KeyringAction
    // throughout.
    const KeyringAction keyring = keyring_;
    RestCertificateInstaller::InstallResult result;
    std::optional<QString> failure;
    try {
        // The refresh token as it is now: a refresh during the listing may have rotated it.
        result = co_await RestCertificateInstaller::install(credential, email, trial->refreshTokenInMemory(), keyring);
    } catch (const std::exception& error) {
        failure = userMessage(error);
    }
    if (alive.expired()) co_return;
    // A failed installation drops the trial client, so the service keeps the stored session's
    // tokens.
    if (failure) {
        presentError(*failure);
        co_return;
    }
    // Signed out meanwhile: the new user's session ended with it.
    if (result.sessionEnded) {
        reset();
        co_return;
    }
    // The stored session now names the new user (or is held for the store
    // as the session the agent holds): the client takes their tokens.
    service_.takeSession(*trial);
    // The installed session's email is saved as the username and the previous user cleared, both
    // through the keyring and awaited before onImported runs.
    QCoro::Task<> remembered = keyring.run([email = result.sessionEmail] {
        CredentialStore::saveUsername(email);
        CredentialStore::clearPreviousUser();
    });
    co_await remembered;
    if (alive.expired()) co_return;
    if (onImported) onImported();
    offerStaySignedIn(result);
}

void RestSignInController::offerStaySignedIn(const RestCertificateInstaller::InstallResult& result) {
    // Without a presence check, staying signed in is stored as declined and no alert is shown.
    if (!platform::presence::shared().isAvailable()) {
        rememberStaySignedIn(false, result);
        return;
    }
    const std::weak_ptr<int> alive = alive_;
    alert_ = openCertificateImportAlert(
        nullptr, QMessageBox::Warning, L(QStringLiteral("signin.stay.title")), L(QStringLiteral("signin.stay.message")),
        {L(QStringLiteral("signin.stay.confirm")), L(QStringLiteral("signin.stay.cancel"))},
        [this, alive, result](int answer) {
            if (alive.expired()) return;
            alert_.clear();
            if (answer == 0) {
                confirmStaySignedIn(result);
                return;
            }
            rememberStaySignedIn(false, result);
        },
        QIcon::fromTheme(QStringLiteral("auth-fingerprint-symbolic")));
}

QCoro::Task<> RestSignInController::confirmStaySignedIn(RestCertificateInstaller::InstallResult result) {
    const std::weak_ptr<int> alive = alive_;
    // A refused or failed presence check stores false, the same as declining.
    const bool confirmed = co_await presenceConfirmsStayingSignedIn();
    if (alive.expired()) co_return;
    rememberStaySignedIn(confirmed, result);
}

QCoro::Task<> RestSignInController::rememberStaySignedIn(bool staySignedIn,
                                                         RestCertificateInstaller::InstallResult result) {
    const std::weak_ptr<int> alive = alive_;
    // Runs on keyring_, the running flow's KeyringAction, and is awaited before the closing
    // notification or warning.
    QCoro::Task<> resaved = keyring_.run([staySignedIn] { resaveStaySignedIn(staySignedIn); });
    co_await resaved;
    if (alive.expired()) co_return;
    finishImport(result);
}

void RestSignInController::finishImport(const RestCertificateInstaller::InstallResult& result) {
    // When ctkError is set the warning replaces the notification, and the flow resets only after
    // the warning is dismissed.
    if (result.ctkError) {
        const std::weak_ptr<int> alive = alive_;
        alert_ = openCertificateImportAlert(
            nullptr, QMessageBox::Warning, L(QStringLiteral("signin.window.title")),
            formatText(L(QStringLiteral("import.warning.ctkFailed")), {result.label, *result.ctkError}), {},
            [this, alive](int) {
                if (alive.expired()) return;
                alert_.clear();
                reset();
            });
        return;
    }
    NotificationService& notifications =
        environment_.notifications ? *environment_.notifications : NotificationService::shared();
    notifications.notifyImported(result.label);
    reset();
}

// Every error ends on this alert; reset waits for its dismissal, so inProgress_ stays true and a
// click on the menu raises the alert.
void RestSignInController::presentError(const QString& text) {
    const std::weak_ptr<int> alive = alive_;
    alert_ = openCertificateImportAlert(nullptr, QMessageBox::Critical, L(QStringLiteral("signin.window.title")), text,
                                        {}, [this, alive](int) {
                                            if (alive.expired()) return;
                                            alert_.clear();
                                            reset();
                                        });
}

// Each step checks what it undoes, so calling reset twice, or before anything started, changes
// nothing more.
void RestSignInController::reset() {
    if (browser_) {
        browser_->cancel();
        browser_.reset();
    }
    inProgress_ = false;
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
}
