/*
 * Runs the signing window for the legacy service. present() fills the form from stored
 * credentials, from an unexpired kept-code session or from a running SMS cooldown; the taps then
 * start coroutines that request an SMS code, or validate the code, optionally keep it and sign the
 * request's hash. Each presentation gets a number from presentation_, which coroutines capture and
 * check through isCurrent, so results of a replaced or finished presentation only count down their
 * sequence. sequences_ tracks running requests per presentation, and showBusy derives the enabled
 * state of every control from it. finish() hides the panel, restores the activation policy and
 * calls the completion at most once.
 */
#include "agent/legacy/SignatureWindowController.h"

#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/legacy/LegacyForm.h"
#include "agent/legacy/SoapService.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/WindowFit.h"
#include "platform/clock/Clock.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/windows/WindowLevel.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

using certificatewindowstyle::Tone;
namespace style = certificatewindowstyle;

namespace {

// Default and minimum width; resizeToFit goes below it only when the screen offers less room.
constexpr int panelWidth = 540;
// Length of a kept-code session: sent to the service when marking the code persistent, used for
// the local expiry, and shown in the checkbox tooltip.
constexpr int keptCodeMinutes = 60;

}  // namespace

SignatureWindowController::SignatureWindowController() : SignatureWindowController(Environment{}) {}

SignatureWindowController::SignatureWindowController(Environment environment)
    : clock_(environment.clock ? *environment.clock : platform::Clock::system()) {
    buildViews();
    // Must follow buildViews, because the cooldown takes the form's status label and SMS button.
    // Its two callbacks resize the panel and report that no earlier presentation's request is
    // still running.
    cooldown_ = std::make_unique<legacyform::SmsCooldown>(clock_, lastSmsSentAt, form_->statusLabel, form_->sendSMSButton,
                                                         [this] { resizeToFit(); },
                                                         [this] { return !sequences_.earlierRunning(); });
    setTexts();
}

SignatureWindowController::~SignatureWindowController() {
    // Restores the activation policy if the panel is destroyed while a presentation still holds
    // it.
    cooldown_->stop();
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

QWidget* SignatureWindowController::window() const { return panel_.get(); }

// Returns 0 while cooldown_ does not exist yet, during construction.
int SignatureWindowController::smsCooldownRemaining() const { return cooldown_ ? cooldown_->remaining() : 0; }

// --- Building ----------------------------------------------------------------------

void SignatureWindowController::buildViews() {
    panel_ = std::make_unique<certificatewindowstyle::ControlledDialog>();
    panel_->setObjectName(QStringLiteral("panel"));
    panel_->resize(panelWidth, 340);
    panel_->setMinimumSize(panelWidth, 160);
    // Closing during a presentation counts as cancelling, so the caller still gets its completion;
    // otherwise the panel is only hidden.
    panel_->onCloseRequest = [this] {
        if (isPresenting_) finish(SignResult::cancelled());
        else hidePanel();
    };
    panel_->onEscape = [this] {
        // Cancel is disabled while this presentation's request runs (see showBusy), so Escape
        // cannot end a presentation mid-request either.
        if (form_->cancelButton->isEnabled()) didTapCancel();
    };
    platform::setWindowLevel(panel_.get(), platform::WindowLevel::floating);

    form_ = std::make_unique<legacyform::Form>(panel_.get(), this, "pinStack", "smsStack", "signButton", 8,
                                               style::statusLines);
    signButton_ = form_->defaultButton;
    // Enabled later by showBusy or updateSignEnabled.
    signButton_->setEnabled(false);
    form_->usernameField->setMinimumWidth(260);
    form_->pinField->setMinimumWidth(260);
    form_->pinPlainField->setMinimumWidth(260);

    headingLabel_ = style::plainLabel(QStringLiteral("headingLabel"), panel_.get());
    headingLabel_->setFont(style::font(14, QFont::Bold));
    headingLabel_->setWordWrap(true);
    rememberedLabel_ = style::plainLabel(QStringLiteral("rememberedLabel"), panel_.get());
    rememberedLabel_->setFont(style::font(12));
    style::setTextColor(rememberedLabel_, style::secondaryText(panel_->palette()));
    rememberedLabel_->hide();

    sessionStack_ = new QWidget(panel_.get());
    sessionStack_->setObjectName(QStringLiteral("sessionStack"));
    auto* sessionRow = new QHBoxLayout(sessionStack_);
    sessionRow->setContentsMargins(0, 0, 0, 0);
    sessionRow->setSpacing(8);
    sessionLabel_ = style::plainLabel(QStringLiteral("sessionLabel"), panel_.get());
    sessionLabel_->setFont(style::font(12));
    sessionLabel_->setWordWrap(true);
    newCodeButton_ = new QPushButton(panel_.get());
    newCodeButton_->setObjectName(QStringLiteral("newCodeButton"));
    newCodeButton_->setAutoDefault(false);
    newCodeButton_->setFont(style::font(11));
    sessionRow->addWidget(sessionLabel_, 1);
    sessionRow->addWidget(newCodeButton_, 0, Qt::AlignVCenter);
    // Shown only while a kept-code session is valid.
    sessionStack_->hide();

    formLayout_ = new QFormLayout;
    formLayout_->setObjectName(QStringLiteral("form"));
    formLayout_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    formLayout_->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    formLayout_->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    formLayout_->setHorizontalSpacing(8);
    formLayout_->setVerticalSpacing(10);
    formLayout_->addRow(form_->userLabel, form_->usernameField);
    formLayout_->addRow(form_->pinLabel, form_->pinRow);
    formLayout_->addRow(QString(), form_->smsRow);
    formLayout_->addRow(form_->otpLabel, form_->otpField);

    otpSkipCheckbox_ = new QCheckBox(panel_.get());
    otpSkipCheckbox_->setFont(style::font(12));
    otpSkipCheckbox_->setObjectName(QStringLiteral("otpSkipCheckbox"));

    // The rows above the buttons scroll when the screen is too short for them.
    panelStack_ = new QVBoxLayout(panel_.get());
    panelStack_->setObjectName(QStringLiteral("panelStack"));
    panelStack_->setSpacing(10);
    panelStack_->setContentsMargins(20, 20, 20, 16);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("mainStackView"));
    mainStack_ = new QVBoxLayout(body);
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setSpacing(10);
    mainStack_->setContentsMargins(0, 0, 0, 0);
    mainStack_->addWidget(headingLabel_);
    mainStack_->addWidget(style::separator(panel_.get()));
    mainStack_->addWidget(rememberedLabel_);
    mainStack_->addWidget(sessionStack_);
    mainStack_->addLayout(formLayout_);
    mainStack_->addWidget(otpSkipCheckbox_, 0, Qt::AlignLeft);
    mainStack_->addWidget(form_->statusArea);
    bodyScroller_ = new style::BodyScroller(body);
    panelStack_->addWidget(bodyScroller_);
    panelStack_->addWidget(style::separator(panel_.get()));
    panelStack_->addWidget(form_->buttonRow);

    for (QLineEdit* field : {form_->usernameField, form_->pinField, form_->pinPlainField, form_->otpField})
        connect(field, &QLineEdit::textEdited, this, [this] { updateSignEnabled(); });
    connect(form_->sendSMSButton, &QPushButton::clicked, this, &SignatureWindowController::didTapSendSMS);
    connect(newCodeButton_, &QPushButton::clicked, this, &SignatureWindowController::didTapRequestNewCode);
    // clicked, unlike toggled, is not emitted for setChecked, so unchecking the box after a
    // declined confirmation does not reopen it.
    connect(otpSkipCheckbox_, &QCheckBox::clicked, this, &SignatureWindowController::didCheckSkipOtp);
    connect(signButton_, &QPushButton::clicked, this, &SignatureWindowController::didTapSign);
    connect(form_->cancelButton, &QPushButton::clicked, this, &SignatureWindowController::didTapCancel);
}

// Rerun on every presentation, so the window picks up the current interface language.
void SignatureWindowController::setTexts() {
    panel_->setWindowTitle(L(QStringLiteral("sign.window.title")));
    headingLabel_->setText(L(QStringLiteral("sign.heading")));
    form_->setTexts();
    newCodeButton_->setText(L(QStringLiteral("sign.button.newCode")));
    signButton_->setText(L(QStringLiteral("sign.button.authorize")));
    form_->cancelButton->setText(L(QStringLiteral("button.cancel")));
    otpSkipCheckbox_->setText(L(QStringLiteral("sign.checkbox.skipOtp")));
    otpSkipCheckbox_->setToolTip(
        formatText(L(QStringLiteral("sign.checkbox.skipOtp.tooltip")), {QString::number(keptCodeMinutes)}));
}

// --- Presenting ----------------------------------------------------------------------

void SignatureWindowController::present(const SignRequest& request, Completion completion) {
    // An earlier presentation still open ends as cancelled, after the new one is in place.
    Completion replaced = isPresenting_ ? std::exchange(onComplete_, nullptr) : nullptr;
    // From here on, every coroutine holding the previous number is no longer current.
    ++presentation_;
    // Sequences of an earlier presentation end without touching this one.
    sequences_.newForm();
    signRequest_ = request;
    onComplete_ = std::move(completion);
    isPresenting_ = true;

    // Order matters: resetFields empties everything, showRememberedUser chooses the username and
    // PIN rows, a valid kept session then hides the code rows, and the cooldown notice is restored
    // only outside that session.
    setTexts();
    resetFields();
    showRememberedUser();
    enterPersistentModeIfValid();
    restoreCooldownNotice();
    // When the PIN still waits behind the presence check, Sign is offered as soon as nothing runs,
    // though the PIN row is hidden.
    if (pendingBiometricUnlock_) signButton_->setEnabled(!isBusy());
    resizeToFit();

    style::centreOnScreen(panel_.get());
    style::presentKeyboardWindow(panel_.get(), savedActivationPolicy_);
    if (pendingBiometricUnlock_) runBiometricUnlock(presentation_);  // runs on by itself

    // The earlier caller hears of its cancellation only once the new presentation is fully in
    // place.
    if (replaced) replaced(SignResult::cancelled());
}

// Returns the form to an empty entry state; restoreCooldownNotice restarts the stopped cooldown if
// time remains.
void SignatureWindowController::resetFields() {
    legacyform::dismissAlert(skipOtpAlert_);
    form_->usernameField->clear();
    form_->concealPin();
    form_->setPin(QString(), false);
    form_->otpField->clear();
    form_->phoneLabel->clear();
    form_->phoneLabel->hide();
    form_->statusLabel->clear();
    form_->statusLabel->hide();
    form_->otpField->setEnabled(false);
    // A new form has to validate its code again before signing.
    otpValidated_ = false;
    showBusy();
    form_->sendSMSButton->setEnabled(!isBusy());
    signButton_->setEnabled(false);
    setUsernameRowShown(true);
    setPinRowShown(true);
    setCodeRowsShown(true);
    sessionStack_->hide();
    rememberedLabel_->hide();
    pendingBiometricUnlock_ = false;
    cooldown_->stop();
    cooldown_->releaseStatus();
}

void SignatureWindowController::showSigningAs(const QString& username) {
    rememberedLabel_->setText(formatText(L(QStringLiteral("sign.label.signingAs")), {username}));
    rememberedLabel_->show();
}

void SignatureWindowController::showRememberedUser() {
    // Sources, in order: credentials behind the presence check (the PIN arrives later from
    // runBiometricUnlock); credentials stored plainly (both fields filled, both rows hidden); the
    // last username alone (PIN row shown); otherwise both rows empty and visible.
    if (CredentialStore::hasBiometricCredentials()) {
        currentUsername_ = CredentialStore::loadUsername().value_or(QString());
        showSigningAs(currentUsername_);
        setUsernameRowShown(false);
        setPinRowShown(false);
        pendingBiometricUnlock_ = true;
        return;
    }
    if (const auto remembered = CredentialStore::load()) {
        form_->usernameField->setText(remembered->cnp);
        form_->setPin(remembered->pin, true);
        currentUsername_ = remembered->cnp;
        showSigningAs(remembered->cnp);
        setUsernameRowShown(false);
        setPinRowShown(false);
        return;
    }
    const auto lastUsername = CredentialStore::loadUsername();
    if (lastUsername && !lastUsername->isEmpty()) {
        form_->usernameField->setText(*lastUsername);
        form_->setPin(QString(), false);
        currentUsername_ = *lastUsername;
        showSigningAs(*lastUsername);
        setUsernameRowShown(false);
        setPinRowShown(true);
        return;
    }
    form_->usernameField->clear();
    form_->setPin(QString(), false);
    rememberedLabel_->hide();
    setUsernameRowShown(true);
    setPinRowShown(true);
}

// A session whose expiry is still ahead skips the code step: otpValidated_ is set and the typed
// PIN unlocks the stored code in didTapSign. Example: an expiry at 14:30 checked at 14:10 shows
// "14:30" in local time. An expired or absent session is cleared from the store.
void SignatureWindowController::enterPersistentModeIfValid() {
    const auto expiry = PersistentOtpStore::expiry();
    if (expiry && *expiry > clock_.now()) {
        persistentMode_ = true;
        otpValidated_ = true;
        style::showStatus(sessionLabel_,
                          formatText(L(QStringLiteral("sign.label.session")),
                                     {expiry->toLocalTime().toString(QStringLiteral("HH:mm"))}),
                          Tone::notice);
        sessionStack_->show();
        rememberedLabel_->hide();
        setUsernameRowShown(false);
        setCodeRowsShown(false);
        updateSignEnabled();
        return;
    }
    PersistentOtpStore::clear();
    persistentMode_ = false;
    sessionStack_->hide();
    otpSkipCheckbox_->show();
    otpSkipCheckbox_->setChecked(false);
}

void SignatureWindowController::restoreCooldownNotice() {
    // Nothing to restore in a kept session, where the code rows are hidden, or when the cooldown
    // has nothing left.
    if (persistentMode_ || cooldown_->remaining() < 1) return;
    // A code went out recently, so it may still be typed.
    form_->otpField->setEnabled(true);
    cooldown_->showNotice();
    resizeToFit();
    cooldown_->start();
}

// Drops the kept session first, so the following steps always land in code entry. presentation_ is
// left unchanged, so requests still running stay current.
void SignatureWindowController::rebuildForm() {
    PersistentOtpStore::clear();
    persistentMode_ = false;
    otpValidated_ = false;
    resetFields();
    showRememberedUser();
    enterPersistentModeIfValid();
    restoreCooldownNotice();
    resizeToFit();
    // A PIN kept behind the presence check is asked for again, as at presentation.
    if (pendingBiometricUnlock_) {
        signButton_->setEnabled(!isBusy());
        runBiometricUnlock(presentation_);  // runs on by itself
    }
}

void SignatureWindowController::resizeToFit() {
    // Forces the layout to recompute now, so its minimum size reflects rows just shown or hidden.
    panelStack_->activate();
    const int room = style::availableContentSize(panel_.get()).width();
    // Widest of the default, the current and the layout's minimum, capped by the screen: a minimum
    // of 600 with 500 of room gives 500.
    const int width = std::min(std::max({panelWidth, panel_->width(), panelStack_->totalMinimumSize().width()}), room);
    const int height = style::fittedHeight(panel_.get(), panelStack_, bodyScroller_, width);
    // Height fitted to the content at that width, never below the panel's minimum of 160.
    panel_->resize(width, std::max(height, panel_->minimumHeight()));
    style::keepOnScreen(panel_.get());
}

void SignatureWindowController::setUsernameRowShown(bool shown) { formLayout_->setRowVisible(form_->usernameField, shown); }

void SignatureWindowController::setPinRowShown(bool shown) { formLayout_->setRowVisible(form_->pinRow, shown); }

void SignatureWindowController::setCodeRowsShown(bool shown) {
    formLayout_->setRowVisible(form_->smsRow, shown);
    formLayout_->setRowVisible(form_->otpField, shown);
    otpSkipCheckbox_->setVisible(shown);
}

// Taking the completion with std::exchange before calling it means a second finish finds nothing
// to call. Calling it last lets it present again on a fully reset controller.
void SignatureWindowController::finish(const SignResult& result) {
    isPresenting_ = false;
    // A request still running belongs to this presentation: its end changes nothing now.
    sequences_.newForm();
    showBusy();
    legacyform::dismissAlert(skipOtpAlert_);
    hidePanel();
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
    const Completion completion = std::exchange(onComplete_, nullptr);
    if (completion) completion(result);
}

void SignatureWindowController::bringForward(quint64 presentation) {
    // A stale presentation number raises nothing.
    if (isCurrent(presentation)) platform::bringToFront(panel_.get());
}

// --- Controls and status ---------------------------------------------------------------

void SignatureWindowController::hidePanel() {
    panel_->hide();
    // What was typed does not wait in a hidden window for the next request.
    form_->forgetSecrets();
}

void SignatureWindowController::setBusy(bool busy) {
    // Counts requests of the current presentation; ending passes true for its own sequence.
    if (busy) sequences_.begin();
    else sequences_.end(true);
    showBusy();
}

// A request of an earlier presentation ends its own count only, leaving this presentation's
// controls to showBusy.
void SignatureWindowController::endSequence(quint64 presentation) {
    if (isCurrent(presentation)) return setBusy(false);
    sequences_.end(false);
    showBusy();
}

void SignatureWindowController::showBusy() {
    // This presentation's own requests hold every control; an earlier one's
    // hold only those that would send another.
    const bool own = sequences_.ownRunning();
    const bool any = sequences_.anyRunning();
    form_->spinner->setVisible(any);
    form_->sendSMSButton->setEnabled(!any && smsCooldownRemaining() < 1);
    form_->cancelButton->setEnabled(!own);
    otpSkipCheckbox_->setEnabled(!own);
    newCodeButton_->setEnabled(!own);
    // Offered whenever idle: Sign itself tells what is missing.
    signButton_->setEnabled(!any);
}

// In a kept session the PIN alone is needed; otherwise PIN, username and a non-blank code.
void SignatureWindowController::updateSignEnabled() {
    // One signing sequence at a time: typing while it runs does not offer a second one.
    if (isBusy()) {
        signButton_->setEnabled(false);
        return;
    }
    const bool pinTyped = !form_->pin().isEmpty();
    if (persistentMode_) {
        signButton_->setEnabled(pinTyped);
        return;
    }
    signButton_->setEnabled(pinTyped && !form_->cnp().isEmpty() &&
                            !style::trimmedBlanks(form_->otpField->text()).isEmpty());
}

void SignatureWindowController::showError(const QString& text) {
    cooldown_->releaseStatus();
    style::showStatus(form_->statusLabel, text, Tone::error);
    // A longer message may wrap onto more lines.
    resizeToFit();
}

// --- Actions ---------------------------------------------------------------------------

void SignatureWindowController::didTapCancel() { finish(SignResult::cancelled()); }

// Leaves the kept session for normal code entry.
void SignatureWindowController::didTapRequestNewCode() { rebuildForm(); }

// Only checking asks for confirmation. A decline unticks the box unless another presentation has
// begun meanwhile; the alert is kept so resetFields and finish can dismiss it.
void SignatureWindowController::didCheckSkipOtp(bool checked) {
    if (!checked) return;
    const quint64 presentation = presentation_;
    skipOtpAlert_ = legacyform::openConfirmation(
        panel_.get(), L(QStringLiteral("warn.skipOtp.title")), L(QStringLiteral("warn.skipOtp.message")),
        L(QStringLiteral("warn.skipOtp.confirm")), L(QStringLiteral("warn.skipOtp.cancel")),
        [this, presentation](bool confirmed) {
            if (!confirmed && isCurrent(presentation)) otpSkipCheckbox_->setChecked(false);
        });
}

void SignatureWindowController::didTapSendSMS() {
    if (const auto problem = form_->credentialsProblem()) return showError(L(*problem));
    setBusy(true);
    form_->statusLabel->hide();
    // The PIN and username are passed as values, so later edits do not reach the request.
    runSendSMS(presentation_, form_->cnp(), form_->pin());  // runs on by itself
}

// Gathers an Attempt snapshot, so the coroutine never reads widgets a later presentation may
// change. It checks, in order: PIN, digest, then the mode's credentials; each failure shows an
// error without contacting the service.
void SignatureWindowController::didTapSign() {
    Attempt attempt;
    attempt.presentation = presentation_;
    attempt.pin = form_->pin();
    if (attempt.pin.isEmpty()) return showError(L(QStringLiteral("error.enterPin")));
    const std::optional<QByteArray> digest = signRequest_ ? signRequest_->hashBytes() : std::nullopt;
    if (!digest) return showError(L(QStringLiteral("error.invalidSignRequest")));
    attempt.digest = *digest;
    attempt.hashOid = signRequest_->hashOid;
    attempt.persistent = persistentMode_;
    if (persistentMode_) {
        // A wrong PIN fails locally, before any request.
        const auto unlocked = PersistentOtpStore::unlock(attempt.pin, clock_);
        if (!unlocked) return showError(L(QStringLiteral("error.wrongPin")));
        attempt.username = unlocked->username;
        attempt.code = unlocked->otp;
    } else {
        attempt.username = form_->cnp();
        if (attempt.username.isEmpty()) return showError(L(QStringLiteral("error.enterCnp")));
        attempt.code = style::trimmedBlanks(form_->otpField->text());
        if (const auto problem = legacyform::otpCodeProblem(attempt.code)) return showError(L(*problem));
    }
    // Keeping applies only to a code typed now, never inside an existing session.
    attempt.keep = otpSkipCheckbox_->isChecked() && !persistentMode_;
    attempt.validated = otpValidated_;
    setBusy(true);
    form_->statusLabel->hide();
    runSigning(std::move(attempt));  // runs on by itself
}

// --- Requests --------------------------------------------------------------------------

QCoro::Task<> SignatureWindowController::runSendSMS(quint64 presentation, QString cnp, QString pin) {
    // The QPointer is checked after each co_await, because the controller may be destroyed while
    // it waits.
    const auto tracked = requests_.track();
    const QPointer<SignatureWindowController> self(this);
    QString phoneNumber;
    try {
        phoneNumber = co_await legacyform::sendSmsCode(cnp, pin);
    } catch (const std::exception& error) {
        if (!self) co_return;
        // Whether the presentation is current is read before endSequence, which changes the busy
        // state.
        const bool current = isCurrent(presentation);
        endSequence(presentation);
        if (current) showError(userMessage(error));
        co_return;
    }
    if (!self) co_return;
    // A code went out: the cooldown holds for whichever request the panel shows now.
    cooldown_->recordSent();
    if (!isCurrent(presentation)) {
        // The panel now shows a newer request: its cooldown starts unless already running.
        if (isPresenting_ && !cooldown_->isRunning()) cooldown_->start();
        endSequence(presentation);
        co_return;
    }
    currentUsername_ = cnp;
    form_->phoneLabel->setText(formatText(L(QStringLiteral("sign.label.smsSent")), {phoneNumber}));
    form_->phoneLabel->show();
    form_->otpField->setEnabled(true);
    form_->otpField->setFocus();
    setBusy(false);
    cooldown_->releaseStatus();
    style::showStatus(form_->statusLabel, L(QStringLiteral("sign.info.enterOtp")), Tone::notice);
    resizeToFit();
    // Started after the status is written, as restoreCooldownNotice does.
    cooldown_->start();
}

// Three steps: validate the code (first time only, outside a kept session), mark it persistent
// when asked, then sign. After each awaited step it stops if the controller is gone or the
// presentation changed.
QCoro::Task<> SignatureWindowController::runSigning(Attempt attempt) {
    const auto tracked = requests_.track();
    const QPointer<SignatureWindowController> self(this);
    QByteArray signature;
    try {
        // After a step of an ended presentation nothing more goes out.
        if (!attempt.persistent && !attempt.validated) {
            co_await SoapService::validateOtpCode(attempt.username, attempt.pin, attempt.code);
            if (!self) co_return;
            if (!isCurrent(attempt.presentation)) {
                endSequence(attempt.presentation);
                co_return;
            }
            // Set at once, so a retry after a failed signHash skips validation.
            otpValidated_ = true;
        }
        if (attempt.keep) {
            co_await SoapService::markOtpCodeAsPersistent(attempt.username, attempt.pin, attempt.code,
                                                          keptCodeMinutes);
            if (!self) co_return;
            if (!isCurrent(attempt.presentation)) {
                endSequence(attempt.presentation);
                co_return;
            }
        }
        signature = co_await SoapService::signHash(attempt.username, attempt.pin, attempt.code, attempt.digest,
                                                   attempt.hashOid);
    } catch (const std::exception& error) {
        if (!self) co_return;
        if (!isCurrent(attempt.presentation)) {
            endSequence(attempt.presentation);
            co_return;
        }
        handleSignFailure(attempt, error);
        co_return;
    }
    if (!self) co_return;
    // A signature for a presentation that has ended reaches no one, and keeps no code.
    if (!isCurrent(attempt.presentation)) {
        endSequence(attempt.presentation);
        co_return;
    }
    setBusy(false);
    if (attempt.keep) {
        // Expiry is counted locally after signing succeeds: a success at 14:00 gives 15:00 (60 ×
        // 60 = 3600 s).
        const QDateTime expires = clock_.now().addSecs(qint64(keptCodeMinutes) * 60);
        // The PIN is stored with the code, because it later unlocks the kept session in
        // didTapSign.
        if (PersistentOtpStore::save(attempt.username, attempt.code, attempt.pin, expires))
            LogUtils::info(QStringLiteral("Semnare persistentă activată — valabilă până la ") +
                           expires.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000"));
    }
    finish(SignResult::signedWith(signature));
}

// In a kept session, a failure clears the session and returns the form to code entry, with the
// service's message wrapped in the expiry notice; otherwise the form stays as it was.
void SignatureWindowController::handleSignFailure(const Attempt& attempt, const std::exception& error) {
    setBusy(false);
    QString message;
    if (attempt.persistent) {
        message = formatText(L(QStringLiteral("error.quickSessionExpired")), {userMessage(error)});
        rebuildForm();
    } else {
        // otpValidated_ stays: a code the service accepted is not sent again.
        message = userMessage(error);
    }
    showError(message);
}

QCoro::Task<> SignatureWindowController::runBiometricUnlock(quint64 presentation) {
    const auto tracked = requests_.track();
    const QPointer<SignatureWindowController> self(this);
    const auto verdict = co_await platform::presence::shared().verify(L(QStringLiteral("sign.touchId.reason")));
    // A stale presentation leaves its pending flag alone; the newer one has already reset it.
    if (!self || !isCurrent(presentation)) co_return;
    pendingBiometricUnlock_ = false;
    bringForward(presentation);
    // Each delayed raise checks the presentation again, and the timers are parented to the panel,
    // so they end with it.
    for (int delay : {100, 300})
        QTimer::singleShot(delay, panel_.get(), [this, presentation] { bringForward(presentation); });
    if (verdict.confirmed()) {
        // A confirmed check whose credentials cannot be loaded falls through to manual entry like
        // a refusal.
        if (const auto remembered = CredentialStore::load()) {
            form_->usernameField->setText(remembered->cnp);
            form_->setPin(remembered->pin, true);
            currentUsername_ = remembered->cnp;
            updateSignEnabled();
            co_return;
        }
    }
    // Manual entry: the known username is filled in, or its row shown when there is none, and the
    // PIN row always appears.
    if (!currentUsername_.isEmpty()) form_->usernameField->setText(currentUsername_);
    else setUsernameRowShown(true);
    setPinRowShown(true);
    resizeToFit();
    showError(L(QStringLiteral("sign.touchId.error")));
}
