/*
 * Runs the window that signs a user in through a REST service and installs one of their
 * certificates. Each show resets the form from the CredentialStore, with a presence check first
 * when biometric credentials exist. Import validates the fields, logs in on a detached client and
 * lists the credentials. When there are several, it asks the selection controller to choose, then
 * installs the chosen one. Only after that does it hand the session to the shared service and
 * store or clear the remembered secrets. Each show increments showing_, and every asynchronous
 * step checks isCurrent and a weak token from alive_, so late results from an earlier showing or a
 * gone controller are dropped.
 */
#include "agent/windows/RestCertificateImportWindowController.h"

#include "agent/windows/PinEntry.h"

#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/WindowFit.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/windows/WindowLevel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace style = certificatewindowstyle;

namespace {

// Thrown for an empty listing, so that case takes the same catch and userMessage path as a failed
// call.
class ImportError final : public LocalizedError {
public:
    std::optional<QString> errorDescription() const override { return L(QStringLiteral("error.rest.noCredentials")); }
};

// An eye, struck through while the PIN shows; drawn when the icon theme has none.
QIcon drawnEye(bool revealed, const QColor& colour) {
    // Draws on a transparent 32 by 32 pixmap. The lid is two quadratic curves meeting at 4,16 and
    // 28,16, and when revealed a slash runs from 6,26 to 26,6.
    QPixmap pixmap(QSize(32, 32));
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2.4, Qt::SolidLine, Qt::RoundCap));
    QPainterPath lid;
    lid.moveTo(4, 16);
    lid.quadTo(16, 4, 28, 16);
    lid.quadTo(16, 28, 4, 16);
    painter.drawPath(lid);
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(16, 16), 3.5, 3.5);
    if (revealed) painter.drawLine(QPointF(6, 26), QPointF(26, 6));
    painter.end();
    return QIcon(pixmap);
}

QIcon eyeIcon(bool revealed, const QColor& colour) {
    const QString name = revealed ? QStringLiteral("view-conceal-symbolic") : QStringLiteral("view-reveal-symbolic");
    // A theme icon of the matching name is used when one exists; the colour only affects the drawn
    // eye.
    return QIcon::hasThemeIcon(name) ? QIcon::fromTheme(name) : drawnEye(revealed, colour);
}

}  // namespace

// Keeps only credentials that carry a certificate, but returns the whole list when none does. So
// the caller's empty check fires only for an empty listing. Example: three credentials with one
// certificate give that one; three without any give all three.
QList<rest::CredentialInfo> RestCertificateImportWindowController::credentialsWithCertificates(
    const QList<rest::CredentialInfo>& credentials) {
    QList<rest::CredentialInfo> withCertificates;
    for (const auto& credential : credentials)
        if (credential.certificateDER) withCertificates.append(credential);
    return withCertificates.isEmpty() ? credentials : withCertificates;
}

RestCertificateImportWindowController::RestCertificateImportWindowController()
    : RestCertificateImportWindowController(Environment{}) {}

// Null members of the environment fall back to the shared service and the system clock.
RestCertificateImportWindowController::RestCertificateImportWindowController(Environment environment, QObject* parent)
    : QObject(parent),
      service_(environment.service ? *environment.service : RestService::shared()),
      environment_(std::move(environment)),
      selectionController_(std::make_unique<RestCertificateSelectionWindowController>(
          environment_.clock ? *environment_.clock : platform::Clock::system())) {
    buildInterface();
    setTexts();
}

RestCertificateImportWindowController::~RestCertificateImportWindowController() {
    if (alert_) alert_->deleteLater();
    // Restores the activation policy saved at presentation when the window is destroyed without
    // having been hidden.
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

// --- Interface ----------------------------------------------------------------

void RestCertificateImportWindowController::buildInterface() {
    win_ = std::make_unique<style::ControlledDialog>();
    win_->setObjectName(QStringLiteral("win"));
    win_->setModal(false);
    // A starting size only; show replaces it with one fitted to the content and the screen.
    win_->resize(480, 400);
    // The close button hides the window at any time; Escape is Close's key and
    // does nothing while Close is disabled.
    win_->onCloseRequest = [this] { hideWindow(); };
    win_->onEscape = [this] {
        if (cancelButton_->isEnabled()) didTapCancel();
    };

    // The rows above the buttons scroll when the screen is too short for them.
    windowStack_ = new QVBoxLayout(win_.get());
    windowStack_->setObjectName(QStringLiteral("windowStack"));
    windowStack_->setContentsMargins(24, 20, 24, 18);
    windowStack_->setSpacing(8);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("mainStackView"));
    mainStack_ = new QVBoxLayout(body);
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setContentsMargins(0, 0, 0, 0);
    mainStack_->setSpacing(8);

    const style::FormHeading heading = style::formHeading(win_.get());
    titleLabel_ = heading.title;
    subtitleLabel_ = heading.subtitle;
    mainStack_->addWidget(titleLabel_);
    mainStack_->addWidget(subtitleLabel_);
    mainStack_->addSpacing(4);
    mainStack_->addWidget(style::separator(win_.get()));
    mainStack_->addSpacing(4);

    // Both helpers create widgets parented to the window, in the form's 13- and 12-point fonts.
    const auto field = [this](const QString& name, QLineEdit::EchoMode echo) {
        auto* edit = new QLineEdit(win_.get());
        edit->setObjectName(name);
        edit->setEchoMode(echo);
        edit->setFont(style::font(13));
        return edit;
    };
    const auto label = [this](const QString& name) {
        auto* text = style::plainLabel(name, win_.get());
        text->setFont(style::font(12));
        return text;
    };

    userLabel_ = label(QStringLiteral("userLabel"));
    usernameField_ = field(QStringLiteral("usernameField"), QLineEdit::Normal);
    userLabel_->setBuddy(usernameField_);
    accountPwLabel_ = label(QStringLiteral("accountPwLabel"));
    accountPasswordField_ = field(QStringLiteral("accountPasswordField"), QLineEdit::Password);
    accountPwLabel_->setBuddy(accountPasswordField_);
    pinLabel_ = label(QStringLiteral("pinLabel"));
    // The eye colour is read from the window's palette each time an icon is made, so a palette
    // change shows at the next toggle or conceal.
    pin_ = new PinEntry([this](bool revealed) { return eyeIcon(revealed, style::secondaryText(win_->palette())); },
                        this);
    pin_->field()->setFont(style::font(13));
    pin_->plainField()->setFont(style::font(13));
    // The buddy is the masked field, so the label's mnemonic focuses it even while the plain one
    // shows.
    pinLabel_->setBuddy(pin_->field());
    // Every edit of either PIN field runs pinFieldTyped, which decides whether the eye shows.
    connect(pin_, &PinEntry::edited, this, &RestCertificateImportWindowController::pinFieldTyped);
    pin_->row()->setSpacing(4);

    mainStack_->addWidget(userLabel_);
    mainStack_->addWidget(usernameField_);
    mainStack_->addSpacing(2);
    mainStack_->addWidget(accountPwLabel_);
    mainStack_->addWidget(accountPasswordField_);
    mainStack_->addSpacing(2);
    mainStack_->addWidget(pinLabel_);
    mainStack_->addLayout(pin_->row());

    rememberCheckbox_ = new QCheckBox(win_.get());
    rememberCheckbox_->setObjectName(QStringLiteral("rememberCheckbox"));
    connect(rememberCheckbox_, &QCheckBox::clicked, this, &RestCertificateImportWindowController::didCheckRememberMe);
    mainStack_->addSpacing(2);
    mainStack_->addWidget(rememberCheckbox_);

    auto* status = new style::WrappingLabel(QStringLiteral("statusLabel"), win_.get());
    status->setFont(style::font(11));
    status->hide();
    statusLabel_ = status;
    mainStack_->addWidget(style::boundedStatus(status));
    // Holds everything above the separator and buttons, so only that part scrolls.
    bodyScroller_ = new style::BodyScroller(body);
    windowStack_->addWidget(bodyScroller_);
    windowStack_->addSpacing(4);
    windowStack_->addWidget(style::separator(win_.get()));
    windowStack_->addSpacing(4);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setObjectName(QStringLiteral("buttonRow"));
    spinner_ = new style::Spinner(win_.get());
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->hide();
    buttonRow->addWidget(spinner_, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    const style::DialogButtons buttons =
        style::dialogButtons(win_.get(), QStringLiteral("importButton"), QStringLiteral("cancelButton"));
    importButton_ = buttons.accept;
    cancelButton_ = buttons.reject;
    connect(importButton_, &QPushButton::clicked, this, &RestCertificateImportWindowController::didTapImport);
    connect(cancelButton_, &QPushButton::clicked, this, &RestCertificateImportWindowController::didTapCancel);
    buttonRow->addWidget(buttons.box);
    windowStack_->addLayout(buttonRow);
}

// Runs at construction and on every show, so the texts follow the current language. The checkbox
// wording follows whether a presence check is available at that moment.
void RestCertificateImportWindowController::setTexts() {
    win_->setWindowTitle(L(QStringLiteral("import.window.title")));
    titleLabel_->setText(L(QStringLiteral("import.heading")));
    subtitleLabel_->setText(L(QStringLiteral("import.subtitle")));
    userLabel_->setText(L(QStringLiteral("field.email.label")));
    usernameField_->setPlaceholderText(L(QStringLiteral("field.email.placeholder")));
    accountPwLabel_->setText(L(QStringLiteral("field.accountPassword.label")));
    accountPasswordField_->setPlaceholderText(L(QStringLiteral("field.accountPassword.placeholder")));
    pinLabel_->setText(L(QStringLiteral("field.pin.label")));
    pin_->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    rememberCheckbox_->setText(L(biometricsAvailable() ? QStringLiteral("import.checkbox.rememberTouchId")
                                                       : QStringLiteral("import.checkbox.remember")));
    importButton_->setText(L(QStringLiteral("import.button.import")));
    cancelButton_->setText(L(QStringLiteral("button.close")));
}

bool RestCertificateImportWindowController::biometricsAvailable() const {
    return platform::presence::shared().isAvailable();
}

// --- Showing and hiding -------------------------------------------------------

void RestCertificateImportWindowController::show() {
    // The counter rises before the reset, so any pending task from the previous showing already
    // finds itself stale.
    ++showing_;
    setTexts();
    resetForm();
    fitWindowToContent();
    style::centreOnScreen(win_.get());
    style::presentKeyboardWindow(win_.get(), savedActivationPolicy_);
    usernameField_->setFocus();
    // Runs only when biometric credentials exist; resetForm has left the PIN empty for it to fill.
    if (CredentialStore::hasBiometricCredentials()) prefillWithPresenceCheck(showing_);
}

void RestCertificateImportWindowController::resetForm() {
    std::optional<QString> email = CredentialStore::loadUsername();
    // A stored username without an @ is treated as no email at all.
    if (email && !email->contains(u'@')) email.reset();
    usernameField_->setText(email.value_or(QString()));
    pinAutofilled_ = false;
    bool remember = false;
    // Biometric credentials come first and leave the PIN empty until the check. Otherwise a stored
    // PIN is filled and marked autofilled, which keeps the eye hidden. The account password is
    // loaded only when something was remembered.
    if (CredentialStore::hasBiometricCredentials()) {
        pin_->clear();
        remember = true;
    } else if (const auto remembered = CredentialStore::load()) {
        pin_->setPin(remembered->pin);
        pinAutofilled_ = true;
        remember = true;
    } else {
        pin_->clear();
    }
    rememberCheckbox_->setChecked(remember);
    const auto password = remember ? CredentialStore::loadAccountPassword() : std::nullopt;
    accountPasswordField_->setText(password.value_or(QString()));

    // Runs after the PIN is set, so the form always opens masked with the eye hidden.
    pin_->conceal();
    statusLabel_->clear();
    statusLabel_->hide();
    // If an import from an earlier showing is still running, the import button stays disabled.
    updateBusyState();
}

void RestCertificateImportWindowController::fitWindowToContent() {
    // Width is held between the minimum and the screen room. Example: with 1000 of room and a
    // 480-wide window, the minimum is 440 and the width 480. With 400 of room, the minimum and
    // width are both 400. A fitted height of zero or less leaves the size unchanged.
    const int room = style::availableContentSize(win_.get()).width();
    const int minimum = qMin(440, room);
    const int width = qBound(minimum, win_->width(), room);
    const int fitted = style::fittedHeight(win_.get(), windowStack_, bodyScroller_, width);
    if (fitted <= 0) return;
    win_->setMinimumSize(minimum, fitted);
    // Minimum and maximum heights are equal, so the user can resize only the width.
    win_->setMaximumSize(qMax(minimum, qMin(4000, room)), fitted);
    win_->resize(width, fitted);
    style::keepOnScreen(win_.get());
}

void RestCertificateImportWindowController::hideWindow() {
    win_->hide();
    // The secrets go with the window; a running import keeps its own copies.
    accountPasswordField_->clear();
    pin_->clear();
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
}

void RestCertificateImportWindowController::didTapCancel() { hideWindow(); }

// Acts only while the same showing is still open and visible.
void RestCertificateImportWindowController::bringWindowForward(quint64 showing) {
    if (isCurrent(showing) && win_->isVisible()) platform::bringToFront(win_.get());
}

QCoro::Task<> RestCertificateImportWindowController::prefillWithPresenceCheck(quint64 showing) {
    // The weak token is taken before the await. Afterwards the controller must still exist, the
    // showing must be current and the window visible.
    const std::weak_ptr<int> alive = alive_;
    const platform::presence::Verdict verdict =
        co_await platform::presence::shared().verify(L(QStringLiteral("import.touchId.reason")));
    if (alive.expired() || !isCurrent(showing) || !win_->isVisible()) co_return;
    // The prompt may have taken the focus; take it back now and twice more.
    bringWindowForward(showing);
    QPointer<RestCertificateImportWindowController> self(this);
    // Each retry checks the showing again, so a timer from an earlier showing does nothing.
    for (const int delay : {100, 300})
        QTimer::singleShot(delay, this, [self, showing] {
            if (self) self->bringWindowForward(showing);
        });
    // A refused or failed check leaves the form empty for the user to type in.
    if (!verdict.confirmed()) co_return;
    if (const auto remembered = CredentialStore::load()) {
        std::optional<QString> email = CredentialStore::loadUsername();
        if (email && !email->contains(u'@')) email.reset();
        usernameField_->setText(email.value_or(QString()));
        // setPin emits edited while pinAutofilled_ may still be false, which can show the eye.
        // Hiding it afterwards keeps an autofilled PIN from being revealed.
        pin_->setPin(remembered->pin);
        pinAutofilled_ = true;
        pin_->revealButton()->hide();
    }
}

// --- PIN ----------------------------------------------------------------------

void RestCertificateImportWindowController::pinFieldTyped() {
    // The eye shows only for a PIN the user typed. An autofilled PIN keeps it hidden until the
    // field is emptied, which clears the flag; typing one character after that shows the eye.
    const QString typed = pin_->pin();
    if (typed.isEmpty()) pinAutofilled_ = false;
    pin_->revealButton()->setVisible(!pinAutofilled_ && !typed.isEmpty());
}

// --- Remember me --------------------------------------------------------------

void RestCertificateImportWindowController::didCheckRememberMe() {
    // Only turning the option on needs confirmation. Any answer other than the first button,
    // confirm, unchecks the box again, but only if the same showing is still open.
    if (!rememberCheckbox_->isChecked()) return;
    const bool biometrics = biometricsAvailable();
    const auto key = [biometrics](const char* part) {
        return L(QStringLiteral("%1.%2").arg(biometrics ? QStringLiteral("warn.touchId") : QStringLiteral("warn.rememberMe"),
                                             QLatin1String(part)));
    };
    const std::weak_ptr<int> alive = alive_;
    const quint64 showing = showing_;
    alert_ = openCertificateImportAlert(win_.get(), QMessageBox::Warning, key("title"), key("message"),
                                        {key("confirm"), key("cancel")}, [this, alive, showing](int answer) {
                                            if (alive.expired()) return;
                                            alert_.clear();
                                            if (answer != 0 && isCurrent(showing)) rememberCheckbox_->setChecked(false);
                                        });
}

// --- Import -------------------------------------------------------------------

void RestCertificateImportWindowController::setControlsEnabled(bool enabled) {
    // The PIN's eye and both fields are included, so whichever field is visible is covered.
    for (QWidget* control : std::initializer_list<QWidget*>{importButton_, cancelButton_, usernameField_,
                                                            accountPasswordField_, pin_->field(), pin_->plainField(),
                                                            pin_->revealButton(), rememberCheckbox_})
        control->setEnabled(enabled);
}

void RestCertificateImportWindowController::updateBusyState() {
    // Controls are disabled only while the running import belongs to the current showing. A fresh
    // form opened during an older import stays editable.
    const bool running = importShowing_.has_value();
    spinner_->setVisible(running);
    setControlsEnabled(!running || !isCurrent(*importShowing_));
    // A fresh form waits for the import of an earlier showing to end.
    importButton_->setEnabled(!running);
}

void RestCertificateImportWindowController::endImport() {
    importShowing_.reset();
    updateBusyState();
}

void RestCertificateImportWindowController::showError(const QString& text) {
    style::showStatus(statusLabel_, text, style::Tone::error);
    fitWindowToContent();
}

void RestCertificateImportWindowController::failed(quint64 showing, const QString& text) {
    // The import always ends here, but the error appears only on the form that started it.
    endImport();
    if (isCurrent(showing)) showError(text);
}

void RestCertificateImportWindowController::didTapImport() {
    // A second tap while an import runs does nothing. The email is trimmed, the password is taken
    // as typed, and a PIN is required only when remembering.
    if (importShowing_) return;
    const QString email = style::trimmedBlanks(usernameField_->text());
    const QString password = accountPasswordField_->text();
    const QString typedPin = pin_->pin();
    const bool remember = rememberCheckbox_->isChecked();
    if (email.isEmpty()) return showError(L(QStringLiteral("error.enterEmail")));
    if (password.isEmpty()) return showError(L(QStringLiteral("error.enterAccountPassword")));
    if (remember && typedPin.isEmpty()) return showError(L(QStringLiteral("error.enterPin")));
    statusLabel_->hide();
    // Records which showing started the import, so its outcome can be matched to the form later.
    importShowing_ = showing_;
    updateBusyState();
    fitWindowToContent();
    signIn(showing_, email, password, typedPin, remember);
}

QCoro::Task<> RestCertificateImportWindowController::signIn(quint64 showing, QString email, QString password,
                                                            QString pin, bool remember) {
    const std::weak_ptr<int> alive = alive_;
    std::optional<QString> failure;
    QList<rest::CredentialInfo> credentials;
    // The new user's session until their certificate is in: the shared client
    // and the stored session stay the previous user's.
    std::shared_ptr<RestService> trial = service_.detachedClient();
    try {
        // Both end with the window: nothing waits on after it.
        co_await trial->login(email, password, this);
        credentials = credentialsWithCertificates(co_await trial->listCredentials(this));
        if (credentials.isEmpty()) throw ImportError();
    } catch (const std::exception& error) {
        failure = userMessage(error);
    }
    // A gone controller drops the outcome, including any failure message.
    if (alive.expired()) co_return;
    if (failure) {
        failed(showing, *failure);
        co_return;
    }
    // A single credential is installed directly, without opening the chooser.
    if (credentials.size() == 1) {
        install(showing, credentials.first(), email, password, pin, remember, std::move(trial));
        co_return;
    }
    // The callback checks its own weak token. A cancelled choice ends the import with no error
    // shown.
    const std::weak_ptr<int> stillAlive = alive_;
    selectionController_->choose(credentials, std::nullopt,
                                 [this, stillAlive, showing, email, password, pin, remember,
                                  trial](std::optional<rest::CredentialInfo> chosen) {
                                     if (stillAlive.expired()) return;
                                     if (!chosen) {
                                         endImport();
                                         return;
                                     }
                                     install(showing, *chosen, email, password, pin, remember, trial);
                                 });
}

QCoro::Task<> RestCertificateImportWindowController::install(quint64 showing, rest::CredentialInfo credential,
                                                             QString email, QString password, QString pin,
                                                             bool remember, std::shared_ptr<RestService> trial) {
    const std::weak_ptr<int> alive = alive_;
    RestCertificateInstaller::InstallResult result;
    std::optional<QString> failure;
    try {
        // The refresh token as it is now: a refresh during the listing may have rotated it.
        result = co_await RestCertificateInstaller::install(credential, email, trial->refreshTokenInMemory());
    } catch (const std::exception& error) {
        failure = userMessage(error);
    }
    if (alive.expired()) co_return;
    if (failure) {
        failed(showing, *failure);
        co_return;
    }
    // The stored session now names the new user: the client takes their tokens.
    service_.takeSession(*trial);
    // Only the saveUsername call that follows, and not the remember choice, decides whether the
    // username is kept.
    importedContainer_ = result.label;
    CredentialStore::saveUsername(result.sessionEmail);
    // With the option on, the PIN is stored through the presence check when one is available.
    // Otherwise it is stored plainly and any biometric copy is cleared. With the option off, all
    // three stores are cleared.
    if (remember) {
        if (biometricsAvailable()) {
            CredentialStore::saveBiometric(result.sessionEmail, pin);
        } else {
            CredentialStore::save(result.sessionEmail, pin);
            CredentialStore::clearBiometric();
        }
        CredentialStore::saveAccountPassword(password);
    } else {
        CredentialStore::clear();
        CredentialStore::clearBiometric();
        CredentialStore::clearAccountPassword();
    }
    // The import ends before onImported runs. Because that callback can run any code, the alive
    // token is checked again after it.
    endImport();
    if (onImported) onImported();
    if (alive.expired()) co_return;
    // A form shown afresh meanwhile is the user's next one: it keeps its own state.
    const bool current = isCurrent(showing);
    // On a token-store error the window stays open with a warning naming the label and the error,
    // and no notification is sent.
    if (result.ctkError) {
        if (!current) co_return;
        style::showStatus(statusLabel_,
                          formatText(L(QStringLiteral("import.warning.ctkFailed")), {result.label, *result.ctkError}),
                          style::Tone::warning);
        fitWindowToContent();
        co_return;
    }
    // A success hides only the form that started the import, but the notification is sent
    // whichever showing is current.
    if (current) hideWindow();
    NotificationService& notifications =
        environment_.notifications ? *environment_.notifications : NotificationService::shared();
    notifications.notifyImported(result.label);
}
