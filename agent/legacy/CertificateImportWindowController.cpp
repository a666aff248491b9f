/*
 * Runs the window in which a user imports a certificate. Credentials are checked, an SMS code is
 * requested and entered, and the certificate fetched through SoapService is saved and published
 * through TokenProvisioner. Every show() increments showing_, and each request coroutine captures
 * that number; once the window has been shown again, its result is checked with isCurrent before
 * it touches the form. sequences_ follows running requests across showings, so the spinner stays
 * up and the import and SMS buttons stay disabled while any of them runs. The SMS cooldown object
 * lives as long as the controller and is restored on each show.
 */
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
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/WindowFit.h"
#include "agent/service/LeafCertificate.h"
#include "platform/clock/Clock.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/windows/WindowLevel.h"

#include <QCheckBox>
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

// Bounds for the window width in fitWindowToContent; when the screen has less room, the width can
// still fall below the minimum.
constexpr int minimumWidth = 440;
constexpr int maximumWidth = 4000;

}  // namespace

std::optional<QString> CertificateImportWindowController::ImportError::errorDescription() const {
    return L(QStringLiteral("error.unreadableCertificate"));
}

CertificateImportWindowController::CertificateImportWindowController()
    : CertificateImportWindowController(Environment{}) {}

// Without a clock in the environment, the system clock is used. The cooldown needs the status
// label and SMS button, so buildViews must run first; its last callback tells it whether no
// request of an earlier showing is still running.
CertificateImportWindowController::CertificateImportWindowController(Environment environment)
    : clock_(environment.clock ? *environment.clock : platform::Clock::system()),
      notifications_(environment.notifications) {
    buildViews();
    cooldown_ = std::make_unique<legacyform::SmsCooldown>(clock_, lastSmsSentAt, form_->statusLabel, form_->sendSMSButton,
                                                         [this] { fitWindowToContent(); },
                                                         [this] { return !sequences_.earlierRunning(); });
    setTexts();
}

// Stops the cooldown and gives back the activation policy saved when the window was presented, if
// one is still held.
CertificateImportWindowController::~CertificateImportWindowController() {
    cooldown_->stop();
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

QWidget* CertificateImportWindowController::window() const { return win_.get(); }

int CertificateImportWindowController::smsCooldownRemaining() const { return cooldown_->remaining(); }

bool CertificateImportWindowController::biometricsAvailable() const {
    return platform::presence::shared().isAvailable();
}

// --- Building ----------------------------------------------------------------------

void CertificateImportWindowController::buildViews() {
    win_ = std::make_unique<certificatewindowstyle::ControlledDialog>();
    win_->setObjectName(QStringLiteral("win"));
    win_->resize(480, 400);
    // Closing hides the window rather than destroying it. Escape cancels only while the cancel
    // button is enabled, so it does nothing during a running request.
    win_->onCloseRequest = [this] { hideWindow(); };
    win_->onEscape = [this] {
        if (form_->cancelButton->isEnabled()) didTapCancel();
    };
    platform::setWindowLevel(win_.get(), platform::WindowLevel::floating);

    form_ = std::make_unique<legacyform::Form>(win_.get(), this, "pinContainer", "smsRow", "importButton", 4, 3);
    importButton_ = form_->defaultButton;
    // The code field stays disabled until a code was sent or a cooldown runs, the same rule
    // setControlsEnabled applies later.
    form_->otpField->setEnabled(false);

    const style::FormHeading heading = style::formHeading(win_.get());
    titleLabel_ = heading.title;
    subtitleLabel_ = heading.subtitle;
    rememberCheckbox_ = new QCheckBox(win_.get());
    rememberCheckbox_->setObjectName(QStringLiteral("rememberCheckbox"));

    // The rows above the buttons scroll when the screen is too short for them.
    windowStack_ = new QVBoxLayout(win_.get());
    windowStack_->setObjectName(QStringLiteral("windowStack"));
    windowStack_->setSpacing(8);
    windowStack_->setContentsMargins(24, 20, 24, 18);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("mainStackView"));
    mainStack_ = new QVBoxLayout(body);
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setSpacing(8);
    mainStack_->setContentsMargins(0, 0, 0, 0);
    mainStack_->addWidget(titleLabel_);
    mainStack_->addWidget(subtitleLabel_);
    mainStack_->addWidget(style::separator(win_.get()));
    mainStack_->addWidget(form_->userLabel);
    mainStack_->addWidget(form_->usernameField);
    mainStack_->addWidget(form_->pinLabel);
    mainStack_->addWidget(form_->pinRow);
    mainStack_->addWidget(form_->smsRow);
    mainStack_->addWidget(form_->otpLabel);
    mainStack_->addWidget(form_->otpField, 0, Qt::AlignLeft);
    mainStack_->addWidget(rememberCheckbox_, 0, Qt::AlignLeft);
    mainStack_->addWidget(form_->statusArea);
    bodyScroller_ = new style::BodyScroller(body);
    windowStack_->addWidget(bodyScroller_);
    windowStack_->addWidget(style::separator(win_.get()));
    windowStack_->addWidget(form_->buttonRow);

    connect(rememberCheckbox_, &QCheckBox::clicked, this, &CertificateImportWindowController::didCheckRememberMe);
    connect(form_->sendSMSButton, &QPushButton::clicked, this, &CertificateImportWindowController::didTapSendSMS);
    connect(importButton_, &QPushButton::clicked, this, &CertificateImportWindowController::didTapImport);
    connect(form_->cancelButton, &QPushButton::clicked, this, &CertificateImportWindowController::didTapCancel);
}

void CertificateImportWindowController::setTexts() {
    win_->setWindowTitle(L(QStringLiteral("import.window.title")));
    titleLabel_->setText(L(QStringLiteral("import.heading")));
    subtitleLabel_->setText(L(QStringLiteral("import.subtitle")));
    form_->setTexts();
    // The checkbox text depends on whether the presence check is available, which is one reason
    // setTexts runs again on every show.
    rememberCheckbox_->setText(L(biometricsAvailable() ? QStringLiteral("import.checkbox.rememberTouchId")
                                                       : QStringLiteral("import.checkbox.remember")));
    importButton_->setText(L(QStringLiteral("import.button.import")));
    form_->cancelButton->setText(L(QStringLiteral("button.close")));
}

// --- Showing -------------------------------------------------------------------------

void CertificateImportWindowController::show() {
    // A new number for each showing: requests started earlier compare theirs with it. The prefill
    // runs only when credentials are kept behind the presence check.
    ++showing_;
    setTexts();
    resetForm();
    restoreCooldown();
    fitWindowToContent();
    style::centreOnScreen(win_.get());
    style::presentKeyboardWindow(win_.get(), savedActivationPolicy_);
    form_->usernameField->setFocus();
    if (CredentialStore::hasBiometricCredentials()) runPrefill(showing_);
}

void CertificateImportWindowController::resetForm() {
    legacyform::dismissAlert(rememberAlert_);
    form_->concealPin();
    // Three cases. With credentials kept for the presence check, the PIN stays empty and the box
    // is checked. Otherwise stored credentials fill both fields and check the box. Failing that,
    // only a saved username is filled and the box is cleared.
    if (!CredentialStore::hasBiometricCredentials()) {
        if (const auto remembered = CredentialStore::load()) {
            form_->usernameField->setText(remembered->cnp);
            form_->setPin(remembered->pin, true);
            rememberCheckbox_->setChecked(true);
        } else {
            form_->usernameField->setText(CredentialStore::loadUsername().value_or(QString()));
            form_->setPin(QString(), false);
            rememberCheckbox_->setChecked(false);
        }
    } else {
        // The presence check of show() fills the PIN.
        form_->usernameField->setText(CredentialStore::loadUsername().value_or(QString()));
        form_->setPin(QString(), false);
        rememberCheckbox_->setChecked(true);
    }
    form_->otpField->clear();
    form_->phoneLabel->clear();
    form_->phoneLabel->hide();
    // Forgetting whom the SMS went to disables the code field again, unless restoreCooldown
    // re-enables it afterwards.
    smsSentForUsername_.reset();
    cooldown_->stop();
    cooldown_->releaseStatus();
    form_->statusLabel->clear();
    form_->statusLabel->hide();
    // Sequences of an earlier showing end without touching this form, but it
    // starts none of its own before they have.
    sequences_.newForm();
    // Re-enables the controls, but keeps import and SMS disabled while a request of any showing
    // runs.
    showBusyState();
}

// A cooldown still running from an earlier showing (at least one second left) re-enables the code
// field, shows its notice and resumes counting. The window is refitted first, since the notice can
// change its height.
void CertificateImportWindowController::restoreCooldown() {
    if (cooldown_->remaining() < 1) return;
    form_->otpField->setEnabled(true);
    cooldown_->showNotice();
    fitWindowToContent();
    cooldown_->start();
}

// The minimum is the larger of 440 and the layout's own minimum, capped by the screen's room, and
// the current width is kept when it lies within the limits. Example: room 1200, layout minimum 500
// and current width 480 give a minimum and width of 500. The height is fitted to that width and
// fixed by setting both minimum and maximum to it; a non-positive height leaves the window as it
// is.
void CertificateImportWindowController::fitWindowToContent() {
    windowStack_->activate();
    const int room = style::availableContentSize(win_.get()).width();
    const int minimum = std::min(std::max(minimumWidth, windowStack_->totalMinimumSize().width()), room);
    const int width = std::min(std::max(win_->width(), minimum), room);
    const int height = style::fittedHeight(win_.get(), windowStack_, bodyScroller_, width);
    if (height <= 0) return;
    win_->setMinimumSize(minimum, height);
    win_->setMaximumSize(std::max(minimum, std::min(maximumWidth, room)), height);
    win_->resize(width, height);
    style::keepOnScreen(win_.get());
}

// Also restores the saved activation policy and clears it, so neither a second hide nor the
// destructor restores it again.
void CertificateImportWindowController::hideWindow() {
    cooldown_->stop();
    win_->hide();
    // What was typed does not wait in a hidden window; a remembered PIN comes back at show().
    form_->forgetSecrets();
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
}

// Raises the window only for the showing that asked, and only while it is visible; the delayed
// retries in runPrefill rely on this check.
void CertificateImportWindowController::bringForward(quint64 showing) {
    if (!isCurrent(showing) || !win_->isVisible()) return;
    platform::bringToFront(win_.get());
}

// --- Controls and status ---------------------------------------------------------------

void CertificateImportWindowController::setControlsEnabled(bool enabled) {
    importButton_->setEnabled(enabled);
    form_->cancelButton->setEnabled(enabled);
    form_->usernameField->setEnabled(enabled);
    form_->setPinEnabled(enabled);
    rememberCheckbox_->setEnabled(enabled);
    const int remaining = smsCooldownRemaining();
    form_->sendSMSButton->setEnabled(enabled && remaining < 1);
    form_->otpField->setEnabled(enabled && (smsSentForUsername_.has_value() || remaining > 0));
}

// Every request pairs beginRequest with a later endRequest for its showing, so sequences_ knows
// while it runs.
void CertificateImportWindowController::beginRequest() {
    sequences_.begin();
    form_->spinner->show();
    setControlsEnabled(false);
    form_->statusLabel->hide();
}

// While sequences_ still reports a request of its own running, the form stays busy; otherwise
// showBusyState restores the controls.
void CertificateImportWindowController::endRequest(quint64 showing) {
    sequences_.end(isCurrent(showing));
    if (sequences_.ownRunning()) return;
    showBusyState();
}

void CertificateImportWindowController::showBusyState() {
    const bool running = sequences_.anyRunning();
    form_->spinner->setVisible(running);
    setControlsEnabled(true);
    // A second import would validate the same code again, a second SMS go out beside the first.
    if (!running) return;
    importButton_->setEnabled(false);
    form_->sendSMSButton->setEnabled(false);
}

// Takes the status label back from the cooldown before writing the error into it, then refits,
// because the label's height may change.
void CertificateImportWindowController::showError(const QString& text) {
    cooldown_->releaseStatus();
    style::showStatus(form_->statusLabel, text, Tone::error);
    fitWindowToContent();
}

// --- Actions ---------------------------------------------------------------------------

void CertificateImportWindowController::didTapCancel() { hideWindow(); }

void CertificateImportWindowController::didCheckRememberMe(bool checked) {
    // Unchecking needs no confirmation. Checking opens a warning, and declining it unchecks the
    // box, but only if the same showing is still current when the answer comes.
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
    // Credentials are checked locally first, and a problem is shown without starting a request.
    // The coroutine is not awaited; it gets its own copies of the CNP and PIN, so later edits to
    // the form do not reach it.
    if (const auto problem = form_->credentialsProblem()) return showError(L(*problem));
    beginRequest();
    runSendSMS(showing_, form_->cnp(), form_->pin());  // runs on by itself
}

void CertificateImportWindowController::didTapImport() {
    // The code passes through style::trimmedBlanks before it is checked and sent; credential
    // problems are reported before problems with the code.
    const QString code = style::trimmedBlanks(form_->otpField->text());
    if (const auto problem = form_->credentialsProblem()) return showError(L(*problem));
    if (const auto problem = legacyform::otpCodeProblem(code)) return showError(L(*problem));
    beginRequest();
    runImport(showing_, form_->cnp(), form_->pin(), code, rememberCheckbox_->isChecked());  // runs on by itself
}

// --- Requests --------------------------------------------------------------------------

QCoro::Task<> CertificateImportWindowController::runSendSMS(quint64 showing, QString cnp, QString pin) {
    // tracked keeps this coroutine registered with requests_ for as long as it runs. self turns
    // null if the controller is destroyed during an await, and every resumption checks it before
    // touching members.
    const auto tracked = requests_.track();
    const QPointer<CertificateImportWindowController> self(this);
    QString phoneNumber;
    try {
        phoneNumber = co_await legacyform::sendSmsCode(cnp, pin);
    } catch (const std::exception& error) {
        if (!self) co_return;
        endRequest(showing);
        if (isCurrent(showing)) showError(userMessage(error));
        co_return;
    }
    if (!self) co_return;
    // A code went out: the cooldown holds for every form, this one or a newer one.
    cooldown_->recordSent();
    // The sent code is recorded even for a form that is no longer current. For an old showing, the
    // countdown is started only if the window is visible and none runs yet; the rest of the result
    // is dropped.
    if (!isCurrent(showing)) {
        if (win_->isVisible() && !cooldown_->isRunning()) cooldown_->start();
        endRequest(showing);
        co_return;
    }
    // Remembering whom the code went to keeps the code field enabled after the cooldown ends.
    smsSentForUsername_ = cnp;
    form_->phoneLabel->setText(formatText(L(QStringLiteral("sign.label.smsSent")), {phoneNumber}));
    form_->phoneLabel->show();
    endRequest(showing);
    form_->otpField->setFocus();
    cooldown_->releaseStatus();
    style::showStatus(form_->statusLabel, L(QStringLiteral("sign.info.enterOtp")), Tone::notice);
    fitWindowToContent();
    cooldown_->start();
}

QCoro::Task<> CertificateImportWindowController::runImport(quint64 showing, QString cnp, QString pin, QString code,
                                                           bool remember) {
    const auto tracked = requests_.track();
    const QPointer<CertificateImportWindowController> self(this);
    QString container;
    TokenProvisioner::Certificate certificate;
    // The three SOAP steps run in order. Any failure, and bytes that are not DER, end in the
    // catch, which shows the error only for the current showing. The certificate is saved before
    // it is published.
    try {
        co_await SoapService::validateCredentials(cnp, pin);
        co_await SoapService::validateOtpCode(cnp, pin, code);
        const QByteArray der = co_await SoapService::getClientCertificate(cnp, pin);
        if (!self) co_return;
        if (!isCertificateDER(der)) throw ImportError();
        certificate = TokenProvisioner::parseCertificate(der);
        container = RestCertificateInstaller::safeLabel(certificate, cnp);
        // The store drops a last extension: with ".cer" added the file is named after the whole container.
        CertificateManager::saveCertificate(der, container + QStringLiteral(".cer"));
        LogUtils::info(QStringLiteral("Certificat importat (") + QString::number(der.size()) + QStringLiteral(" bytes)"));
    } catch (const std::exception& error) {
        if (!self) co_return;
        endRequest(showing);
        if (isCurrent(showing)) showError(userMessage(error));
        co_return;
    }

    // The credentials below are stored whatever the publication answers; a warning only changes
    // what the window shows.
    const std::optional<QString> ctkError = co_await TokenProvisioner::publishImported(certificate, container);
    if (!self) co_return;

    // The username is always saved. With remember off, both stores are cleared. With the presence
    // check available, the credentials go to its store only. Otherwise they go to the plain store,
    // and the copy behind the presence check is cleared.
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
    // current is read before endRequest and onImported run; the self check after onImported covers
    // a controller destroyed by that callback.
    const bool current = isCurrent(showing);
    endRequest(showing);
    if (onImported) onImported();
    if (!self) co_return;
    // A publication warning keeps the window open with the warning in its status label, shown only
    // for the current showing, and no notification goes out.
    if (ctkError) {
        if (!current) co_return;
        cooldown_->releaseStatus();
        style::showStatus(form_->statusLabel,
                          formatText(L(QStringLiteral("import.warning.ctkFailed")), {container, *ctkError}),
                          Tone::warning);
        fitWindowToContent();
        co_return;
    }
    // On success the current window closes and a notification names the container; an injected
    // notification service replaces the shared one.
    if (current) hideWindow();
    NotificationService& notifications = notifications_ ? *notifications_ : NotificationService::shared();
    notifications.notifyImported(container);  // goes on by itself
}

QCoro::Task<> CertificateImportWindowController::runPrefill(quint64 showing) {
    const auto tracked = requests_.track();
    const QPointer<CertificateImportWindowController> self(this);
    const auto verdict = co_await platform::presence::shared().verify(L(QStringLiteral("import.touchId.reason")));
    // A verdict that arrives after a reshow, after destruction or while the window is hidden is
    // dropped.
    if (!self || !isCurrent(showing) || !win_->isVisible()) co_return;
    bringForward(showing);
    // The window is raised now and again after 100 and 300 ms, each time through the same showing
    // check.
    for (int delay : {100, 300}) QTimer::singleShot(delay, win_.get(), [this, showing] { bringForward(showing); });
    // Only a confirmed check fills the username and PIN, and only from credentials the store still
    // holds.
    if (!verdict.confirmed()) co_return;
    const auto remembered = CredentialStore::load();
    if (!remembered) co_return;
    form_->usernameField->setText(remembered->cnp);
    form_->setPin(remembered->pin, true);
}
