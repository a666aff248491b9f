#include "agent/legacy/CertificateImportWindowController.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/foundation/TokenProvisioner.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/legacy/LegacyForm.h"
#include "agent/legacy/SoapService.h"
#include "agent/service/LeafCertificate.h"
#include "platform/clock/Clock.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/windows/WindowLevel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

using legacyform::Tone;

namespace {

constexpr int minimumWidth = 440;
constexpr int maximumWidth = 4000;
constexpr int smsValidityMinutes = 60;

template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace

std::optional<QString> CertificateImportWindowController::ImportError::errorDescription() const {
    return L(QStringLiteral("error.unreadableCertificate"));
}

CertificateImportWindowController::CertificateImportWindowController()
    : CertificateImportWindowController(Environment{}) {}

CertificateImportWindowController::CertificateImportWindowController(Environment environment)
    : clock_(environment.clock ? *environment.clock : platform::Clock::system()),
      notifications_(environment.notifications),
      cooldownTimer_(std::make_unique<legacyform::SecondTicker>(clock_)) {
    buildViews();
    setTexts();
}

CertificateImportWindowController::~CertificateImportWindowController() {
    cooldownTimer_->stop();
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

QWidget* CertificateImportWindowController::window() const { return win_.get(); }

int CertificateImportWindowController::smsCooldownRemaining() const {
    return legacyform::smsCooldownRemaining(lastSmsSentAt, clock_.now());
}

bool CertificateImportWindowController::biometricsAvailable() const {
    return platform::presence::shared().isAvailable();
}

// --- Building ----------------------------------------------------------------------

void CertificateImportWindowController::buildViews() {
    win_ = std::make_unique<legacyform::Dialog>();
    win_->setObjectName(QStringLiteral("win"));
    win_->setSizeGripEnabled(false);
    win_->resize(480, 400);
    win_->onCloseRequest = [this] { hideWindow(); };
    win_->onEscape = [this] {
        if (cancelButton_->isEnabled()) didTapCancel();
    };
    platform::setWindowLevel(win_.get(), platform::WindowLevel::floating);

    mainStack_ = new QVBoxLayout(win_.get());
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setSpacing(8);
    mainStack_->setContentsMargins(24, 20, 24, 18);

    titleLabel_ = legacyform::plainLabel(QStringLiteral("titleLabel"));
    legacyform::makeHeading(titleLabel_);
    subtitleLabel_ = legacyform::plainLabel(QStringLiteral("subtitleLabel"));
    subtitleLabel_->setWordWrap(true);
    legacyform::makeSecondary(subtitleLabel_);

    userLabel_ = legacyform::plainLabel(QStringLiteral("userLabel"));
    usernameField_ = named(new QLineEdit, "usernameField");
    userLabel_->setBuddy(usernameField_);

    pinLabel_ = legacyform::plainLabel(QStringLiteral("pinLabel"));
    pinContainer_ = named(new QWidget, "pinContainer");
    auto* pinRow = new QHBoxLayout(pinContainer_);
    pinRow->setContentsMargins(0, 0, 0, 0);
    pinRow->setSpacing(4);
    pinField_ = named(new QLineEdit, "pinField");
    pinPlainField_ = named(new QLineEdit, "pinPlainField");
    pinRevealButton_ = named(new QToolButton, "pinRevealButton");
    pinRow->addWidget(pinField_, 1);
    pinRow->addWidget(pinPlainField_, 1);
    pinRow->addWidget(pinRevealButton_);
    pin_ = new legacyform::PinEntry(pinField_, pinPlainField_, pinRevealButton_, this);
    pinLabel_->setBuddy(pinField_);

    smsRow_ = named(new QWidget, "smsRow");
    auto* smsLayout = new QHBoxLayout(smsRow_);
    smsLayout->setContentsMargins(0, 0, 0, 0);
    smsLayout->setSpacing(8);
    sendSMSButton_ = named(new QPushButton, "sendSMSButton");
    sendSMSButton_->setAutoDefault(false);
    phoneLabel_ = legacyform::plainLabel(QStringLiteral("phoneLabel"));
    legacyform::makeSecondary(phoneLabel_);
    phoneLabel_->hide();
    smsLayout->addWidget(sendSMSButton_);
    smsLayout->addWidget(phoneLabel_);
    smsLayout->addStretch(1);

    otpLabel_ = legacyform::plainLabel(QStringLiteral("otpLabel"));
    otpField_ = named(new QLineEdit, "otpField");
    otpField_->setFixedWidth(140);
    otpField_->setEnabled(false);
    otpLabel_->setBuddy(otpField_);

    rememberCheckbox_ = named(new QCheckBox, "rememberCheckbox");

    statusLabel_ = legacyform::plainLabel(QStringLiteral("statusLabel"));
    statusLabel_->setWordWrap(true);
    statusLabel_->hide();

    auto* buttonRow = named(new QWidget, "buttonRow");
    auto* buttons = new QHBoxLayout(buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    spinner_ = named(new legacyform::Spinner, "spinner");
    spinner_->hide();
    importButton_ = named(new QPushButton, "importButton");
    importButton_->setDefault(true);
    cancelButton_ = named(new QPushButton, "cancelButton");
    cancelButton_->setAutoDefault(false);
    auto* box = new QDialogButtonBox;
    box->addButton(importButton_, QDialogButtonBox::AcceptRole);
    box->addButton(cancelButton_, QDialogButtonBox::RejectRole);
    buttons->addWidget(spinner_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(box);

    mainStack_->addWidget(titleLabel_);
    mainStack_->addWidget(subtitleLabel_);
    mainStack_->addWidget(legacyform::separator());
    mainStack_->addWidget(userLabel_);
    mainStack_->addWidget(usernameField_);
    mainStack_->addWidget(pinLabel_);
    mainStack_->addWidget(pinContainer_);
    mainStack_->addWidget(smsRow_);
    mainStack_->addWidget(otpLabel_);
    mainStack_->addWidget(otpField_, 0, Qt::AlignLeft);
    mainStack_->addWidget(rememberCheckbox_);
    mainStack_->addWidget(statusLabel_);
    mainStack_->addWidget(legacyform::separator());
    mainStack_->addWidget(buttonRow);

    connect(rememberCheckbox_, &QCheckBox::clicked, this, &CertificateImportWindowController::didCheckRememberMe);
    connect(sendSMSButton_, &QPushButton::clicked, this, &CertificateImportWindowController::didTapSendSMS);
    connect(importButton_, &QPushButton::clicked, this, &CertificateImportWindowController::didTapImport);
    connect(cancelButton_, &QPushButton::clicked, this, &CertificateImportWindowController::didTapCancel);
}

void CertificateImportWindowController::setTexts() {
    win_->setWindowTitle(L(QStringLiteral("import.window.title")));
    titleLabel_->setText(L(QStringLiteral("import.heading")));
    subtitleLabel_->setText(L(QStringLiteral("import.subtitle")));
    userLabel_->setText(L(QStringLiteral("field.username.label")));
    usernameField_->setPlaceholderText(L(QStringLiteral("field.username.placeholder")));
    pinLabel_->setText(L(QStringLiteral("field.pin.label")));
    pinField_->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    pinPlainField_->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    otpLabel_->setText(L(QStringLiteral("field.otp.label")));
    otpField_->setPlaceholderText(L(QStringLiteral("field.otp.placeholder")));
    sendSMSButton_->setText(L(QStringLiteral("sign.button.sendSMS")));
    rememberCheckbox_->setText(L(biometricsAvailable() ? QStringLiteral("import.checkbox.rememberTouchId")
                                                       : QStringLiteral("import.checkbox.remember")));
    importButton_->setText(L(QStringLiteral("import.button.import")));
    cancelButton_->setText(L(QStringLiteral("button.close")));
}

// --- Showing -------------------------------------------------------------------------

void CertificateImportWindowController::show() {
    ++showing_;
    setTexts();
    resetForm();
    restoreCooldown();
    fitWindowToContent();
    legacyform::centre(win_.get());
    platform::setWindowLevel(win_.get(), platform::WindowLevel::floating);
    if (!savedActivationPolicy_) {
        savedActivationPolicy_ = platform::activationPolicy();
        platform::setActivationPolicy(platform::ActivationPolicy::regular);
    }
    platform::bringToFront(win_.get());
    usernameField_->setFocus();
    if (CredentialStore::hasBiometricCredentials()) runPrefill(showing_);
}

void CertificateImportWindowController::resetForm() {
    legacyform::dismissAlert(rememberAlert_);
    pin_->conceal();
    if (!CredentialStore::hasBiometricCredentials()) {
        if (const auto remembered = CredentialStore::load()) {
            usernameField_->setText(remembered->cnp);
            pin_->setPin(remembered->pin, true);
            rememberCheckbox_->setChecked(true);
        } else {
            usernameField_->setText(CredentialStore::loadUsername().value_or(QString()));
            pin_->setPin(QString(), false);
            rememberCheckbox_->setChecked(false);
        }
    } else {
        // The presence check of show() fills the PIN.
        usernameField_->setText(CredentialStore::loadUsername().value_or(QString()));
        pin_->setPin(QString(), false);
        rememberCheckbox_->setChecked(true);
    }
    otpField_->clear();
    phoneLabel_->clear();
    phoneLabel_->hide();
    smsSentForUsername_.reset();
    cooldownTimer_->stop();
    cooldownMessageShown_ = false;
    statusLabel_->clear();
    statusLabel_->hide();
    spinner_->hide();
    busy_ = false;
    setControlsEnabled(true);
}

void CertificateImportWindowController::restoreCooldown() {
    const int remaining = smsCooldownRemaining();
    if (remaining < 1) return;
    otpField_->setEnabled(true);
    legacyform::showStatus(statusLabel_, legacyform::smsCooldownMessage(remaining), Tone::notice);
    fitWindowToContent();
    cooldownMessageShown_ = true;
    startCooldownTimer();
}

void CertificateImportWindowController::fitWindowToContent() {
    mainStack_->activate();
    const int width = std::max({win_->width(), minimumWidth, mainStack_->totalMinimumSize().width()});
    const int height = mainStack_->hasHeightForWidth() ? mainStack_->totalHeightForWidth(width)
                                                       : mainStack_->totalSizeHint().height();
    if (height <= 0) return;
    win_->setMinimumSize(std::max(minimumWidth, mainStack_->totalMinimumSize().width()), height);
    win_->setMaximumSize(maximumWidth, height);
    win_->resize(width, height);
}

void CertificateImportWindowController::hideWindow() {
    cooldownTimer_->stop();
    win_->hide();
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
}

void CertificateImportWindowController::bringForward(quint64 showing) {
    if (!isCurrent(showing) || !win_->isVisible()) return;
    platform::bringToFront(win_.get());
}

// --- Controls and status ---------------------------------------------------------------

void CertificateImportWindowController::setControlsEnabled(bool enabled) {
    importButton_->setEnabled(enabled);
    cancelButton_->setEnabled(enabled);
    usernameField_->setEnabled(enabled);
    pin_->setEnabled(enabled);
    rememberCheckbox_->setEnabled(enabled);
    const int remaining = smsCooldownRemaining();
    sendSMSButton_->setEnabled(enabled && remaining < 1);
    otpField_->setEnabled(enabled && (smsSentForUsername_.has_value() || remaining > 0));
}

void CertificateImportWindowController::beginRequest() {
    busy_ = true;
    spinner_->show();
    setControlsEnabled(false);
    statusLabel_->hide();
}

void CertificateImportWindowController::endRequest() {
    busy_ = false;
    spinner_->hide();
    setControlsEnabled(true);
}

void CertificateImportWindowController::showError(const QString& text) {
    cooldownMessageShown_ = false;
    legacyform::showStatus(statusLabel_, text, Tone::error);
    fitWindowToContent();
}

// --- SMS cooldown ----------------------------------------------------------------------

void CertificateImportWindowController::startCooldownTimer() {
    sendSMSButton_->setEnabled(false);
    cooldownTimer_->start([this] { cooldownTick(); });
}

void CertificateImportWindowController::cooldownTick() {
    const int remaining = smsCooldownRemaining();
    if (remaining <= 0) {
        cooldownTimer_->stop();
        sendSMSButton_->setEnabled(true);
        if (cooldownMessageShown_) {
            cooldownMessageShown_ = false;
            statusLabel_->hide();
            fitWindowToContent();
        }
        return;
    }
    if (cooldownMessageShown_) statusLabel_->setText(legacyform::smsCooldownMessage(remaining));
}

// --- Actions ---------------------------------------------------------------------------

void CertificateImportWindowController::didTapCancel() { hideWindow(); }

void CertificateImportWindowController::didCheckRememberMe(bool checked) {
    if (!checked) return;
    const bool biometric = biometricsAvailable();
    const QString prefix = biometric ? QStringLiteral("warn.touchId.") : QStringLiteral("warn.rememberMe.");
    const quint64 showing = showing_;
    rememberAlert_ = legacyform::openConfirmation(
        win_.get(), L(prefix + QStringLiteral("title")), L(prefix + QStringLiteral("message")),
        L(prefix + QStringLiteral("confirm")), L(prefix + QStringLiteral("cancel")), [this, showing](bool confirmed) {
            if (!confirmed && isCurrent(showing)) rememberCheckbox_->setChecked(false);
        });
}

void CertificateImportWindowController::didTapSendSMS() {
    const QString cnp = legacyform::trimmedBlanks(usernameField_->text());
    const QString pin = pin_->pin();
    if (cnp.isEmpty()) return showError(L(QStringLiteral("error.enterCnp")));
    if (pin.isEmpty()) return showError(L(QStringLiteral("error.enterPin")));
    beginRequest();
    runSendSMS(showing_, cnp, pin);  // runs on by itself
}

void CertificateImportWindowController::didTapImport() {
    const QString cnp = legacyform::trimmedBlanks(usernameField_->text());
    const QString pin = pin_->pin();
    const QString code = legacyform::trimmedBlanks(otpField_->text());
    if (cnp.isEmpty()) return showError(L(QStringLiteral("error.enterCnp")));
    if (pin.isEmpty()) return showError(L(QStringLiteral("error.enterPin")));
    if (const auto problem = legacyform::otpCodeProblem(code)) return showError(L(*problem));
    beginRequest();
    runImport(showing_, cnp, pin, code, rememberCheckbox_->isChecked());  // runs on by itself
}

// --- Requests --------------------------------------------------------------------------

QCoro::Task<> CertificateImportWindowController::runSendSMS(quint64 showing, QString cnp, QString pin) {
    const auto tracked = requests_.track();
    const QPointer<CertificateImportWindowController> self(this);
    QString phoneNumber;
    try {
        co_await SoapService::validateCredentials(cnp, pin);
        phoneNumber = co_await SoapService::getPhoneNumber(cnp, pin);
        co_await SoapService::requestOtpCode(cnp, pin, smsValidityMinutes);
    } catch (const std::exception& error) {
        if (!self || !isCurrent(showing)) co_return;
        endRequest();
        showError(userMessage(error));
        co_return;
    }
    if (!self) co_return;
    // A code went out: the cooldown holds for every form, this one or a newer one.
    lastSmsSentAt = clock_.now();
    if (!isCurrent(showing)) {
        if (win_->isVisible() && !cooldownTimer_->isRunning()) startCooldownTimer();
        co_return;
    }
    smsSentForUsername_ = cnp;
    phoneLabel_->setText(formatText(L(QStringLiteral("sign.label.smsSent")), {phoneNumber}));
    phoneLabel_->show();
    endRequest();
    otpField_->setFocus();
    legacyform::showStatus(statusLabel_, L(QStringLiteral("sign.info.enterOtp")), Tone::notice);
    fitWindowToContent();
    cooldownMessageShown_ = false;
    startCooldownTimer();
}

QCoro::Task<> CertificateImportWindowController::runImport(quint64 showing, QString cnp, QString pin, QString code,
                                                           bool remember) {
    const auto tracked = requests_.track();
    const QPointer<CertificateImportWindowController> self(this);
    QString container;
    try {
        co_await SoapService::validateCredentials(cnp, pin);
        co_await SoapService::validateOtpCode(cnp, pin, code);
        const QByteArray der = co_await SoapService::getClientCertificate(cnp, pin);
        if (!self) co_return;
        if (!isCertificateDER(der)) throw ImportError();
        container = RestCertificateInstaller::safeLabel(TokenProvisioner::parseCertificate(der), cnp);
        // The store drops a last extension: with ".cer" added the file is named after the whole container.
        CertificateManager::saveCertificate(der, container + QStringLiteral(".cer"));
        LogUtils::info(QStringLiteral("Certificat importat (") + QString::number(der.size()) + QStringLiteral(" bytes)"));
    } catch (const std::exception& error) {
        if (!self || !isCurrent(showing)) co_return;
        endRequest();
        showError(userMessage(error));
        co_return;
    }

    std::optional<QString> ctkError;
    try {
        co_await TokenProvisioner::provisionWithRetry(std::chrono::seconds(10));
    } catch (const std::exception& error) {
        ctkError = userMessage(error);
    }
    if (ctkError) {
        LogUtils::error(QStringLiteral("CTK: înregistrare eșuată — ") + *ctkError);
        TokenProvisioner::startBackgroundResyncIfIdle();
    }
    if (!self) co_return;

    CredentialStore::saveUsername(cnp);
    if (!remember) {
        CredentialStore::clear();
        CredentialStore::clearBiometric();
    } else if (biometricsAvailable()) {
        CredentialStore::saveBiometric(cnp, pin);
    } else {
        CredentialStore::save(cnp, pin);
        CredentialStore::clearBiometric();
    }
    const bool current = isCurrent(showing);
    if (current) endRequest();
    if (onImported) onImported();
    if (!self) co_return;
    if (ctkError) {
        if (!current) co_return;
        cooldownMessageShown_ = false;
        legacyform::showStatus(statusLabel_, formatText(L(QStringLiteral("import.warning.ctkFailed")), {container, *ctkError}),
                               Tone::warning);
        fitWindowToContent();
        co_return;
    }
    if (current) hideWindow();
    NotificationService& notifications = notifications_ ? *notifications_ : NotificationService::shared();
    notifications.notifyImported(container);  // goes on by itself
}

QCoro::Task<> CertificateImportWindowController::runPrefill(quint64 showing) {
    const auto tracked = requests_.track();
    const QPointer<CertificateImportWindowController> self(this);
    const auto verdict = co_await platform::presence::shared().verify(L(QStringLiteral("import.touchId.reason")));
    if (!self || !isCurrent(showing) || !win_->isVisible()) co_return;
    bringForward(showing);
    for (int delay : {100, 300}) QTimer::singleShot(delay, win_.get(), [this, showing] { bringForward(showing); });
    if (!verdict.confirmed()) co_return;
    const auto remembered = CredentialStore::load();
    if (!remembered) co_return;
    usernameField_->setText(remembered->cnp);
    pin_->setPin(remembered->pin, true);
}
