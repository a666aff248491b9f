// The signature panel's Sign button: the authorisation requirements, the
// PIN-only decision, the SMS code with its timers, authorise and sign.
#include "agent/windows/RestSignatureWindowController.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/service/RestService.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/SignaturePanelText.h"
#include "platform/clock/Clock.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace signaturepanel;
namespace style = certificatewindowstyle;
using namespace std::chrono_literals;
using Mode = SessionSecondFactor::Mode;

namespace {

// A sent code counts as valid for five minutes from the moment the challenge answer arrived;
// otpTick measures the countdown and the expiry against this.
constexpr qint64 codeValiditySeconds = 300;
// After each successful send, the Send SMS button stays disabled for this long.
constexpr qint64 resendLockSeconds = 30;
// runOTPTimer wakes once per interval and calls otpTick, so the countdown changes by whole
// seconds.
constexpr auto tickInterval = 1000ms;

// How a refusal reads in the log: the service's own code, never a localised text.
QString describe(const std::exception& error) {
    if (const auto* rest = dynamic_cast<const RestService::RestError*>(&error)) {
        switch (rest->kind()) {
        case RestService::RestError::Kind::apiError:
            return QStringLiteral("apiError(%1, %2, %3)")
                .arg(rest->code(), rest->description().value_or(QString()))
                .arg(rest->status());
        case RestService::RestError::Kind::httpError: return QStringLiteral("httpError(%1)").arg(rest->status());
        default: break;
        }
    }
    // Other REST kinds and every non-REST exception are logged with their what() text.
    return QString::fromUtf8(error.what());
}

}  // namespace

// While pinOnlyDisabled_ is set, no validity date is passed, so a refused PIN-only attempt cannot
// be offered again; SessionSecondFactor decides from SMS use, the date and the current time.
Mode RestSignatureWindowController::pinOnlyState() const {
    return SessionSecondFactor::mode(usesSMS_, pinOnlyDisabled_ ? std::nullopt : sessionValidUntil_, clock().now());
}

QCoro::Task<std::optional<QString>> RestSignatureWindowController::loadAuthRequirements(quint64 presentation) {
    const QPointer self(this);
    // The credential is captured before suspending, so the answer is applied only if the panel
    // still exists, the presentation is current and the credential has not changed.
    const QString id = credentialID_;
    // With no credential there is nothing to ask, so the requirements count as loaded and sign()
    // goes on to report the missing session.
    if (id.isEmpty()) {
        authRequirementsLoaded_ = true;
        co_return std::nullopt;
    }
    std::optional<RestService::CredentialInfo> info;
    try {
        // Ends with the panel: nothing waits on after it.
        info = co_await service().credentialInfo(id, this);
    } catch (const RestService::RestError& error) {
        // Nothing was sent, and no code would be either.
        if (error.kind() == RestService::RestError::Kind::sessionLocked ||
            error.kind() == RestService::RestError::Kind::keyringUnavailable)
            co_return userMessage(error);
    } catch (const std::exception&) {
        // Without information the SMS path is taken.
    }
    // An answer for an ended presentation or for another credential is dropped without marking the
    // requirements as loaded.
    if (!self || !isCurrent(presentation) || credentialID_ != id) co_return std::nullopt;
    authRequirementsLoaded_ = true;
    // A failed lookup leaves no validity date, so no PIN-only session is assumed from an earlier
    // value.
    sessionValidUntil_ = info ? info->sessionSecondFactorValidUntil : std::nullopt;
    // SMS is turned off only by a known auth expression that lacks the SMS factor; without
    // information usesSMS_ keeps its value.
    if (info && info->authExpression && !RestService::authFactors(*info->authExpression).contains(QStringLiteral("SMS"))) {
        usesSMS_ = false;
        if (otpStep_) setOTPStep(false);
    }
    refreshSessionRow();
    co_return std::nullopt;
}

// Runs the same load before any Sign press and discards the blocking text; a blocked load leaves
// authRequirementsLoaded_ false, so Sign loads again and shows the reason then.
QCoro::Task<> RestSignatureWindowController::preload(quint64 presentation) {
    co_await loadAuthRequirements(presentation);
}

// The detour Sign takes while the requirements are not loaded. Busy was set by sign(), so it is
// cleared here before showing why no call can go, or before re-entering sign(), which now finds
// the requirements loaded.
QCoro::Task<> RestSignatureWindowController::loadThenSign(quint64 presentation) {
    const QPointer self(this);
    const std::optional<QString> blocked = co_await loadAuthRequirements(presentation);
    if (!self || !isCurrent(presentation)) co_return;
    setBusy(false);
    if (blocked) showStatus(*blocked, StatusColor::error);
    else sign();
}

// Checks run in a fixed order: PIN, session, requirements, second-factor mode, request,
// credential, code. The first check that fails shows a status and returns.
void RestSignatureWindowController::sign() {
    const QString pin = style::trimmedBlanks(visiblePinField()->text());
    if (pin.isEmpty()) {
        showStatus(L(QStringLiteral("error.enterPin")), StatusColor::error);
        return;
    }
    // The keyring did not answer when the request came; it may now, and the
    // requirements of the credential it names are then still to load.
    if (credentialID_.isEmpty() && sessionUnanswered_) {
        if (!readSessionAgain()) {
            showStatus(noSessionText(), StatusColor::error);
            return;
        }
        // Outside the code step, this forces the load below for the credential just read.
        if (!otpStep_) authRequirementsLoaded_ = false;
    }
    if (!otpStep_ && !authRequirementsLoaded_) {
        setBusy(true);
        loadThenSign(presentation_);
        return;
    }
    // While a browser step-up runs, pressing Sign does nothing.
    if (stepUp_) return;

    bool pinOnly = false;
    // During the code step the mode is not consulted: the typed code goes out with the PIN.
    if (!otpStep_) {
        switch (pinOnlyState()) {
        case Mode::pinSession: pinOnly = true; break;
        // A stale session first offers the step-up through the session row; once staleOfferShown_
        // or stepUpExhausted_ is set, the press sends an SMS instead.
        case Mode::stale:
            if (staleOfferShown_ || stepUpExhausted_) sendSMS(std::nullopt);
            else refreshSessionRow();
            return;
        case Mode::pinCode: sendSMS(std::nullopt); return;
        case Mode::pin: break;
        }
    }

    // A missing request, or a digest that is not strict base64, stops here before any network
    // call.
    if (!signRequest_ || !strict::decodeBase64(signRequest_->hashBase64.toUtf8())) {
        showStatus(L(QStringLiteral("error.invalidSignRequest")), StatusColor::error);
        return;
    }
    if (credentialID_.isEmpty()) {
        showStatus(noSessionText(), StatusColor::error);
        return;
    }
    const QString code = style::trimmedBlanks(otpField_->text());
    // Characters, not digits: the service judges the code.
    if (!code.isEmpty() && code.toUcs4().size() != 6) {
        showStatus(L(QStringLiteral("error.otpSixDigits")), StatusColor::error);
        return;
    }

    // The attempt copies every value, so later edits to the fields or to challenge_ do not affect
    // a call already in flight.
    Attempt attempt;
    attempt.presentation = presentation_;
    attempt.credentialID = credentialID_;
    attempt.hashBase64 = signRequest_->hashBase64;
    attempt.hashOid = signRequest_->hashOid;
    attempt.pin = pin;
    attempt.code = code;
    attempt.challenge = challenge_;
    attempt.signAlgo = signAlgo(signRequest_->hashOid);
    attempt.pinOnly = pinOnly;
    setBusy(true);
    hideStatus();
    runSigning(std::move(attempt));
}

// Authorises the single hash, then signs with the value authorize returned. Failures from either
// call are caught together and handled once, after the currency check.
QCoro::Task<> RestSignatureWindowController::runSigning(Attempt attempt) {
    const QPointer self(this);
    RestService& rest = service();
    QByteArray signature;
    std::exception_ptr failure;
    const QStringList hashes{attempt.hashBase64};
    try {
        const QString sad = co_await rest.authorize(attempt.credentialID, hashes, attempt.hashOid, attempt.pin,
                                                    attempt.code, attempt.challenge, 1);
        // An authorisation that comes back after its presentation ended signs nothing.
        if (!self || !isCurrent(attempt.presentation)) co_return;
        const QList<QByteArray> signatures =
            co_await rest.signHash(attempt.credentialID, sad, hashes, attempt.hashOid, attempt.signAlgo);
        // An empty list counts as a parse failure, so the user sees an error rather than an empty
        // signature.
        if (signatures.isEmpty()) throw RestService::RestError::parseError(QStringLiteral("empty signatures"));
        signature = signatures.first();
    } catch (...) {
        // The failure is kept rather than handled here, because the panel may only be touched
        // after the check below.
        failure = std::current_exception();
    }
    // A signature that comes back after its presentation ended completes nothing.
    if (!self || !isCurrent(attempt.presentation)) co_return;
    // Busy is cleared before the result is handled, so the controls are usable for a retry or for
    // the next step.
    setBusy(false);
    if (!failure) {
        finish(SignResult::signedWith(signature));
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        signingFailed(attempt, error);
    } catch (...) {
        // A thrown value that is not a std::exception is reported as a parse error of the
        // authorize step.
        signingFailed(attempt, RestService::RestError::parseError(QStringLiteral("credentials/authorize")));
    }
}

void RestSignatureWindowController::signingFailed(const Attempt& attempt, const std::exception& error) {
    // A refused PIN-only attempt is not shown as an error. PIN-only is disabled for the rest of
    // the presentation, and an SMS is sent with a notice, so the user goes on with a code.
    if (attempt.pinOnly && SessionSecondFactor::isPinOnlyRefusal(error)) {
        LogUtils::info(QStringLiteral("PIN-only signing refused (") + describe(error) +
                       QStringLiteral("); falling back to SMS"));
        pinOnlyDisabled_ = true;
        sendSMS(L(QStringLiteral("rest.sign.session.fallback")));
        return;
    }
    // An invalid-authentication-data refusal with no code typed can only concern the PIN, so it
    // reads as a wrong PIN; otherwise the service's message is used.
    const QString message = SessionSecondFactor::isInvalidAuthenticationData(error) && attempt.code.isEmpty()
                                ? L(QStringLiteral("error.fault.invalidPin"))
                                : userMessage(error);
    // Every failure leaves the code step, so the next Sign press starts again from the PIN and the
    // mode decision.
    setOTPStep(false);
    showStatus(message, StatusColor::error);
    // Ready to type the PIN again.
    visiblePinField()->setFocus(Qt::OtherFocusReason);
    visiblePinField()->selectAll();
}

void RestSignatureWindowController::sendSMS(const std::optional<QString>& notice) {
    // As in sign(), the session is re-read when no credential is known yet.
    if (credentialID_.isEmpty() && !readSessionAgain()) {
        showStatus(noSessionText(), StatusColor::error);
        return;
    }
    setBusy(true);
    hideStatus();
    // The presentation is passed along so that an answer arriving after it ended is ignored.
    runSendSMS(notice, presentation_);
}

QCoro::Task<> RestSignatureWindowController::runSendSMS(std::optional<QString> notice, quint64 presentation) {
    const QPointer self(this);
    const QString id = credentialID_;
    std::optional<QString> answer;
    std::exception_ptr failure;
    try {
        answer = co_await service().getChallenge(id, QStringLiteral("SMS"), this);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isCurrent(presentation)) co_return;
    setBusy(false);
    if (!failure) {
        // The answer, which may be nullopt, becomes the challenge sent with the next
        // authorisation.
        challenge_ = answer;
        otpField_->setEnabled(true);
        if (!otpStep_) setOTPStep(true);
        setOTPNotice(notice);
        otpField_->setFocus(Qt::OtherFocusReason);
        startOTPTimers();
        co_return;
    }
    // On failure the code step still opens with its notice, and the error is shown within it.
    if (!otpStep_) setOTPStep(true);
    setOTPNotice(notice);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        showStatus(userMessage(error), StatusColor::error);
    } catch (...) {
        // A thrown value that is not a std::exception reads as an expired session.
        showStatus(L(QStringLiteral("error.rest.sessionExpired")), StatusColor::error);
    }
}

void RestSignatureWindowController::setOTPNotice(const std::optional<QString>& notice) {
    otpNoticeLabel_->setText(notice.value_or(QString()));
    // Visibility follows presence, not text: nullopt hides the label, while an empty string shows
    // it empty.
    otpNoticeLabel_->setVisible(notice.has_value());
    // The label's visibility changes the panel's height, so the panel is refitted.
    fitPanelHeight();
}

void RestSignatureWindowController::startOTPTimers() {
    const QDateTime now = clock().now();
    otpExpiresAt_ = now.addSecs(codeValiditySeconds);
    sendReenableAt_ = now.addSecs(resendLockSeconds);
    sendSMSButton_->setEnabled(false);
    // While this flag is set, otpTick rewrites the status line every second.
    smsCountdownOwnsStatus_ = true;
    // Shows the full 5:00 at once, before the first tick arrives.
    setStatusText(formatText(L(QStringLiteral("sign.info.otpValid")), {formatCountdown(double(codeValiditySeconds))}),
                  StatusColor::information);
    statusLabel_->show();
    fitPanelHeight();
    // Each start gets a new serial, so the earlier loop sees smsTimer_ differ and ends; at most
    // one loop keeps ticking.
    smsTimer_ = ++timersStarted_;
    runOTPTimer(*smsTimer_);
}

QCoro::Task<> RestSignatureWindowController::runOTPTimer(quint64 timer) {
    const QPointer self(this);
    platform::Clock& ticks = clock();
    for (;;) {
        co_await ticks.sleep(tickInterval);
        // The loop also ends after stopOTPTimers has reset smsTimer_.
        if (!self || smsTimer_ != timer) co_return;
        otpTick();
    }
}

void RestSignatureWindowController::otpTick() {
    const QDateTime now = clock().now();
    // Once the resend lock is over, the button comes back unless a network step is running.
    if (sendReenableAt_ && now >= *sendReenableAt_) {
        sendReenableAt_.reset();
        if (!busy_) sendSMSButton_->setEnabled(true);
    }
    // With no code left to expire, ticking stops once the resend lock is also over.
    if (!otpExpiresAt_) {
        if (!sendReenableAt_) stopOTPTimers();
        return;
    }
    // Example: 4.2 seconds before expiry this gives 4.2, which formatCountdown rounds up and shows
    // as 0:05.
    const double remaining = double(now.msecsTo(*otpExpiresAt_)) / 1000.0;
    if (remaining > 0) {
        if (smsCountdownOwnsStatus_)
            statusLabel_->setText(formatText(L(QStringLiteral("sign.info.otpValid")), {formatCountdown(remaining)}));
        return;
    }
    // On expiry the challenge and the typed code are dropped, so the next Sign press sends
    // neither.
    otpExpiresAt_.reset();
    challenge_.reset();
    otpField_->setText(QString());
    if (smsCountdownOwnsStatus_) showStatus(L(QStringLiteral("sign.info.otpExpired")), StatusColor::information);
    if (!sendReenableAt_) stopOTPTimers();
}

// Clears every timer field; the running loop finds smsTimer_ empty at its next wake and returns.
void RestSignatureWindowController::stopOTPTimers() {
    smsTimer_.reset();
    otpExpiresAt_.reset();
    sendReenableAt_.reset();
    smsCountdownOwnsStatus_ = false;
    if (!busy_) sendSMSButton_->setEnabled(true);
}
