/*
 * Holds what the two legacy windows share below their layouts: the cooldown arithmetic, the local
 * code check, confirmation alerts, the Form's controls, the chained SMS request and the countdown
 * machinery. SmsCooldown reads and writes the window class's last-SMS time through a reference, so
 * windows of one class share one cooldown, and it paces its countdown with a SecondTicker. The
 * ticker runs a detached coroutine paced by platform::Clock; after every sleep it checks a weak
 * pointer to its state and a run number, so stopping, restarting or destroying the ticker ends it
 * without cancelling anything.
 */
#include "agent/legacy/LegacyForm.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/legacy/SoapService.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/PinEntry.h"
#include "agent/windows/SignaturePanelWidgets.h"
#include "platform/clock/Clock.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>

namespace style = certificatewindowstyle;

namespace legacyform {
namespace {

// Passed to requestOtpCode as the validity of the code sent by SMS.
constexpr int smsValidityMinutes = 60;

// Zero margins so the container adds no space around its controls.
QHBoxLayout* row(QWidget* container, int spacing) {
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* formLabel(const QString& name, QWidget* window, qreal points) {
    QLabel* label = style::plainLabel(name, window);
    label->setFont(style::font(points));
    return label;
}

QLineEdit* formField(const char* name, QWidget* window) {
    auto* field = new QLineEdit(window);
    field->setObjectName(QString::fromLatin1(name));
    field->setFont(style::font(13));
    return field;
}

}  // namespace

int smsCooldownRemaining(const std::optional<QDateTime>& lastSmsSentAt, const QDateTime& now) {
    if (!lastSmsSentAt) return 0;
    // Milliseconds still to wait, rounded up to whole seconds: sent 1,500 ms ago leaves 58,500 ms,
    // shown as 59; sent just now leaves 60,000, shown as 60. A clock set back makes msecsTo
    // negative and left above 60,000, hence the clamp.
    const qint64 left = qint64(smsCooldownSeconds) * 1000 - lastSmsSentAt->msecsTo(now);
    if (left <= 0) return 0;
    return int(std::min<qint64>((left + 999) / 1000, smsCooldownSeconds));
}

QString smsCooldownMessage(int seconds) {
    return formatText(L(QStringLiteral("sign.info.smsCooldown")), {QString::number(seconds)});
}

std::optional<QString> otpCodeProblem(const QString& code) {
    // Empty is reported before length, so a blank field gets the enter-code text rather than the
    // six-digit one.
    if (code.isEmpty()) return QStringLiteral("error.enterOtp");
    if (characterCount(code) != 6) return QStringLiteral("error.otpSixDigits");
    return std::nullopt;
}

Alert* openConfirmation(QWidget* parent, const QString& title, const QString& message, const QString& confirm,
                              const QString& cancel, std::function<void(bool)> confirmed) {
    // The confirm text is listed first, so only button index 0 counts as a yes.
    return openCertificateImportAlert(parent, QMessageBox::Warning, title, message, {confirm, cancel},
                                      [confirmed = std::move(confirmed)](int button) { confirmed(button == 0); });
}

void dismissAlert(Alert* alert) {
    if (!alert) return;
    // The finished connections are cut before closing, so the close reaches none of the slots
    // attached to finished.
    QObject::disconnect(alert, &QDialog::finished, nullptr, nullptr);
    alert->close();
}

// --- Form -----------------------------------------------------------------------------

Form::Form(QWidget* window, QObject* owner, const char* pinRowName, const char* smsRowName,
           const char* defaultButtonName, int pinSpacing, int statusLines) {
    userLabel = formLabel(QStringLiteral("userLabel"), window, 12);
    usernameField = formField("usernameField", window);
    // Buddies let each label's mnemonic move focus to its field.
    userLabel->setBuddy(usernameField);

    pinLabel = formLabel(QStringLiteral("pinLabel"), window, 12);
    // PinEntry is a QObject child of owner, not of window; its row layout is moved into pinRow
    // below.
    pinEntry = new PinEntry([window](bool revealed) { return signaturepanel::pinEyeIcon(revealed, window); }, owner);
    pinField = pinEntry->field();
    pinPlainField = pinEntry->plainField();
    pinRevealButton = pinEntry->revealButton();
    // Reachable by Tab but not focused by a click, so clicking the eye leaves focus where it was.
    pinRevealButton->setFocusPolicy(Qt::TabFocus);
    pinField->setFont(style::font(13));
    pinPlainField->setFont(style::font(13));
    pinRow = new QWidget(window);
    pinRow->setObjectName(QString::fromLatin1(pinRowName));
    pinEntry->row()->setContentsMargins(0, 0, 0, 0);
    pinEntry->row()->setSpacing(pinSpacing);
    pinRow->setLayout(pinEntry->row());
    pinLabel->setBuddy(pinField);
    // owner is the connection's context, so the connection ends with the owner; pinTyped keeps the
    // eye in step with each edit.
    QObject::connect(pinEntry, &PinEntry::edited, owner, [this] { pinTyped(); });

    smsRow = new QWidget(window);
    smsRow->setObjectName(QString::fromLatin1(smsRowName));
    sendSMSButton = new QPushButton(window);
    sendSMSButton->setObjectName(QStringLiteral("sendSMSButton"));
    // Not auto-default, so focusing Send SMS does not make Enter press it instead of the default
    // button.
    sendSMSButton->setAutoDefault(false);
    phoneLabel = formLabel(QStringLiteral("phoneLabel"), window, 11);
    style::setTextColor(phoneLabel, style::secondaryText(window->palette()));
    phoneLabel->hide();
    QHBoxLayout* sms = row(smsRow, 8);
    sms->addWidget(sendSMSButton);
    sms->addWidget(phoneLabel);
    sms->addStretch(1);

    otpLabel = formLabel(QStringLiteral("otpLabel"), window, 12);
    otpField = formField("otpField", window);
    otpField->setFixedWidth(140);
    // Input methods offer no prediction and no automatic capitals for the code.
    otpField->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    otpLabel->setBuddy(otpField);

    auto* status = new style::WrappingLabel(QStringLiteral("statusLabel"), window);
    status->setFont(style::font(11));
    status->hide();
    statusLabel = status;
    // The label lives inside statusArea, which is what the window lays out, at most statusLines
    // lines tall.
    statusArea = style::boundedStatus(status, statusLines);

    buttonRow = new QWidget(window);
    buttonRow->setObjectName(QStringLiteral("buttonRow"));
    spinner = new style::Spinner(window);
    spinner->setObjectName(QStringLiteral("spinner"));
    spinner->hide();
    const style::DialogButtons buttons =
        style::dialogButtons(window, QString::fromLatin1(defaultButtonName), QStringLiteral("cancelButton"));
    defaultButton = buttons.accept;
    cancelButton = buttons.reject;
    QHBoxLayout* bottom = row(buttonRow, 6);
    bottom->addWidget(spinner, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    bottom->addWidget(buttons.box);
}

void Form::setTexts() {
    userLabel->setText(L(QStringLiteral("field.username.label")));
    usernameField->setPlaceholderText(L(QStringLiteral("field.username.placeholder")));
    pinLabel->setText(L(QStringLiteral("field.pin.label")));
    pinEntry->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    otpLabel->setText(L(QStringLiteral("field.otp.label")));
    otpField->setPlaceholderText(L(QStringLiteral("field.otp.placeholder")));
    sendSMSButton->setText(L(QStringLiteral("sign.button.sendSMS")));
}

QString Form::cnp() const { return style::trimmedBlanks(usernameField->text()); }

QString Form::pin() const { return pinEntry->pin(); }

std::optional<QString> Form::credentialsProblem() const {
    if (cnp().isEmpty()) return QStringLiteral("error.enterCnp");
    if (pin().isEmpty()) return QStringLiteral("error.enterPin");
    return std::nullopt;
}

// The flag is set before the PIN so that pinTyped, run here and on any edit the change causes,
// sees the new flag.
void Form::setPin(const QString& text, bool autofilled) {
    pinAutofilled_ = autofilled;
    pinEntry->setPin(text);
    pinTyped();
}

void Form::concealPin() { pinEntry->conceal(); }

// Concealing first returns to the hiding field before both are emptied; the empty PIN also clears
// the autofilled flag.
void Form::forgetSecrets() {
    concealPin();
    setPin(QString(), false);
    otpField->clear();
}

void Form::setPinEnabled(bool enabled) {
    pinField->setEnabled(enabled);
    pinPlainField->setEnabled(enabled);
    pinRevealButton->setEnabled(enabled);
}

void Form::pinTyped() {
    const QString typed = pin();
    // Emptying the field ends the autofill, so the next typed PIN may be revealed; an autofilled
    // PIN never shows the eye.
    if (typed.isEmpty()) pinAutofilled_ = false;
    pinRevealButton->setVisible(!pinAutofilled_ && !typed.isEmpty());
}

QCoro::Task<QString> sendSmsCode(QString cnp, QString pin) {
    // Three calls in order: a code is requested only after the credentials were checked and the
    // phone number read.
    co_await SoapService::validateCredentials(cnp, pin);
    const QString phoneNumber = co_await SoapService::getPhoneNumber(cnp, pin);
    co_await SoapService::requestOtpCode(cnp, pin, smsValidityMinutes);
    co_return phoneNumber;
}

// --- Ticks and the SMS cooldown ---------------------------------------------------------

SecondTicker::SecondTicker(platform::Clock& clock) : clock_(clock) {}

SecondTicker::~SecondTicker() { stop(); }

void SecondTicker::start(std::function<void()> tick) {
    // Stopping first raises run, so a loop of an earlier start returns at its next wake-up instead
    // of ticking alongside the new one.
    stop();
    state_->tick = std::move(tick);
    state_->running = true;
    loop(&clock_, state_, state_->run);  // runs on by itself until stopped
}

void SecondTicker::stop() {
    // Raising run is what ends a loop: each loop compares its own run with this after every sleep.
    ++state_->run;
    state_->running = false;
    state_->tick = nullptr;
}

QCoro::Task<> SecondTicker::loop(platform::Clock* clock, std::weak_ptr<State> weak, quint64 run) {
    for (;;) {
        co_await clock->sleep(std::chrono::seconds(1));
        // Only a weak pointer is held, so the loop of a destroyed ticker finds no state and
        // returns.
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->run != run) co_return;
        const std::function<void()> tick = state->tick;  // the tick may stop or restart the ticker
        tick();
        // A tick that stopped or restarted the ticker changed run, so this loop leaves before
        // sleeping again.
        if (state->run != run) co_return;
    }
}

SmsCooldown::SmsCooldown(platform::Clock& clock, std::optional<QDateTime>& lastSmsSentAt, QLabel* statusLabel,
                         QAbstractButton* sendButton, std::function<void()> relayout, std::function<bool()> mayOffer)
    : clock_(clock), lastSmsSentAt_(lastSmsSentAt), status_(statusLabel), send_(sendButton),
      relayout_(std::move(relayout)), mayOffer_(std::move(mayOffer)), ticker_(clock) {}

int SmsCooldown::remaining() const { return smsCooldownRemaining(lastSmsSentAt_, clock_.now()); }

// Writes through the reference into the window class's shared time, so every window of that class
// sees the cooldown.
void SmsCooldown::recordSent() { lastSmsSentAt_ = clock_.now(); }

void SmsCooldown::start() {
    // Disabled at once, not only at the first tick a second later.
    send_->setEnabled(false);
    ticker_.start([this] { tick(); });
}

void SmsCooldown::stop() { ticker_.stop(); }

void SmsCooldown::showNotice() {
    // The text uses the seconds left at this moment; tick rewrites it each second while
    // noticeShown_ holds.
    style::showStatus(status_, smsCooldownMessage(remaining()), style::Tone::notice);
    noticeShown_ = true;
}

void SmsCooldown::tick() {
    const int left = remaining();
    if (left <= 0) {
        ticker_.stop();
        // With no mayOffer the button always comes back; otherwise only when the window agrees.
        send_->setEnabled(!mayOffer_ || mayOffer_());
        // The status line is hidden only while the countdown still owns it; a message that
        // replaced it stays.
        if (noticeShown_) {
            noticeShown_ = false;
            status_->hide();
            relayout_();
        }
        return;
    }
    if (noticeShown_) status_->setText(smsCooldownMessage(left));
}

}  // namespace legacyform
