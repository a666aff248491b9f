#include "agent/core/AppDelegate.h"

#include "agent/core/HelperBootstrap.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdatePolicyMonitor.h"
#include "agent/core/UpdaterController.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/KeyringAction.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/StaleTemporaries.h"
#include "agent/foundation/TokenProvisioner.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/service/RestService.h"
#include "platform/distributed/DistributedNotificationCenter.h"
#include "platform/files/AtomicFile.h"
#include "platform/nss/TokenDatabases.h"
#include "platform/reopen/ReopenService.h"
#include "platform/secrets/SecretStore.h"
#include "platform/session/ApplicationQuit.h"
#include "platform/session/PowerOffNotifier.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <utility>

using SignResult = RestSignatureWindowController::SignResult;

namespace {

void ensureCertificateDirectory() {
    try {
        CertificateManager::createDirectoriesIfNeeded();
    } catch (const CertificateManager::FileError&) {
        // Later writes report their own errors.
    }
}

}  // namespace

std::optional<QString> AppDelegate::SignError::errorDescription() const {
    if (kind_ == Kind::cancelled) return L(QStringLiteral("error.cancelled"));
    return message_;
}

AppDelegate::AppDelegate(Environment environment)
    : environment_(std::move(environment)),
      xpcService_(std::make_unique<SigningXPCService>()),
      signController_(std::make_unique<RestSignatureWindowController>(environment_.panel)),
      welcomeController_(std::make_unique<WelcomeWindowController>(environment_.welcome)),
      legacy_(environment_.legacy ? LegacyCleanup(*environment_.legacy) : LegacyCleanup()) {}

// The registration, the cleanup and the start-up's lookup use what the
// environment lent them.
AppDelegate::~AppDelegate() {
    tokenRegistrationStop_.request_stop();
    cleanupStop_.request_stop();
    startupLookupStop_.request_stop();
    keyringActionStop_.request_stop();
    if (tokenRegistration_.valid()) tokenRegistration_.wait();
    if (cleanup_.valid()) cleanup_.wait();
    startupLookup_.waitForFinished();
    KeyringAction::awaitSteps(QDeadlineTimer(promptWithdrawalGrace));
}

bool AppDelegate::stopBackgroundWork(std::chrono::milliseconds grace) {
    monitor().stop();
    updater().stop();
    TokenProvisioner::stopBackgroundResync();
    tokenRegistrationStop_.request_stop();
    cleanupStop_.request_stop();
    const auto until = std::chrono::steady_clock::now() + grace;
    const QString seconds = QString::number(double(grace.count()) / 1000.0);
    bool ended = true;
    if (cleanup_.valid() && cleanup_.wait_until(until) != std::future_status::ready) {
        LogUtils::error(QStringLiteral("Curățarea de la pornire nu s-a oprit în %1 s — agentul se oprește fără ea").arg(seconds));
        ended = false;
    }
    if (tokenRegistration_.valid() && tokenRegistration_.wait_until(until) != std::future_status::ready) {
        LogUtils::error(QStringLiteral("NSS: înregistrarea modulului nu s-a oprit în %1 s — agentul se oprește fără ea").arg(seconds));
        ended = false;
    }
    return ended;
}

QString AppDelegate::sessionMarkerURL() { return CertificateManager::appSupportDir() + QStringLiteral("/.session-active"); }

void AppDelegate::applicationDidFinishLaunching() {
    legacy_.copyLegacyPreferencesOnce();
    // No Edit menu to install: the agent has no menu bar, and Qt's text fields
    // bring undo, redo, cut, copy, paste and select-all keys of their own.
    LogUtils::info(QStringLiteral("KorvalithHelper pornit (PID %1)").arg(QCoreApplication::applicationPid()));
    ensureCertificateDirectory();
    staletemporaries::removeAll();

    // The marker outlived the last run: it ended without its cleanup.
    if (QFile::exists(sessionMarkerURL())) {
        const std::optional<RemoteSessionStore::Lookup> stored = lookUpStoredSessionUnlessStopped();
        // Stopped meanwhile: nothing is decided, the marker stays for the next start.
        if (!stored) {
            applicationWillTerminate();
            return;
        }
        if (stored->unanswered) {
            // The marker stays: a later end of session or start decides.
            LogUtils::error(QStringLiteral("Sesiunea anterioară nu s-a închis curat, dar depozitul de secrete nu răspunde "
                                           "(%1) — păstrez certificatele până la un răspuns")
                                .arg(*stored->unanswered));
        } else if (!stored->session || !stored->session->staySignedIn) {
            // The decision the last run could not take, taken whole: a user
            // who did not stay signed in keeps no stored session either.
            LogUtils::info(QStringLiteral("Sesiunea anterioară nu s-a închis curat — curăț certificatele rămase"));
            endSession(uncleanStartReason);
        }
    }
    launchCompleted_ = true;
    // Replaced, never opened: a FIFO left in its place would block the start.
    platform::files::writeAtomically(sessionMarkerURL(), {}, 0600);

    cleanUpInBackground();
    notifications().requestAuthorization();  // goes on by itself
    const QPointer<AppDelegate> self(this);
    gate().onChange = [self] {
        if (!self) return;
        self->menuBarController().refreshStatusItem();
        self->menuBarController().rebuildMenu();
    };
    monitor().start();
    menuBarController().onRemoveCertificate = [self] {
        if (self) self->endSession(userRequestReason);
    };
    // A request prepared for the certificate being replaced is not signed with another.
    menuBarController().onCertificateSwitching = [self] {
        if (self) self->signController_->sessionEnded(SignResult::Cancelled::Reason::certificateChange);
    };
    signController_->onSwitchCertificate = [self] {
        if (self) self->menuBarController().switchCertificate();
    };

    // The session's end, then the ordinary quit: each runs once.
    connect(environment_.powerOff, &platform::PowerOffNotifier::willPowerOff, this, [this](int count) {
        if (count != 1) return;
        handlePowerOff();
        if (environment_.quit) environment_.quit();
        else platform::quitApplication();
    });

    xpcService_->onSignRequest = [self](const SignRequest& request, SigningXPCService::Completion completion) {
        if (self) self->handleSignRequest(request, std::move(completion));
    };
    xpcService_->onRequestAbandoned = [self] {
        if (self) self->signController_->abandonRequest();
    };
    xpcService_->start();

    publishAtStartOrOnRequest(QStringLiteral("CTK: sincronizare la pornire eșuată — "));
    distributed().observe(TokenProvisioner::ctkResyncNotification, this, [this] { handleCtkResync(); });
    const auto hasVisibleWindows = [] {
        for (const QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible()) return true;
        return false;
    };
    if (!reopen().listen(this, [this, hasVisibleWindows] { applicationShouldHandleReopen(hasVisibleWindows()); }))
        LogUtils::error(QStringLiteral("Reopen: numele pe magistrala de sesiune nu e disponibil — lansatorul nu ajunge la agent"));

    LogUtils::info(QStringLiteral("KorvalithHelper gata — XPC pe ") + SigningXPCService::machServiceName);
    // After the ready line: its own lines follow it.
    registerTokenModuleInBackground();
    welcomeController_->showIfNeeded();
    // Its alert says that the old version's data went: once the cleanup has ended.
    connect(this, &AppDelegate::startupCleanupEnded, this, [this] { legacy_.offerMoveToTrashOnce(); });
}

// A locked keyring asks for its password here, which is where the user
// unlocks it, and a stop (SIGTERM) meanwhile must not wait for the answer: the lookup
// runs beside the start-up, which waits for whichever comes first. A stop
// calls the lookup off, which takes its prompt off the screen, and waits a
// moment for that. nullopt when a stop has come.
std::optional<RemoteSessionStore::Lookup> AppDelegate::lookUpStoredSessionUnlessStopped() {
    // Only a stop from now on counts: the notifier may have served an earlier run.
    const int stopsBefore = environment_.powerOff->requestCount();
    startupLookup_ = KeyringAction::onOwnThread([stop = startupLookupStop_.get_token()] {
        const platform::SecretStoreStop stopping(stop);
        // A store that answers says at once what it holds, or that it is
        // locked; one that does not answer holds the start no longer than
        // the budget. Only a locked keyring is asked again, with its prompt.
        {
            const platform::SecretStoreBudget firstAnswer(startupSecretStoreBudget);
            RemoteSessionStore::Lookup answer = RemoteSessionStore::lookup();
            if (!answer.unanswered || !answer.locked) return answer;
        }
        return RemoteSessionStore::lookup();
    });
    const auto stopped = [&] { return environment_.powerOff->requestCount() > stopsBefore; };
    QEventLoop waiting;
    QFutureWatcher<RemoteSessionStore::Lookup> lookup;
    connect(&lookup, &QFutureWatcherBase::finished, &waiting, &QEventLoop::quit);
    connect(environment_.powerOff, &platform::PowerOffNotifier::willPowerOff, &waiting, &QEventLoop::quit);
    lookup.setFuture(startupLookup_);
    if (!startupLookup_.isFinished() && !stopped()) waiting.exec(QEventLoop::ExcludeUserInputEvents);
    if (!stopped()) return startupLookup_.result();
    startupLookupStop_.request_stop();
    // A further stop does not wait even that long.
    QTimer patience;
    patience.setSingleShot(true);
    connect(&patience, &QTimer::timeout, &waiting, &QEventLoop::quit);
    patience.start(promptWithdrawalGrace);
    if (!startupLookup_.isFinished()) waiting.exec(QEventLoop::ExcludeUserInputEvents);
    return std::nullopt;
}

void AppDelegate::applicationWillTerminate() {
    if (!launchCompleted_) {
        LogUtils::info(QStringLiteral("KorvalithHelper oprit înainte de finalizarea pornirii"));
        return;
    }
    endSessionAtStop(quitReason);
    xpcService_->stop();
    LogUtils::info(QStringLiteral("KorvalithHelper oprit"));
}

void AppDelegate::handlePowerOff() { endSessionAtStop(powerOffReason); }

// A power-off is followed by the quit it asks for: the session's end is
// decided once for both. Its secret-store calls share one short budget and
// never prompt: the stop waits on no person and no store that went silent.
void AppDelegate::endSessionAtStop(const QString& reason) {
    // Its calls on the store would only delay the session's.
    cleanupStop_.request_stop();
    // A sign-in's or a switch's waits on the keyring end, and their prompt
    // goes; a session they could not store is held, and the lookup below
    // writes it when the keyring answers.
    keyringActionStop_.request_stop();
    if (std::exchange(sessionEndDecided_, true)) return;
    if (!KeyringAction::awaitSteps(QDeadlineTimer(promptWithdrawalGrace)))
        LogUtils::error(QStringLiteral("Un apel către depozitul de secrete nu s-a oprit la timp — agentul se oprește fără el"));
    const platform::SecretStoreBudget budget(stopSecretStoreBudget);
    if (endSessionUnlessRemembered(reason)) removeSessionMarker();
    // Its last chance in this run: the calls above asked the keyring to
    // delete the session, and the marker is written once more.
    if (!RemoteSessionStore::recordHeldEnd())
        LogUtils::error(QStringLiteral("Deconectarea nu a putut fi notată pentru pornirea următoare (%1) — depozitul de "
                                       "secrete nu a șters sesiunea și dosarul agentului nu poate fi scris")
                            .arg(reason));
}

void AppDelegate::handleCtkResync() {
    LogUtils::info(QStringLiteral("CTK: resincronizare cerută de bootstrapper"));
    publishAtStartOrOnRequest(QStringLiteral("CTK: resincronizare eșuată — "));
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    LogUtils::info(QStringLiteral("Reopen primit (hasVisibleWindows=%1) — deschid meniul")
                       .arg(hasVisibleWindows ? QStringLiteral("true") : QStringLiteral("false")));
    menuBarController().openMenu();
    return true;
}

MenuBarController& AppDelegate::menuBarController() {
    if (!menuBarController_) {
        MenuBarController::Environment menu = environment_.menu;
        if (!menu.welcome) menu.welcome = welcomeController_.get();
        if (!menu.service) menu.service = environment_.service;
        if (!menu.notifications) menu.notifications = environment_.notifications;
        if (!menu.gate) menu.gate = environment_.gate;
        if (!menu.updater) menu.updater = environment_.updater;
        if (!menu.terminate) menu.terminate = environment_.quit;
        if (!menu.keyringStop.stop_possible()) menu.keyringStop = keyringActionStop_.get_token();
        menuBarController_ = std::make_unique<MenuBarController>(std::move(menu));
    }
    return *menuBarController_;
}

bool AppDelegate::endSession(const QString& reason) {
    // The menu waits on it: a locked or silent keyring holds it a moment at
    // most. A stop's end of session keeps the stop's budget.
    std::optional<platform::SecretStoreBudget> withoutPrompt;
    if (!platform::SecretStoreBudget::current()) withoutPrompt.emplace(sessionEndSecretStoreBudget);
    endPresentation(reason);
    staletemporaries::removeAll();
    PersistentOtpStore::clear();
    // A refresh token left behind would sign in again without a password.
    const bool sessionDeleted = RemoteSessionStore::clear();
    if (!sessionDeleted && !RemoteSessionStore::endHeldOnlyInMemory()) {
        LogUtils::error(QStringLiteral("Ștergerea sesiunii memorate a eșuat (%1) — următoarea pornire o reia").arg(reason));
    } else if (!sessionDeleted) {
        // Nothing would tell the next start: the person is told, and the
        // end is asked for again at every keyring answer and at the stop.
        LogUtils::error(QStringLiteral("Ștergerea sesiunii memorate a eșuat (%1) și nu poate fi notată pentru pornirea "
                                       "următoare — o reiau la fiecare răspuns al depozitului de secrete")
                            .arg(reason));
        if (!sessionEndDecided_) notifications().notifySignOutNotRecorded();
    }
    service().clearTokenCache();
    const QStringList certificates = CertificateManager::allContainerNames();
    if (certificates.isEmpty()) return sessionDeleted;
    LogUtils::info(QStringLiteral("Ștergere certificate (%1): %2 certificat(e)").arg(reason).arg(certificates.size()));
    TokenProvisioner::unprovision();
    CertificateManager::deleteAllCertificates();
    CertificateManager::sweepIssuedCertificates();
    return sessionDeleted;
}

bool AppDelegate::endSessionUnlessRemembered(const QString& reason) {
    const RemoteSessionStore::Lookup stored = RemoteSessionStore::lookup();
    if (!stored.unanswered && !(stored.session && stored.session->staySignedIn)) return endSession(reason);
    // The person chose not to stay, and the keyring has not taken it yet: decided all the same.
    if (stored.unanswered && RemoteSessionStore::heldStaySignedIn() == false) return endSession(reason);
    endPresentation(reason);
    PersistentOtpStore::clear();
    service().clearTokenCache();
    if (stored.unanswered) {
        LogUtils::error(QStringLiteral("Sesiune nedecisă (%1) — depozitul de secrete nu răspunde (%2); păstrez sesiunea "
                                       "și certificatul")
                            .arg(reason, *stored.unanswered));
        return false;
    }
    LogUtils::info(QStringLiteral("Rămâne conectat (%1) — păstrez sesiunea și certificatul").arg(reason));
    return true;
}

void AppDelegate::removeSessionMarker() { QFile::remove(sessionMarkerURL()); }

// The cancellation it causes is logged with the session's reason.
void AppDelegate::endPresentation(const QString& reason) {
    endingReason_ = reason;
    signController_->sessionEnded();
    endingReason_.reset();
}

void AppDelegate::handleSignRequest(const SignRequest& request, SigningXPCService::Completion completion) {
    LogUtils::info(QStringLiteral("Cerere semnare: hashOid=") + request.hashOid);
    if (gate().isUpdateRequired()) {
        const auto requirement = gate().requirement();
        const QString version = requirement ? requirement->version : QString();
        LogUtils::error(QStringLiteral("Cerere semnare refuzată — update obligatoriu la ") + version);
        completion(SigningXPCService::failure(SignError::failed(formatText(L(QStringLiteral("error.updateRequired")), {version}))));
        // After the reply has gone.
        QTimer::singleShot(0, this, [this] { updater().presentRequiredUpdateAlert(QStringLiteral("update.required.sign")); });
        return;
    }
    if (signController_->isPresenting()) {
        LogUtils::error(QStringLiteral("Cerere semnare respinsă — o semnare este deja în curs"));
        completion(SigningXPCService::failure(SignError::failed(L(QStringLiteral("error.busy")))));
        return;
    }
    const QPointer<AppDelegate> self(this);
    signController_->present(request, [self, completion = std::move(completion)](const SignResult& result) {
        if (self) self->completeSignRequest(result, completion);
    });
}

void AppDelegate::completeSignRequest(const SignResult& result, const SigningXPCService::Completion& completion) {
    if (const auto* done = result.asSigned()) {
        LogUtils::info(QStringLiteral("Semnare reușită: %1 bytes").arg(done->signature.size()));
        completion(done->signature);
    } else if (const auto* failed = result.asFailed()) {
        LogUtils::error(QStringLiteral("Semnare eșuată: ") + failed->message);
        completion(SigningXPCService::failure(SignError::failed(failed->message)));
    } else {
        using Reason = SignResult::Cancelled::Reason;
        const auto* cancelled = result.asCancelled();
        switch (cancelled ? cancelled->reason : Reason::user) {
        case Reason::user: LogUtils::info(QStringLiteral("Semnare anulată de utilizator")); break;
        case Reason::requesterGone:
            LogUtils::info(QStringLiteral("Semnare anulată — aplicația solicitantă nu mai așteaptă"));
            break;
        case Reason::certificateChange:
            LogUtils::info(QStringLiteral("Semnare anulată — utilizatorul schimbă certificatul"));
            break;
        case Reason::sessionEnded:
            LogUtils::info(QStringLiteral("Semnare anulată — sesiunea se încheie") +
                           (endingReason_ ? QStringLiteral(" (%1)").arg(*endingReason_) : QString()));
            break;
        }
        completion(SigningXPCService::failure(SignError::cancelled()));
    }
}

void AppDelegate::publishAtStartOrOnRequest(const QString& failurePrefix) {
    try {
        TokenProvisioner::provision();
    } catch (const std::exception& error) {
        LogUtils::error(failurePrefix + userMessage(error));
        // One loop at a time; started from the event loop, as its own task.
        QTimer::singleShot(0, this, [] { TokenProvisioner::startBackgroundResyncIfIdle(); });
    }
}

// Also when the agent was started without the bootstrap: a profile made
// since the install gets the module. An unchanged database costs one stat;
// a changed one runs NSS's tools, which may take seconds.
void AppDelegate::registerTokenModuleInBackground() {
    HelperBootstrap::Environment registration{};
    registration.tokenDatabases =
        environment_.tokenDatabases ? environment_.tokenDatabases : &platform::nss::TokenDatabases::system();
    registration.modulePath = environment_.tokenModulePath.value_or(HelperBootstrap::installedModulePath());
    tokenRegistration_ = std::async(std::launch::async, [registration, stop = tokenRegistrationStop_.get_token()] {
        HelperBootstrap(registration).registerTokenModule(stop);
    });
}

// What the predecessor and older versions of the agent left in the keyring
// and the home goes beside the start-up, never holding its ready line, within
// one budget and without a prompt: a keyring that is locked or does not
// answer keeps it for a later start.
void AppDelegate::cleanUpInBackground() {
    cleanup_ = std::async(std::launch::async, [this, stop = cleanupStop_.get_token()] {
        const platform::SecretStoreBudget budget(LegacyCleanup::secretStoreBudget);
        const platform::SecretStoreStop stopping(stop);
        legacy_.runEveryLaunch(stop);
        CredentialStore::forgetRememberedPINOnce();
        if (!stop.stop_requested())
            QMetaObject::invokeMethod(this, &AppDelegate::startupCleanupEnded, Qt::QueuedConnection);
    });
}

RestService& AppDelegate::service() const { return environment_.service ? *environment_.service : RestService::shared(); }

UpdateGate& AppDelegate::gate() const { return environment_.gate ? *environment_.gate : UpdateGate::shared(); }

UpdaterController& AppDelegate::updater() const {
    return environment_.updater ? *environment_.updater : UpdaterController::shared();
}

UpdatePolicyMonitor& AppDelegate::monitor() const {
    return environment_.monitor ? *environment_.monitor : UpdatePolicyMonitor::shared();
}

NotificationService& AppDelegate::notifications() const {
    return environment_.notifications ? *environment_.notifications : NotificationService::shared();
}

platform::DistributedNotificationCenter& AppDelegate::distributed() const {
    return environment_.distributed ? *environment_.distributed : platform::DistributedNotificationCenter::system();
}

platform::ReopenService& AppDelegate::reopen() const {
    return environment_.reopen ? *environment_.reopen : platform::ReopenService::system();
}
