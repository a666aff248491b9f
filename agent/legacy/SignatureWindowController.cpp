#include "agent/legacy/SignatureWindowController.h"

#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/legacy/LegacyForm.h"
#include "agent/legacy/SoapService.h"
#include "platform/clock/Clock.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/windows/WindowLevel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

using legacyform::Tone;

namespace {

constexpr int panelWidth = 540;
constexpr int smsValidityMinutes = 60;
constexpr int keptCodeMinutes = 60;

template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace

SignatureWindowController::SignatureWindowController() : SignatureWindowController(Environment{}) {}

SignatureWindowController::SignatureWindowController(Environment environment)
    : clock_(environment.clock ? *environment.clock : platform::Clock::system()),
      cooldownTimer_(std::make_unique<legacyform::SecondTicker>(clock_)) {
    buildViews();
    setTexts();
}

SignatureWindowController::~SignatureWindowController() {
    cooldownTimer_->stop();
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

QWidget* SignatureWindowController::window() const { return panel_.get(); }

int SignatureWindowController::smsCooldownRemaining() const {
    return legacyform::smsCooldownRemaining(lastSmsSentAt, clock_.now());
}

// --- Building ----------------------------------------------------------------------

void SignatureWindowController::buildViews() {
    panel_ = std::make_unique<legacyform::Dialog>();
    panel_->setObjectName(QStringLiteral("panel"));
    panel_->resize(panelWidth, 340);
    panel_->setMinimumSize(panelWidth, 160);
    panel_->onCloseRequest = [this] {
        if (isPresenting_) finish(SignResult::cancelled());
        else panel_->hide();
    };
    panel_->onEscape = [this] {
        if (cancelButton_->isEnabled()) didTapCancel();
    };
    platform::setWindowLevel(panel_.get(), platform::WindowLevel::floating);

    mainStack_ = new QVBoxLayout(panel_.get());
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setSpacing(10);
    mainStack_->setContentsMargins(20, 20, 20, 16);

    headingLabel_ = legacyform::plainLabel(QStringLiteral("headingLabel"));
    headingLabel_->setWordWrap(true);
    legacyform::makeHeading(headingLabel_);

    rememberedLabel_ = legacyform::plainLabel(QStringLiteral("rememberedLabel"));
    legacyform::makeSecondary(rememberedLabel_);
    rememberedLabel_->hide();

    sessionStack_ = named(new QWidget, "sessionStack");
    auto* sessionRow = new QHBoxLayout(sessionStack_);
    sessionRow->setContentsMargins(0, 0, 0, 0);
    sessionRow->setSpacing(8);
    sessionLabel_ = legacyform::plainLabel(QStringLiteral("sessionLabel"));
    sessionLabel_->setWordWrap(true);
    newCodeButton_ = named(new QPushButton, "newCodeButton");
    newCodeButton_->setAutoDefault(false);
    QFont small = newCodeButton_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    newCodeButton_->setFont(small);
    sessionRow->addWidget(sessionLabel_, 1);
    sessionRow->addWidget(newCodeButton_, 0, Qt::AlignVCenter);
    sessionStack_->hide();

    form_ = new QFormLayout;
    form_->setObjectName(QStringLiteral("form"));
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form_->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form_->setHorizontalSpacing(8);
    form_->setVerticalSpacing(10);

    userLabel_ = legacyform::plainLabel(QStringLiteral("userLabel"));
    usernameField_ = named(new QLineEdit, "usernameField");
    usernameField_->setMinimumWidth(260);
    form_->addRow(userLabel_, usernameField_);

    pinLabel_ = legacyform::plainLabel(QStringLiteral("pinLabel"));
    pinStack_ = named(new QWidget, "pinStack");
    auto* pinRow = new QHBoxLayout(pinStack_);
    pinRow->setContentsMargins(0, 0, 0, 0);
    pinRow->setSpacing(8);
    pinField_ = named(new QLineEdit, "pinField");
    pinPlainField_ = named(new QLineEdit, "pinPlainField");
    pinField_->setMinimumWidth(260);
    pinPlainField_->setMinimumWidth(260);
    pinRevealButton_ = named(new QToolButton, "pinRevealButton");
    pinRow->addWidget(pinField_, 1);
    pinRow->addWidget(pinPlainField_, 1);
    pinRow->addWidget(pinRevealButton_);
    pin_ = new legacyform::PinEntry(pinField_, pinPlainField_, pinRevealButton_, this);
    form_->addRow(pinLabel_, pinStack_);

    smsStack_ = named(new QWidget, "smsStack");
    auto* smsRow = new QHBoxLayout(smsStack_);
    smsRow->setContentsMargins(0, 0, 0, 0);
    smsRow->setSpacing(8);
    sendSMSButton_ = named(new QPushButton, "sendSMSButton");
    sendSMSButton_->setAutoDefault(false);
    phoneLabel_ = legacyform::plainLabel(QStringLiteral("phoneLabel"));
    legacyform::makeSecondary(phoneLabel_);
    phoneLabel_->hide();
    smsRow->addWidget(sendSMSButton_);
    smsRow->addWidget(phoneLabel_);
    smsRow->addStretch(1);
    form_->addRow(QString(), smsStack_);

    otpLabel_ = legacyform::plainLabel(QStringLiteral("otpLabel"));
    otpField_ = named(new QLineEdit, "otpField");
    otpField_->setFixedWidth(140);
    form_->addRow(otpLabel_, otpField_);

    otpSkipCheckbox_ = named(new QCheckBox, "otpSkipCheckbox");

    statusLabel_ = legacyform::plainLabel(QStringLiteral("statusLabel"));
    statusLabel_->setWordWrap(true);
    statusLabel_->hide();

    auto* buttonRow = named(new QWidget, "buttonRow");
    auto* buttons = new QHBoxLayout(buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    spinner_ = named(new legacyform::Spinner, "spinner");
    spinner_->hide();
    signButton_ = named(new QPushButton, "signButton");
    signButton_->setDefault(true);
    signButton_->setEnabled(false);
    cancelButton_ = named(new QPushButton, "cancelButton");
    cancelButton_->setAutoDefault(false);
    auto* box = new QDialogButtonBox;
    box->addButton(signButton_, QDialogButtonBox::AcceptRole);
    box->addButton(cancelButton_, QDialogButtonBox::RejectRole);
    buttons->addWidget(spinner_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(box);

    mainStack_->addWidget(headingLabel_);
    mainStack_->addWidget(legacyform::separator());
    mainStack_->addWidget(rememberedLabel_);
    mainStack_->addWidget(sessionStack_);
    mainStack_->addLayout(form_);
    mainStack_->addWidget(otpSkipCheckbox_);
    mainStack_->addWidget(statusLabel_);
    mainStack_->addWidget(legacyform::separator());
    mainStack_->addWidget(buttonRow);

    for (QLineEdit* field : {usernameField_, pinField_, pinPlainField_, otpField_})
        connect(field, &QLineEdit::textEdited, this, [this] { updateSignEnabled(); });
    connect(sendSMSButton_, &QPushButton::clicked, this, &SignatureWindowController::didTapSendSMS);
    connect(newCodeButton_, &QPushButton::clicked, this, &SignatureWindowController::didTapRequestNewCode);
    connect(otpSkipCheckbox_, &QCheckBox::clicked, this, &SignatureWindowController::didCheckSkipOtp);
    connect(signButton_, &QPushButton::clicked, this, &SignatureWindowController::didTapSign);
    connect(cancelButton_, &QPushButton::clicked, this, &SignatureWindowController::didTapCancel);
}

void SignatureWindowController::setTexts() {
    panel_->setWindowTitle(L(QStringLiteral("sign.window.title")));
    headingLabel_->setText(L(QStringLiteral("sign.heading")));
    userLabel_->setText(L(QStringLiteral("field.username.label")));
    usernameField_->setPlaceholderText(L(QStringLiteral("field.username.placeholder")));
    pinLabel_->setText(L(QStringLiteral("field.pin.label")));
    pinField_->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    pinPlainField_->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    otpLabel_->setText(L(QStringLiteral("field.otp.label")));
    otpField_->setPlaceholderText(L(QStringLiteral("field.otp.placeholder")));
    sendSMSButton_->setText(L(QStringLiteral("sign.button.sendSMS")));
    newCodeButton_->setText(L(QStringLiteral("sign.button.newCode")));
    signButton_->setText(L(QStringLiteral("sign.button.authorize")));
    cancelButton_->setText(L(QStringLiteral("button.cancel")));
    otpSkipCheckbox_->setText(L(QStringLiteral("sign.checkbox.skipOtp")));
    otpSkipCheckbox_->setToolTip(
        formatText(L(QStringLiteral("sign.checkbox.skipOtp.tooltip")), {QString::number(keptCodeMinutes)}));
}

// --- Presenting ----------------------------------------------------------------------

void SignatureWindowController::present(const SignRequest& request, Completion completion) {
    // An earlier presentation still open ends as cancelled, after the new one is in place.
    Completion replaced = isPresenting_ ? std::exchange(onComplete_, nullptr) : nullptr;
    ++presentation_;
    signRequest_ = request;
    onComplete_ = std::move(completion);
    isPresenting_ = true;

    setTexts();
    resetFields();
    showRememberedUser();
    enterPersistentModeIfValid();
    restoreCooldownNotice();
    if (pendingBiometricUnlock_) signButton_->setEnabled(true);
    resizeToFit();

    legacyform::centre(panel_.get());
    platform::setWindowLevel(panel_.get(), platform::WindowLevel::floating);
    if (!savedActivationPolicy_) {
        savedActivationPolicy_ = platform::activationPolicy();
        platform::setActivationPolicy(platform::ActivationPolicy::regular);
    }
    platform::bringToFront(panel_.get());
    if (pendingBiometricUnlock_) runBiometricUnlock(presentation_);  // runs on by itself

    if (replaced) replaced(SignResult::cancelled());
}

void SignatureWindowController::resetFields() {
    legacyform::dismissAlert(skipOtpAlert_);
    usernameField_->clear();
    pin_->conceal();
    pin_->setPin(QString(), false);
    otpField_->clear();
    phoneLabel_->clear();
    phoneLabel_->hide();
    statusLabel_->clear();
    statusLabel_->hide();
    otpField_->setEnabled(false);
    otpValidated_ = false;
    setBusy(false);
    sendSMSButton_->setEnabled(true);
    signButton_->setEnabled(false);
    setUsernameRowShown(true);
    setPinRowShown(true);
    setCodeRowsShown(true);
    sessionStack_->hide();
    rememberedLabel_->hide();
    pendingBiometricUnlock_ = false;
    cooldownTimer_->stop();
    cooldownMessageShown_ = false;
}

void SignatureWindowController::showSigningAs(const QString& username) {
    rememberedLabel_->setText(formatText(L(QStringLiteral("sign.label.signingAs")), {username}));
    rememberedLabel_->show();
}

void SignatureWindowController::showRememberedUser() {
    if (CredentialStore::hasBiometricCredentials()) {
        currentUsername_ = CredentialStore::loadUsername().value_or(QString());
        showSigningAs(currentUsername_);
        setUsernameRowShown(false);
        setPinRowShown(false);
        pendingBiometricUnlock_ = true;
        return;
    }
    if (const auto remembered = CredentialStore::load()) {
        usernameField_->setText(remembered->cnp);
        pin_->setPin(remembered->pin, true);
        currentUsername_ = remembered->cnp;
        showSigningAs(remembered->cnp);
        setUsernameRowShown(false);
        setPinRowShown(false);
        return;
    }
    const auto lastUsername = CredentialStore::loadUsername();
    if (lastUsername && !lastUsername->isEmpty()) {
        usernameField_->setText(*lastUsername);
        pin_->setPin(QString(), false);
        currentUsername_ = *lastUsername;
        showSigningAs(*lastUsername);
        setUsernameRowShown(false);
        setPinRowShown(true);
        return;
    }
    usernameField_->clear();
    pin_->setPin(QString(), false);
    rememberedLabel_->hide();
    setUsernameRowShown(true);
    setPinRowShown(true);
}

void SignatureWindowController::enterPersistentModeIfValid() {
    const auto expiry = PersistentOtpStore::expiry();
    if (expiry && *expiry > clock_.now()) {
        persistentMode_ = true;
        otpValidated_ = true;
        legacyform::showStatus(sessionLabel_,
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
    if (persistentMode_) return;
    const int remaining = smsCooldownRemaining();
    if (remaining < 1) return;
    otpField_->setEnabled(true);
    legacyform::showStatus(statusLabel_, legacyform::smsCooldownMessage(remaining), Tone::notice);
    resizeToFit();
    cooldownMessageShown_ = true;
    startCooldownTimer();
}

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
        signButton_->setEnabled(true);
        runBiometricUnlock(presentation_);  // runs on by itself
    }
}

void SignatureWindowController::resizeToFit() {
    mainStack_->activate();
    const int width = std::max({panelWidth, panel_->width(), mainStack_->totalMinimumSize().width()});
    const int height = mainStack_->hasHeightForWidth() ? mainStack_->totalHeightForWidth(width)
                                                       : mainStack_->totalSizeHint().height();
    panel_->resize(width, std::max(height, panel_->minimumHeight()));
}

void SignatureWindowController::setUsernameRowShown(bool shown) { form_->setRowVisible(usernameField_, shown); }

void SignatureWindowController::setPinRowShown(bool shown) { form_->setRowVisible(pinStack_, shown); }

void SignatureWindowController::setCodeRowsShown(bool shown) {
    form_->setRowVisible(smsStack_, shown);
    form_->setRowVisible(otpField_, shown);
    otpSkipCheckbox_->setVisible(shown);
}

void SignatureWindowController::finish(const SignResult& result) {
    isPresenting_ = false;
    // A request still running belongs to this presentation: its end changes nothing now.
    setBusy(false);
    legacyform::dismissAlert(skipOtpAlert_);
    panel_->hide();
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
    const Completion completion = std::exchange(onComplete_, nullptr);
    if (completion) completion(result);
}

void SignatureWindowController::bringForward(quint64 presentation) {
    if (isCurrent(presentation)) platform::bringToFront(panel_.get());
}

// --- Controls and status ---------------------------------------------------------------

void SignatureWindowController::setBusy(bool busy) {
    busy_ = busy;
    spinner_->setVisible(busy);
    sendSMSButton_->setEnabled(!busy && smsCooldownRemaining() < 1);
    cancelButton_->setEnabled(!busy);
    otpSkipCheckbox_->setEnabled(!busy);
    newCodeButton_->setEnabled(!busy);
    updateSignEnabled();
}

void SignatureWindowController::updateSignEnabled() {
    // One signing sequence at a time: typing while it runs does not offer a second one.
    if (busy_) {
        signButton_->setEnabled(false);
        return;
    }
    const bool pinTyped = !pin_->pin().isEmpty();
    if (persistentMode_) {
        signButton_->setEnabled(pinTyped);
        return;
    }
    signButton_->setEnabled(pinTyped && !legacyform::trimmedBlanks(usernameField_->text()).isEmpty() &&
                            !legacyform::trimmedBlanks(otpField_->text()).isEmpty());
}

void SignatureWindowController::showError(const QString& text) {
    cooldownMessageShown_ = false;
    legacyform::showStatus(statusLabel_, text, Tone::error);
    resizeToFit();
}

// --- SMS cooldown ----------------------------------------------------------------------

void SignatureWindowController::startCooldownTimer() {
    sendSMSButton_->setEnabled(false);
    cooldownTimer_->start([this] { cooldownTick(); });
}

void SignatureWindowController::cooldownTick() {
    const int remaining = smsCooldownRemaining();
    if (remaining <= 0) {
        cooldownTimer_->stop();
        sendSMSButton_->setEnabled(true);
        if (cooldownMessageShown_) {
            cooldownMessageShown_ = false;
            statusLabel_->hide();
            resizeToFit();
        }
        return;
    }
    if (cooldownMessageShown_) statusLabel_->setText(legacyform::smsCooldownMessage(remaining));
}

// --- Actions ---------------------------------------------------------------------------

void SignatureWindowController::didTapCancel() { finish(SignResult::cancelled()); }

void SignatureWindowController::didTapRequestNewCode() { rebuildForm(); }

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
    const QString cnp = legacyform::trimmedBlanks(usernameField_->text());
    const QString pin = pin_->pin();
    if (cnp.isEmpty()) return showError(L(QStringLiteral("error.enterCnp")));
    if (pin.isEmpty()) return showError(L(QStringLiteral("error.enterPin")));
    setBusy(true);
    statusLabel_->hide();
    runSendSMS(presentation_, cnp, pin);  // runs on by itself
}

void SignatureWindowController::didTapSign() {
    Attempt attempt;
    attempt.presentation = presentation_;
    attempt.pin = pin_->pin();
    if (attempt.pin.isEmpty()) return showError(L(QStringLiteral("error.enterPin")));
    const std::optional<QByteArray> digest = signRequest_ ? signRequest_->hashBytes() : std::nullopt;
    if (!digest) return showError(L(QStringLiteral("error.invalidSignRequest")));
    attempt.digest = *digest;
    attempt.hashOid = signRequest_->hashOid;
    attempt.persistent = persistentMode_;
    if (persistentMode_) {
        const auto unlocked = PersistentOtpStore::unlock(attempt.pin, clock_);
        if (!unlocked) return showError(L(QStringLiteral("error.wrongPin")));
        attempt.username = unlocked->username;
        attempt.code = unlocked->otp;
    } else {
        attempt.username = legacyform::trimmedBlanks(usernameField_->text());
        if (attempt.username.isEmpty()) return showError(L(QStringLiteral("error.enterCnp")));
        attempt.code = legacyform::trimmedBlanks(otpField_->text());
        if (const auto problem = legacyform::otpCodeProblem(attempt.code)) return showError(L(*problem));
    }
    attempt.keep = otpSkipCheckbox_->isChecked() && !persistentMode_;
    attempt.validated = otpValidated_;
    setBusy(true);
    statusLabel_->hide();
    runSigning(std::move(attempt));  // runs on by itself
}

// --- Requests --------------------------------------------------------------------------

QCoro::Task<> SignatureWindowController::runSendSMS(quint64 presentation, QString cnp, QString pin) {
    const auto tracked = requests_.track();
    const QPointer<SignatureWindowController> self(this);
    QString phoneNumber;
    try {
        co_await SoapService::validateCredentials(cnp, pin);
        phoneNumber = co_await SoapService::getPhoneNumber(cnp, pin);
        co_await SoapService::requestOtpCode(cnp, pin, smsValidityMinutes);
    } catch (const std::exception& error) {
        if (!self || !isCurrent(presentation)) co_return;
        setBusy(false);
        showError(userMessage(error));
        co_return;
    }
    if (!self) co_return;
    // A code went out: the cooldown holds for whichever request the panel shows now.
    lastSmsSentAt = clock_.now();
    if (!isCurrent(presentation)) {
        if (isPresenting_ && !cooldownTimer_->isRunning()) startCooldownTimer();
        co_return;
    }
    currentUsername_ = cnp;
    phoneLabel_->setText(formatText(L(QStringLiteral("sign.label.smsSent")), {phoneNumber}));
    phoneLabel_->show();
    otpField_->setEnabled(true);
    otpField_->setFocus();
    setBusy(false);
    legacyform::showStatus(statusLabel_, L(QStringLiteral("sign.info.enterOtp")), Tone::notice);
    resizeToFit();
    cooldownMessageShown_ = false;
    startCooldownTimer();
}

QCoro::Task<> SignatureWindowController::runSigning(Attempt attempt) {
    const auto tracked = requests_.track();
    const QPointer<SignatureWindowController> self(this);
    QByteArray signature;
    try {
        if (!attempt.persistent && !attempt.validated) {
            co_await SoapService::validateOtpCode(attempt.username, attempt.pin, attempt.code);
            if (!self || !isCurrent(attempt.presentation)) co_return;
            otpValidated_ = true;
        }
        if (attempt.keep) {
            co_await SoapService::markOtpCodeAsPersistent(attempt.username, attempt.pin, attempt.code,
                                                          keptCodeMinutes);
            if (!self || !isCurrent(attempt.presentation)) co_return;
        }
        signature = co_await SoapService::signHash(attempt.username, attempt.pin, attempt.code, attempt.digest,
                                                   attempt.hashOid);
    } catch (const std::exception& error) {
        if (!self || !isCurrent(attempt.presentation)) co_return;
        handleSignFailure(attempt, error);
        co_return;
    }
    // A signature for a presentation that has ended reaches no one, and keeps no code.
    if (!self || !isCurrent(attempt.presentation)) co_return;
    setBusy(false);
    if (attempt.keep) {
        const QDateTime expires = clock_.now().addSecs(qint64(keptCodeMinutes) * 60);
        if (PersistentOtpStore::save(attempt.username, attempt.code, attempt.pin, expires))
            LogUtils::info(QStringLiteral("Semnare persistentă activată — valabilă până la ") +
                           expires.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000"));
    }
    finish(SignResult::signedWith(signature));
}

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
    if (!self || !isCurrent(presentation)) co_return;
    pendingBiometricUnlock_ = false;
    bringForward(presentation);
    for (int delay : {100, 300})
        QTimer::singleShot(delay, panel_.get(), [this, presentation] { bringForward(presentation); });
    if (verdict.confirmed()) {
        if (const auto remembered = CredentialStore::load()) {
            usernameField_->setText(remembered->cnp);
            pin_->setPin(remembered->pin, true);
            currentUsername_ = remembered->cnp;
            updateSignEnabled();
            co_return;
        }
    }
    if (!currentUsername_.isEmpty()) usernameField_->setText(currentUsername_);
    else setUsernameRowShown(true);
    setPinRowShown(true);
    resizeToFit();
    showError(L(QStringLiteral("sign.touchId.error")));
}
