#pragma once

#include "agent/core/LegacyCleanup.h"
#include "agent/core/MenuBarController.h"
#include "agent/core/SigningXPCService.h"
#include "agent/core/WelcomeWindowController.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/windows/RestSignatureWindowController.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

class NotificationService;
class RestService;
class UpdateGate;
class UpdatePolicyMonitor;
class UpdaterController;
namespace platform {
class DistributedNotificationCenter;
class PowerOffNotifier;
class ReopenService;
namespace nss {
class TokenDatabases;
}
}  // namespace platform

// The agent as a whole: it owns the signing socket and the one signature
// panel and joins them (one request at a time, refused while an update is
// required), starts everything else in a fixed order, cleans up after a run
// that ended without doing so, republishes the token when the bootstrap asks,
// and ends the user's session at quit and power-off unless the user chose to
// stay signed in. Created once by the program entry; main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // The error sent back in a signing reply.
    class SignError final : public LocalizedError {
    public:
        enum class Kind { failed, cancelled };

        // The request failed; `message` is the text for the requesting application.
        static SignError failed(QString message) { return SignError(Kind::failed, std::move(message)); }
        // The user cancelled, or the request was abandoned.
        static SignError cancelled() { return SignError(Kind::cancelled, QString()); }

        Kind kind() const { return kind_; }
        // For `failed` its message unchanged; for `cancelled` the text of "error.cancelled".
        std::optional<QString> errorDescription() const override;

    private:
        SignError(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}

        Kind kind_;
        QString message_;
    };

    // What the agent is made of; each left empty is the process's own.
    struct Environment {
        RestSignatureWindowController::Environment panel;
        WelcomeWindowController::Environment welcome;
        // What is left empty here is the delegate's own: its welcome window,
        // gate, updater, client, notifications and quit.
        MenuBarController::Environment menu;
        RestService* service = nullptr;  // the shared client, whose tokens end with the session
        UpdateGate* gate = nullptr;
        UpdatePolicyMonitor* monitor = nullptr;
        UpdaterController* updater = nullptr;
        NotificationService* notifications = nullptr;
        std::optional<LegacyCleanup::Environment> legacy;
        // SIGTERM, the session's end. Required: it must exist before the
        // delegate does, so that no stop at log-out slips past it.
        platform::PowerOffNotifier* powerOff = nullptr;
        platform::DistributedNotificationCenter* distributed = nullptr;  // the resync request
        platform::ReopenService* reopen = nullptr;                      // a second launch
        // The NSS databases the token module is kept in, and the module;
        // empty: the user's own and the installed one.
        platform::nss::TokenDatabases* tokenDatabases = nullptr;
        std::optional<QString> tokenModulePath;
        std::function<void()> quit;  // asks the application to quit; empty: platform::quitApplication
    };

    // Reasons of the session's end, for the log.
    static inline const QString userRequestReason = QStringLiteral("cerere utilizator");
    static inline const QString quitReason = QStringLiteral("închidere helper");
    static inline const QString powerOffReason = QStringLiteral("logout / oprire sesiune");
    static inline const QString uncleanStartReason = QStringLiteral("pornire după o sesiune neîncheiată");
    // What the secret-store calls of one stop (a power-off and the quit that
    // follows it) may take together; the unit's stop time-out leaves room
    // for it and the rest of the quit.
    static constexpr std::chrono::milliseconds stopSecretStoreBudget{3000};
    // What the secret-store calls of one end of session on the main thread
    // (the menu's sign-out, the start after a run that did not end its
    // session) may take together; they never prompt. A stored session they
    // cannot delete in time is ended all the same, and deleted later.
    static constexpr std::chrono::milliseconds sessionEndSecretStoreBudget{2000};
    // How long the start-up's check of the previous run waits for a secret
    // store to answer at all (a locked keyring answers that it is locked,
    // and only then is asked again with its prompt).
    static constexpr std::chrono::milliseconds startupSecretStoreBudget{5000};
    // How long a stop during the start-up's check of the previous run waits
    // for the secret store to withdraw the prompt that check caused.
    static constexpr std::chrono::milliseconds promptWithdrawalGrace{500};

    explicit AppDelegate(Environment environment);
    ~AppDelegate() override;

    // The start-up, in its fixed order. Once.
    void applicationDidFinishLaunching();
    // The quit: the session ends unless remembered (decided once with a
    // power-off before it), the signing socket closes.
    void applicationWillTerminate();
    // The session's end at log-out or shut-down; the socket keeps listening.
    // Its secret-store calls never prompt and take stopSecretStoreBudget at most.
    void handlePowerOff();
    // The bootstrap's request to publish the certificates again.
    void handleCtkResync();
    // The program opened again while the agent runs: its menu opens. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Closing the last window never ends the agent.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    // Ends an open presentation as cancelled and wipes the one-time code, the
    // stored session and the tokens in memory, and, when any certificate is
    // stored, the certificates and the token. Wherever a user who did not
    // stay signed in is signed out (sign-out, quit, power-off, the start
    // after a run that ended without deciding), it is this. Its secret-store
    // calls never prompt and take sessionEndSecretStoreBudget at most (a
    // stop's, the stop's own budget). False when the stored session could
    // not be deleted yet: it reads as ended all the same, and the session
    // marker stays for the next start.
    bool endSession(const QString& reason);
    // endSession, unless the stored session stays signed in: then only the
    // presentation, the one-time code and the tokens in memory go. When the
    // secret store does not answer, whether it stays is not known: the same
    // goes and nothing else, and the answer is false (the session marker then
    // stays for a later decision); so it is when the session's end could not
    // delete the stored session.
    bool endSessionUnlessRemembered(const QString& reason);
    void removeSessionMarker();
    // The empty file that exists while a session runs.
    static QString sessionMarkerURL();

    // The signing road: the target of the socket's requests, and the
    // completion handed to the panel for one of them.
    void handleSignRequest(const SignRequest& request, SigningXPCService::Completion completion);
    void completeSignRequest(const RestSignatureWindowController::SignResult& result,
                             const SigningXPCService::Completion& completion);

    // Ends the work the agent started beside its requests, before it exits:
    // the update checks and the publication's background loop at once; the
    // cleanup of what the predecessor and older versions left, and the
    // registration of the token module in the NSS databases, are asked to
    // end and waited for at most `grace` together: true once both have
    // ended, or when none runs; each that goes on is named in the log.
    bool stopBackgroundWork(std::chrono::milliseconds grace);

    SigningXPCService& xpcService() { return *xpcService_; }
    RestSignatureWindowController& signController() { return *signController_; }
    WelcomeWindowController& welcomeController() { return *welcomeController_; }
    // Made at its first use.
    MenuBarController& menuBarController();
    // False until the start-up is through the check of the previous run,
    // and for good when a stop came while that check waited on the secret
    // store (the keyring may ask for its password there): the start-up then
    // ended early, and the lookup it waited for may still run.
    bool launchCompleted() const { return launchCompleted_; }

signals:
    // On the main thread, once the cleanup that the start-up left running
    // beside it has ended, unless a stop ended it.
    void startupCleanupEnded();

private:
    std::optional<RemoteSessionStore::Lookup> lookUpStoredSessionUnlessStopped();
    void endSessionAtStop(const QString& reason);
    void endPresentation(const QString& reason);
    void publishAtStartOrOnRequest(const QString& failurePrefix);
    void registerTokenModuleInBackground();
    void cleanUpInBackground();

    RestService& service() const;
    UpdateGate& gate() const;
    UpdaterController& updater() const;
    UpdatePolicyMonitor& monitor() const;
    NotificationService& notifications() const;
    platform::DistributedNotificationCenter& distributed() const;
    platform::ReopenService& reopen() const;

    Environment environment_;
    std::unique_ptr<SigningXPCService> xpcService_;
    std::unique_ptr<RestSignatureWindowController> signController_;
    std::unique_ptr<WelcomeWindowController> welcomeController_;
    bool launchCompleted_ = false;
    bool sessionEndDecided_ = false;  // by a power-off or the quit
    std::optional<QString> endingReason_;  // while a session's end closes the panel
    std::unique_ptr<MenuBarController> menuBarController_;
    LegacyCleanup legacy_;
    std::stop_source tokenRegistrationStop_;
    std::future<void> tokenRegistration_;
    std::stop_source cleanupStop_;
    std::future<void> cleanup_;
    std::stop_source startupLookupStop_;
    QFuture<RemoteSessionStore::Lookup> startupLookup_;
    // Ends the keyring calls of a sign-in or a switch at the stop.
    std::stop_source keyringActionStop_;
};
