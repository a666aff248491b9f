// The signature panel's window, its texts and its presentation of a request.
#include "agent/windows/RestSignatureWindowController.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/service/BrowserSignIn.h"
#include "agent/service/RestService.h"
#include "agent/windows/Alert.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/PinEntry.h"
#include "agent/windows/SignaturePanelText.h"
#include "agent/windows/SignaturePanelWidgets.h"
#include "agent/windows/WindowFit.h"
#include "platform/clock/Clock.h"
#include "platform/requester/RequesterLookup.h"
#include "platform/secrets/SecretStore.h"
#include "platform/windows/WindowLevel.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

using namespace signaturepanel;
namespace style = certificatewindowstyle;
using namespace std::chrono_literals;

namespace {

// The widest the panel gets; fitPanelHeight narrows it to the screen.
constexpr int panelWidth = 540;
// The floor for fitPanelHeight: a panel whose rows fit in less is still this tall.
constexpr int minimumPanelHeight = 160;
// 540 minus the 24-pixel left and right margins of panelStack_ gives 492.
constexpr int contentWidth = panelWidth - 48;
// 492 minus the 44-pixel app icon and the 14-pixel header spacing gives 434, the width the title
// and subtitle wrap in.
constexpr int headerTextWidth = contentWidth - 44 - 14;
// Lines of the title and the subtitle before a requester's name is shortened.
constexpr int headerLines = 3;

// Plain text, so text from a request is shown as written and never read as markup; not selectable
// unless a caller turns selection on, as the fingerprint label does.
QLabel* makeLabel(const QString& name, const QFont& font, bool wraps) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wraps);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// Wrapping a layout in a widget lets a whole section be shown or hidden with one call; zero
// margins keep it flush with the other rows.
QWidget* makeRow(const QString& name, QLayout* layout) {
    auto* row = new QWidget;
    row->setObjectName(name);
    layout->setContentsMargins(0, 0, 0, 0);
    row->setLayout(layout);
    return row;
}

QPushButton* makeButton(const QString& name) {
    auto* button = new QPushButton;
    button->setObjectName(name);
    // Return belongs to Sign whichever button has the focus.
    button->setAutoDefault(false);
    return button;
}

// A flat, accent-coloured button with a pointing-hand cursor, used for Copy and Back.
QToolButton* makeLinkButton(const QString& name, const QFont& font, const QColor& accent) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    style::setTextColor(button, accent);
    return button;
}

// The application's window icon, or applicationIcon when none is set; used for the panel, the
// alerts and a requester without a name.
QIcon ownIcon() {
    const QIcon icon = QGuiApplication::windowIcon();
    return icon.isNull() ? applicationIcon() : icon;
}

}  // namespace

RestSignatureWindowController::RestSignatureWindowController() : RestSignatureWindowController(Environment{}) {}

RestSignatureWindowController::RestSignatureWindowController(Environment environment)
    : environment_(environment) {}

// A running step-up is cancelled; the abandoned-request alert has no parent, so nothing else would
// delete it.
RestSignatureWindowController::~RestSignatureWindowController() {
    if (stepUp_) stepUp_->cancel();
    if (abandonedAlert_) delete abandonedAlert_.data();
}

QWidget* RestSignatureWindowController::window() const {
    // The panel is built on first access even through this const accessor.
    const_cast<RestSignatureWindowController*>(this)->ensureViews();
    return panel_.get();
}

// Built when first needed: an agent that is not asked to sign does not carry
// the panel (nor the fonts and images it loads).
void RestSignatureWindowController::ensureViews() {
    if (panel_) return;
    // Texts are applied right after building, so the panel never shows with empty labels.
    buildViews();
    applyTexts();
}

platform::Clock& RestSignatureWindowController::clock() const {
    return environment_.clock ? *environment_.clock : platform::Clock::system();
}

RestService& RestSignatureWindowController::service() const {
    return environment_.service ? *environment_.service : RestService::shared();
}

// ---- The window -------------------------------------------------------------

void RestSignatureWindowController::buildViews() {
    // Closing the panel only asks the controller; Escape is the Cancel button's key.
    auto* panel = new style::ControlledDialog;
    // panel_ owns the dialog; every view below becomes its child through the layouts.
    panel_.reset(panel);
    panel->setObjectName(QStringLiteral("panel"));
    // Only the title and the close button: no minimise or maximise for the panel.
    panel->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    panel->setWindowIcon(ownIcon());
    // Both go through the controller, so a close or Escape while presenting ends the request with
    // a cancellation.
    panel->onCloseRequest = [this] { windowShouldClose(); };
    panel->onEscape = [this] { escapePressed(); };

    // Sizes in the design's points, where 13 is the desktop's normal text.
    const QFont small = style::font(12);
    const QFont smallMedium = style::font(12, QFont::Medium);
    const QColor secondary = style::secondaryText(panel->palette());
    const QColor accent = style::accent(panel->palette());

    // The rows above the buttons scroll when the screen is too short for them.
    panelStack_ = new QVBoxLayout(panel);
    panelStack_->setObjectName(QStringLiteral("panelStack"));
    panelStack_->setContentsMargins(24, 20, 24, 16);
    panelStack_->setSpacing(16);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("mainStackView"));
    mainStack_ = new QVBoxLayout(body);
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setContentsMargins(0, 0, 0, 0);
    mainStack_->setSpacing(16);

    // Header: who asks.
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    appIconView_ = new QLabel;
    appIconView_->setObjectName(QStringLiteral("appIconView"));
    appIconView_->setFixedSize(44, 44);
    appIconView_->setAlignment(Qt::AlignCenter);
    appIconView_->setTextFormat(Qt::PlainText);
    titleLabel_ = new style::WrappingLabel(QStringLiteral("titleLabel"));
    titleLabel_->setFont(style::font(15, QFont::DemiBold));
    // Both header labels stop at three lines; updateHeader fits the requester's name so its
    // sentence stays within them.
    titleLabel_->setMaximumLines(headerLines);
    subtitleLabel_ = new style::WrappingLabel(QStringLiteral("subtitleLabel"));
    subtitleLabel_->setFont(small);
    subtitleLabel_->setMaximumLines(headerLines);
    style::setTextColor(subtitleLabel_, secondary);
    auto* headings = new QVBoxLayout;
    headings->setSpacing(3);
    headings->addWidget(titleLabel_);
    headings->addWidget(subtitleLabel_);
    header->addWidget(appIconView_, 0, Qt::AlignVCenter);
    header->addLayout(headings, 1);
    mainStack_->addLayout(header);

    // The certificate.
    certBox_ = new Box(true);
    certBox_->setObjectName(QStringLiteral("certBox"));
    auto* certRow = new QHBoxLayout(certBox_);
    certRow->setContentsMargins(12, 10, 10, 10);
    certRow->setSpacing(12);
    certIconView_ = new QLabel;
    certIconView_->setObjectName(QStringLiteral("certIconView"));
    certIconView_->setFixedWidth(24);
    certIconView_->setAlignment(Qt::AlignCenter);
    certIconView_->setTextFormat(Qt::PlainText);
    certNameLabel_ = new style::ElidingLabel(QStringLiteral("certNameLabel"));
    certNameLabel_->setFont(style::font(13.5, QFont::DemiBold));
    certDetailLabel_ = new style::ElidingLabel(QStringLiteral("certDetailLabel"));
    certDetailLabel_->setFont(small);
    style::setTextColor(certDetailLabel_, secondary);
    auto* certTexts = new QVBoxLayout;
    certTexts->setSpacing(2);
    certTexts->addWidget(certNameLabel_);
    certTexts->addWidget(certDetailLabel_);
    // A regular button, so Return still signs when it has the focus.
    changeButton_ = makeButton(QStringLiteral("changeButton"));
    changeButton_->setFont(small);
    certRow->addWidget(certIconView_);
    certRow->addLayout(certTexts, 1);
    certRow->addWidget(changeButton_, 0, Qt::AlignVCenter);
    mainStack_->addWidget(certBox_);

    // The document fingerprint.
    auto* fingerprintLayout = new QVBoxLayout;
    fingerprintLayout->setSpacing(6);
    fingerprintSection_ = makeRow(QStringLiteral("fingerprintSection"), fingerprintLayout);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    // An unknown hash is named by its own text, which may be of any length.
    fingerprintTitle_ = new style::ElidingLabel(QStringLiteral("fingerprintTitle"));
    fingerprintTitle_->setFont(smallMedium);
    style::setTextColor(fingerprintTitle_, secondary);
    copyButton_ = makeLinkButton(QStringLiteral("copyButton"), small, accent);
    copyButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    titleRow->addWidget(fingerprintTitle_, 1);
    titleRow->addWidget(copyButton_);
    fingerprintLayout->addLayout(titleRow);
    auto* fingerprintBox = new Box(false);
    fingerprintBox->setObjectName(QStringLiteral("fingerprintBox"));
    auto* fingerprintRow = new QHBoxLayout(fingerprintBox);
    fingerprintRow->setContentsMargins(12, 8, 12, 8);
    fingerprintRow->setSpacing(8);
    // Monospace and unwrapped so the grouped fingerprint keeps its columns; it stays selectable so
    // it can be read off or copied by hand.
    fingerprintLabel_ = makeLabel(QStringLiteral("fingerprintLabel"), style::monospaceFont(12), false);
    fingerprintLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    fingerprintRow->addWidget(fingerprintLabel_, 1);
    fingerprintLayout->addWidget(fingerprintBox);
    mainStack_->addWidget(fingerprintSection_);

    // The PIN step.
    auto* pinLayout = new QVBoxLayout;
    pinLayout->setSpacing(6);
    pinStack_ = makeRow(QStringLiteral("pinStack"), pinLayout);
    pinLabel_ = makeLabel(QStringLiteral("pinLabel"), smallMedium, false);
    style::setTextColor(pinLabel_, secondary);
    // PinEntry owns the masked and plain fields and the reveal button; the controller keeps
    // pointers to them for focus, text checks and sizing.
    pin_ = new PinEntry([this](bool revealed) { return pinEyeIcon(revealed, panel_.get()); }, this);
    pinField_ = pin_->field();
    pinPlainField_ = pin_->plainField();
    pinRevealButton_ = pin_->revealButton();
    // Reachable with Tab but not with a click, so clicking it leaves focus in the PIN field.
    pinRevealButton_->setFocusPolicy(Qt::TabFocus);
    // Every edit, in either field, updates the reveal button and the Sign button.
    connect(pin_, &PinEntry::edited, this, [this] {
        pinFieldTyped();
        fieldsChanged();
    });
    // The label's mnemonic moves focus to the masked field.
    pinLabel_->setBuddy(pinField_);
    // As tall as the field, so the row keeps its height when the button comes and goes.
    const int fieldHeight = pinField_->sizeHint().height();
    pinRevealButton_->setFixedSize(fieldHeight, fieldHeight);
    QHBoxLayout* pinRow = pin_->row();
    pinRow->setSpacing(8);
    pinLayout->addWidget(pinLabel_);
    pinLayout->addLayout(pinRow);
    mainStack_->addWidget(pinStack_);

    // The session row.
    auto* sessionLayout = new QHBoxLayout;
    sessionLayout->setSpacing(8);
    sessionRow_ = makeRow(QStringLiteral("sessionRow"), sessionLayout);
    sessionIcon_ = new QLabel;
    sessionIcon_->setObjectName(QStringLiteral("sessionIcon"));
    sessionIcon_->setFixedWidth(20);
    sessionIcon_->setAlignment(Qt::AlignCenter);
    sessionIcon_->setTextFormat(Qt::PlainText);
    sessionLabel_ = makeLabel(QStringLiteral("sessionLabel"), small, true);
    style::setTextColor(sessionLabel_, secondary);
    confirmSignInButton_ = makeButton(QStringLiteral("confirmSignInButton"));
    confirmSignInButton_->setFont(small);
    stopWaitingButton_ = makeButton(QStringLiteral("stopWaitingButton"));
    stopWaitingButton_->setFont(small);
    sessionLayout->addWidget(sessionIcon_, 0, Qt::AlignVCenter);
    sessionLayout->addWidget(sessionLabel_, 1);
    sessionLayout->addWidget(confirmSignInButton_, 0, Qt::AlignVCenter);
    sessionLayout->addWidget(stopWaitingButton_, 0, Qt::AlignVCenter);
    // Hidden until refreshSessionRow decides, which happens only after the authentication
    // requirements have loaded.
    sessionRow_->hide();
    mainStack_->addWidget(sessionRow_);

    // The SMS-code step.
    auto* otpLayout = new QVBoxLayout;
    otpLayout->setSpacing(6);
    otpStack_ = makeRow(QStringLiteral("otpStack"), otpLayout);
    otpNoticeLabel_ = makeLabel(QStringLiteral("otpNoticeLabel"), small, true);
    style::setTextColor(otpNoticeLabel_, secondary);
    otpNoticeLabel_->setContentsMargins(0, 0, 0, 6);
    otpNoticeLabel_->hide();
    otpLabel_ = makeLabel(QStringLiteral("otpLabel"), smallMedium, false);
    style::setTextColor(otpLabel_, secondary);
    otpField_ = new QLineEdit;
    otpField_->setObjectName(QStringLiteral("otpField"));
    QFont codeFont = style::monospaceFont(20);
    codeFont.setWeight(QFont::Medium);
    otpField_->setFont(codeFont);
    otpField_->setAlignment(Qt::AlignCenter);
    // No prediction or automatic capitals for the code, and input methods are told the text is
    // sensitive.
    otpField_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // At least 170 pixels, or the width of seven zeros plus 24; with seven digits 150 pixels wide
    // the field is 174.
    otpField_->setFixedWidth(qMax(170, QFontMetrics(otpField_->font()).horizontalAdvance(QStringLiteral("0000000")) + 24));
    connect(otpField_, &QLineEdit::textChanged, this, [this] { fieldsChanged(); });
    otpLabel_->setBuddy(otpField_);
    sendSMSButton_ = makeButton(QStringLiteral("sendSMSButton"));
    auto* otpRow = new QHBoxLayout;
    otpRow->setSpacing(8);
    otpRow->addWidget(otpField_);
    otpRow->addWidget(sendSMSButton_, 0, Qt::AlignVCenter);
    otpRow->addStretch(1);
    otpLayout->addWidget(otpNoticeLabel_);
    otpLayout->addWidget(otpLabel_);
    otpLayout->addLayout(otpRow);
    // Shown only by setOTPStep(true).
    otpStack_->hide();
    mainStack_->addWidget(otpStack_);

    // "PIN entered" with the way back.
    auto* pinDoneLayout = new QHBoxLayout;
    pinDoneLayout->setSpacing(8);
    pinDoneRow_ = makeRow(QStringLiteral("pinDoneRow"), pinDoneLayout);
    pinDoneIcon_ = new QLabel;
    pinDoneIcon_->setObjectName(QStringLiteral("pinDoneIcon"));
    pinDoneIcon_->setTextFormat(Qt::PlainText);
    pinDoneLabel_ = makeLabel(QStringLiteral("pinDoneLabel"), small, false);
    style::setTextColor(pinDoneLabel_, secondary);
    backButton_ = makeLinkButton(QStringLiteral("backButton"), small, accent);
    pinDoneLayout->addWidget(pinDoneIcon_);
    pinDoneLayout->addWidget(pinDoneLabel_);
    pinDoneLayout->addStretch(1);
    pinDoneLayout->addWidget(backButton_);
    pinDoneRow_->hide();
    mainStack_->addWidget(pinDoneRow_);

    statusLabel_ = new style::WrappingLabel(QStringLiteral("statusLabel"));
    statusLabel_->setFont(small);
    statusLabel_->hide();
    mainStack_->addWidget(style::boundedStatus(statusLabel_));

    // The body scrolls inside bodyScroller_ when the screen is too short; fitPanelHeight sizes the
    // panel around it.
    bodyScroller_ = new style::BodyScroller(body);
    panelStack_->addWidget(bodyScroller_);
    panelStack_->addWidget(style::separator(panel));

    // Who is signed in, the busy indicator and the buttons, in the desktop's order.
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(8);
    rememberedLabel_ = new style::ElidingLabel(QStringLiteral("rememberedLabel"));
    rememberedLabel_->setFont(small);
    style::setTextColor(rememberedLabel_, secondary);
    rememberedLabel_->hide();
    spinner_ = new style::Spinner;
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->hide();
    const style::DialogButtons buttons = style::dialogButtons(panel, QStringLiteral("signButton"), QStringLiteral("cancelButton"));
    buttonBox_ = buttons.box;
    buttonBox_->setObjectName(QStringLiteral("buttonBox"));
    signButton_ = buttons.accept;
    // Sign starts disabled; updateSignEnabled enables it once the PIN field has text.
    signButton_->setEnabled(false);
    cancelButton_ = buttons.reject;
    buttonRow->addWidget(rememberedLabel_, 1);
    buttonRow->addWidget(spinner_, 0, Qt::AlignVCenter);
    buttonRow->addWidget(buttonBox_);
    panelStack_->addLayout(buttonRow);

    // Most actions check isPresenting_ in their handler, so clicks that arrive after a request
    // ended do nothing.
    connect(signButton_, &QPushButton::clicked, this, [this] { didTapSign(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { didTapCancel(); });
    connect(sendSMSButton_, &QPushButton::clicked, this, [this] { didTapSendSMS(); });
    connect(backButton_, &QToolButton::clicked, this, [this] { didTapBack(); });
    connect(copyButton_, &QToolButton::clicked, this, [this] { didTapCopyFingerprint(); });
    connect(changeButton_, &QPushButton::clicked, this, [this] { didTapChangeCertificate(); });
    connect(confirmSignInButton_, &QPushButton::clicked, this, [this] { didTapConfirmSignIn(); });
    connect(stopWaitingButton_, &QPushButton::clicked, this, [this] { didTapStopWaiting(); });

    setSymbol(certIconView_, QStringLiteral("person.text.rectangle"), accent, 18, false);
    setSymbol(pinDoneIcon_, QStringLiteral("checkmark"), style::green(panel->palette()), 16, false);
    copyButton_->setIcon(QIcon(symbol(QStringLiteral("doc.on.doc"), accent, 14, panel->devicePixelRatioF())));
    // Sized once at build, so the panel has a size before the first request is shown.
    fitPanelHeight();
}

// With fallBackToInfo a missing symbol becomes the info symbol, then the style's information icon;
// without it a missing symbol leaves the view empty. Images are drawn at the panel's pixel ratio.
void RestSignatureWindowController::setSymbol(QLabel* view, const QString& name, const QColor& tint, int size,
                                              bool fallBackToInfo) {
    const qreal ratio = panel_->devicePixelRatioF();
    QPixmap pixmap = symbol(name, tint, size, ratio);
    if (pixmap.isNull() && fallBackToInfo) {
        pixmap = symbol(QStringLiteral("info.circle"), tint, size, ratio);
        if (pixmap.isNull())
            pixmap = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(QSize(size, size), ratio);
    }
    view->setPixmap(pixmap);
}

// Called again on each presentation, so a change of language shows on the next request; the Sign
// button's text follows the current step.
void RestSignatureWindowController::applyTexts() {
    if (!panel_) return;  // the texts come with the panel
    panel_->setWindowTitle(L(QStringLiteral("sign.window.title")));
    pinLabel_->setText(L(QStringLiteral("field.pin.label")));
    otpLabel_->setText(L(QStringLiteral("sign.label.code")));
    pin_->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    otpField_->setPlaceholderText(L(QStringLiteral("field.otp.placeholder")));
    // The hash's name is isolated so its writing direction does not mix with the sentence around
    // it.
    fingerprintTitle_->setFullText(formatText(L(QStringLiteral("sign.fingerprint")), {style::isolatedName(hashName_)}));
    copyButton_->setText(L(QStringLiteral("sign.button.copy")));
    changeButton_->setText(L(QStringLiteral("sign.button.change")));
    backButton_->setText(L(QStringLiteral("sign.button.back")));
    confirmSignInButton_->setText(L(QStringLiteral("rest.sign.session.confirm")));
    stopWaitingButton_->setText(L(QStringLiteral("rest.sign.session.stopWaiting")));
    sendSMSButton_->setText(L(QStringLiteral("sign.button.newCode")));
    signButton_->setText(L(otpStep_ ? QStringLiteral("sign.button.authorize") : QStringLiteral("sign.button.sign")));
    cancelButton_->setText(L(QStringLiteral("button.cancel")));
    updateHeader();
}

void RestSignatureWindowController::setStatusText(const QString& text, StatusColor statusColor) {
    // Only two colours: red for errors, green for everything else.
    style::setTextColor(statusLabel_, statusColor == StatusColor::error ? style::red(panel_->palette()) : style::green(panel_->palette()));
    statusLabel_->setText(text);
}

void RestSignatureWindowController::showStatus(const QString& text, StatusColor statusColor) {
    // Showing a status takes the line for this text and refits the panel, which may grow or shrink
    // with the wrapped status.
    smsCountdownOwnsStatus_ = false;
    setStatusText(text, statusColor);
    statusLabel_->show();
    fitPanelHeight();
}

void RestSignatureWindowController::hideStatus() {
    statusLabel_->hide();
    fitPanelHeight();
}

void RestSignatureWindowController::fitPanelHeight() {
    // The width is 540 or the screen's available width if that is smaller, for example 400 on a
    // 400-pixel screen; the height fits the content at that width, and is never below 160.
    const int width = qMin(panelWidth, style::availableContentSize(panel_.get()).width());
    const int height = style::fittedHeight(panel_.get(), panelStack_, bodyScroller_, width);
    const QSize size(width, qMax(minimumPanelHeight, height));
    // The size is fixed only when it changed, then the panel is moved back onto the screen if it
    // reaches past it.
    if (panel_->minimumSize() != size || panel_->maximumSize() != size) panel_->setFixedSize(size);
    style::keepOnScreen(panel_.get());
}

// ---- Presentation -----------------------------------------------------------

void RestSignatureWindowController::present(const SignRequest& request, Completion completion) {
    // Nothing goes to the service for a request the token never published, or
    // whose digest cannot be the hash it names, or any hash at all.
    const auto digest = strict::decodeBase64(request.hashBase64.toUtf8());
    // Empty for a hash whose digest length is not known: then any non-empty digest up to
    // longestDigestLength is accepted.
    const auto expectedLength = digestLength(request.hashOid);
    // A hash whose name shows nothing cannot be named to the person either.
    const bool acceptable = digest && !digest->isEmpty() && digest->size() <= longestDigestLength() &&
                            (!expectedLength || digest->size() == *expectedLength) &&
                            !style::shownName(hashDisplayName(request.hashOid)).isEmpty() &&
                            CertificateManager::allContainerNames().contains(request.container);
    // A rejected request never builds or shows the panel: the completion gets a failure at once.
    if (!acceptable) {
        LogUtils::error(QStringLiteral("Cerere semnare invalidă — certificat nepublicat sau amprentă nepotrivită"));
        if (completion) completion(SignResult::failed(L(QStringLiteral("error.invalidSignRequest"))));
        return;
    }
    ensureViews();

    // Each presentation gets a new number; callbacks that captured an older one, such as the
    // change sheet's and the preload's, see through isCurrent that they are stale.
    ++presentation_;
    signRequest_ = request;
    onComplete_ = std::move(completion);
    isPresenting_ = true;
    challenge_.reset();

    // The requester is looked up by the request's process id, in the current language.
    const auto requester = (environment_.requesters ? *environment_.requesters : platform::requester::RequesterLookup::system())
                               .requester(request.requesterPid, rawValue(Localizer::shared().currentLanguage()));
    // A name that shows nothing is no requester: the generic texts and our own icon.
    const QString name = requester ? style::shownName(requester->name) : QString();
    requesterName_ = name.isEmpty() ? std::nullopt : std::optional(name);
    // The requester's own icon only when it has a shown name and an icon; otherwise the panel's
    // own.
    const QIcon icon = requesterName_ && !requester->icon.isNull() ? requester->icon : ownIcon();
    appIconView_->setPixmap(icon.pixmap(QSize(44, 44), panel_->devicePixelRatioF()));

    // The time shown in the subtitle is when the panel was presented, not when the request was
    // made elsewhere.
    requestedAt_ = clock().now();
    // The order matters: the details set the names and fingerprint, the reset returns to the PIN
    // step, and only then do the texts and header read them.
    showRequestDetails(request);
    resetForRequest();
    applyTexts();
    bool needsUnlock = false;
    {
        // The panel shows at once: a keyring that is locked or silent asks
        // nobody for a password here and holds the panel back a moment at most.
        const platform::SecretStoreBudget withoutPrompt(RestService::sessionReadBudget);
        loadSessionIdentity();
        // Asked under the same no-prompt budget as the session read, so neither waits on a
        // password prompt.
        needsUnlock = service().needsSessionUnlock();
    }
    showRememberedUser();
    // The service the signature needs cannot be reached: said before the PIN is typed.
    if (const auto& problem = service().configurationProblem()) showStatus(problem->userText(), StatusColor::error);
    else if (!needsUnlock) preload(presentation_);
    // The PIN was just cleared, so Sign is disabled here.
    updateSignEnabled();

    fitPanelHeight();
    style::centreOnScreen(panel_.get());
    style::presentKeyboardWindow(panel_.get(), savedActivationPolicy_);
    // Focus goes to the masked field; the panel opens ready for the PIN.
    pinField_->setFocus(Qt::ActiveWindowFocusReason);
}

void RestSignatureWindowController::showRequestDetails(const SignRequest& request) {
    // The certificate's name comes from its info or, without info, from the container; the expiry
    // line is hidden when there is no expiry text.
    const std::optional<CertificateInfo> info = CertificateManager::info(request.container);
    certName_ = style::certificateName(info, request.container);
    certNameLabel_->setFullText(certName_);
    const std::optional<QString> expiry = info ? info->expiryMenuText(clock()) : std::nullopt;
    certDetailLabel_->setFullText(expiry ? formatText(L(QStringLiteral("sign.cert.expires")), {*expiry}) : QString());
    certDetailLabel_->setVisible(!certDetailLabel_->fullText().isEmpty());
    // Changing is offered only when the sign-in counted two or more credentials.
    changeButton_->setVisible(RemoteSessionStore::credentialCount() >= 2);

    // Decoded again; present already checked it decodes, so the fingerprint is only empty when
    // this is reached some other way.
    const auto digest = strict::decodeBase64(request.hashBase64.toUtf8());
    // The full hex is kept for copying; the label shows it grouped.
    fingerprintHex_ = digest ? hexDigits(*digest) : QString();
    fingerprintLabel_->setText(groupedFingerprint(fingerprintHex_));
    hashName_ = style::shownName(hashDisplayName(request.hashOid));
}

// Returns the panel to a fresh PIN step: fields cleared and masked, code field off, status hidden,
// session state forgotten and any step-up of an earlier request cancelled.
void RestSignatureWindowController::resetForRequest() {
    pin_->clear();
    pin_->conceal();

    otpField_->setText(QString());
    otpField_->setEnabled(false);
    statusLabel_->clear();
    statusLabel_->hide();
    // A step of an earlier presentation may still run: this one is not its.
    setBusy(false);
    signButton_->setEnabled(false);

    pinStack_->show();
    otpStack_->hide();
    pinDoneRow_->hide();
    // Keeps the session row hidden until this request's requirements arrive.
    authRequirementsLoaded_ = false;
    certBox_->show();
    fingerprintSection_->show();
    otpStep_ = false;
    // SMS is the assumed second factor until told otherwise.
    usesSMS_ = true;
    signButton_->setText(L(QStringLiteral("sign.button.sign")));
    rememberedLabel_->hide();

    sessionValidUntil_.reset();
    pinOnlyDisabled_ = false;
    staleOfferShown_ = false;
    stepUpExhausted_ = false;
    if (stepUp_) stepUp_->cancel();
    stepUp_.reset();

    sessionRow_->hide();
    otpNoticeLabel_->hide();
    stopOTPTimers();
}

void RestSignatureWindowController::loadSessionIdentity() {
    // Three outcomes: a stored session gives email and credential; no answer from the store gives
    // the last known session or nothing; no session gives the saved username and no credential.
    const RemoteSessionStore::Lookup stored = RemoteSessionStore::lookup();
    sessionUnanswered_ = stored.unanswered.has_value();
    // A store that does not answer is no missing session: the one the agent
    // last saw is the one whose tokens it may hold.
    const std::optional<RemoteSessionStore::Session> session =
        sessionUnanswered_ ? RemoteSessionStore::lastKnown() : stored.session;
    if (session) {
        sessionEmail_ = session->email;
        credentialID_ = session->credentialID;
    } else {
        // When the store did not answer and no session was last known, even the saved username is
        // not read, so no account is named.
        sessionEmail_ = sessionUnanswered_ ? QString() : CredentialStore::loadUsername().value_or(QString());
        credentialID_.clear();
    }
}

// Only a read that went unanswered is retried; the result says whether a credential is now known.
// An answered store returns false without reading again.
bool RestSignatureWindowController::readSessionAgain() {
    if (!sessionUnanswered_) return false;
    {
        const platform::SecretStoreBudget withoutPrompt(RestService::sessionReadBudget);
        loadSessionIdentity();
    }
    showRememberedUser();
    return !credentialID_.isEmpty();
}

QString RestSignatureWindowController::noSessionText() const {
    // The text tells a keyring that does not answer apart from a session that has expired.
    return L(sessionUnanswered_ ? QStringLiteral("error.rest.keyringUnavailable") : QStringLiteral("error.rest.sessionExpired"));
}

void RestSignatureWindowController::showRememberedUser() {
    // An address whose account shows nothing names nobody: as without one.
    const QString account = style::shownAddress(sessionEmail_);
    // The label stays hidden, as resetForRequest left it.
    if (account.isEmpty()) return;
    rememberedLabel_->setFullText(formatText(L(QStringLiteral("sign.label.signedInAs")), {style::isolatedName(account)}));
    rememberedLabel_->show();
}

void RestSignatureWindowController::updateHeader() {
    // The requester's name wraps with its sentence; only what goes past the
    // last line is cut, and then the whole name is the tool tip.
    const auto withName = [&](style::WrappingLabel* label, const QString& key,
                              const std::function<QString(const QString&)>& rest) {
        bool shortened = false;
        // Dereferences requesterName_; withName is only called when a requester name is set.
        const QString text = style::fitName(
            [&](const QString& name) { return rest(formatText(L(key), {style::isolatedName(name)})); }, *requesterName_,
            label, headerTextWidth, headerLines, &shortened);
        label->setText(text);
        label->setToolTip(shortened ? style::plainToolTip(style::withoutDirectionControls(*requesterName_), label)
                                    : QString());
    };
    titleLabel_->setToolTip(QString());
    subtitleLabel_->setToolTip(QString());
    // In the code step the title is fixed and the subtitle joins the requester sentence, the
    // certificate's name and the hash with its short fingerprint, separated by " · ".
    if (otpStep_) {
        titleLabel_->setText(L(QStringLiteral("sign.title.code")));
        // The certificate's name and an unknown hash's own text keep to one
        // line each; what is cut shows whole in the tool tip.
        const QFontMetrics metrics = subtitleLabel_->fontMetrics();
        QStringList shown;
        QStringList whole;
        bool cut = false;
        // Each part is stripped of direction controls and elided to its room; cut records whether
        // anything was lost, shown holds what fits and whole holds the full parts for the tool
        // tip.
        const auto add = [&](const QString& outside, int room, const QString& after) {
            const QString clean = style::withoutDirectionControls(outside);
            const QString elided = metrics.elidedText(clean, Qt::ElideRight, room);
            cut = cut || elided != clean;
            shown << style::isolatedName(elided) + after;
            whole << style::isolatedName(clean) + after;
        };
        // The certificate's name gets 434 minus 8, 426 pixels.
        if (!certName_.isEmpty()) add(certName_, headerTextWidth - 8, QString());
        // The fingerprint part never breaks across lines: no-break space, word joiner.
        if (!fingerprintHex_.isEmpty()) {
            const QString digits =
                QChar(0x00A0) + shortFingerprint(fingerprintHex_).replace(u'…', QStringLiteral("…\u2060"));
            // The hash name gets what is left of 426 pixels after the digits: with digits 100
            // pixels wide it may use 326.
            add(hashName_, headerTextWidth - 8 - metrics.horizontalAdvance(digits), digits);
        }
        // Builds the subtitle from the requested-by sentence and the other parts; an empty
        // sentence is left out, so no separator leads the line.
        const auto joined = [](const QStringList& others) {
            return [others](const QString& requestedBy) {
                return (requestedBy.isEmpty() ? others : QStringList{requestedBy} + others).join(QStringLiteral(" · "));
            };
        };
        if (requesterName_) withName(subtitleLabel_, QStringLiteral("sign.requestedBy"), joined(shown));
        else subtitleLabel_->setText(joined(shown)(QString()));
        // The tool tip is set only when some part was elided, and then shows every part whole.
        if (cut) {
            const QString requestedBy =
                requesterName_ ? formatText(L(QStringLiteral("sign.requestedBy")), {style::isolatedName(*requesterName_)})
                               : QString();
            subtitleLabel_->setToolTip(style::plainToolTip(joined(whole)(requestedBy), subtitleLabel_));
        }
    } else if (!requesterName_) {
        // With no requester name there is no time either: the generic title and the
        // unknown-requester subtitle.
        titleLabel_->setText(L(QStringLiteral("sign.title.generic")));
        subtitleLabel_->setText(L(QStringLiteral("sign.requester.unknown")));
    } else {
        // A named requester's name goes into the title; the subtitle shows the presentation time
        // in the short local format.
        withName(titleLabel_, QStringLiteral("sign.title.app"), [](const QString& title) { return title; });
        const QString time = Localizer::shared().dateLocale().toString(requestedAt_.toLocalTime().time(), QLocale::ShortFormat);
        subtitleLabel_->setText(formatText(L(QStringLiteral("sign.requestedAt")), {time}));
    }
}

void RestSignatureWindowController::setOTPStep(bool on) {
    // Set first: refreshSessionRow and updateHeader both read it.
    otpStep_ = on;
    otpStack_->setVisible(on);
    certBox_->setVisible(!on);
    fingerprintSection_->setVisible(!on);
    pinStack_->setVisible(!on);
    pinDoneRow_->setVisible(on);
    backButton_->setVisible(on);
    pinDoneLabel_->setText(L(QStringLiteral("sign.pinDone")));
    setSymbol(pinDoneIcon_, QStringLiteral("checkmark"), style::green(panel_->palette()), 16, false);
    // Leaving the code step drops the code, the challenge, the timers and the notice, so returning
    // starts a new code step.
    if (!on) {
        otpField_->setText(QString());
        challenge_.reset();
        stopOTPTimers();
        otpNoticeLabel_->hide();
    }
    refreshSessionRow();
    updateHeader();
    signButton_->setText(L(on ? QStringLiteral("sign.button.authorize") : QStringLiteral("sign.button.sign")));
    updateSignEnabled();
    fitPanelHeight();
}

void RestSignatureWindowController::refreshSessionRow() {
    const SessionSecondFactor::Mode state = pinOnlyState();
    // The sign-in confirmation is offered only for a stale session, and not once step-up has been
    // used up.
    const bool offer = state == SessionSecondFactor::Mode::stale && !stepUpExhausted_;
    const bool running = stepUp_ != nullptr;
    // Shown only outside the code step and after the requirements loaded: for a PIN-only session,
    // a stale-session offer or a running step-up.
    const bool shown = !otpStep_ && authRequirementsLoaded_ &&
                       (state == SessionSecondFactor::Mode::pinSession || offer || running);
    sessionRow_->setVisible(shown);
    confirmSignInButton_->setVisible(offer && !running);
    stopWaitingButton_->setVisible(running);

    const QColor accent = style::accent(panel_->palette());
    if (running) {
        sessionLabel_->setText(L(QStringLiteral("rest.sign.session.waiting")));
        setSymbol(sessionIcon_, QStringLiteral("safari"), accent, 16, true);
    } else if (state != SessionSecondFactor::Mode::pinSession) {
        sessionLabel_->setText(L(QStringLiteral("rest.sign.session.stale")));
        setSymbol(sessionIcon_, QStringLiteral("person.badge.shield.checkmark"), accent, 16, true);
    } else {
        sessionLabel_->setText(L(QStringLiteral("rest.sign.session.note")));
        setSymbol(sessionIcon_, QStringLiteral("checkmark.shield"), style::green(panel_->palette()), 16, true);
    }
    // Remembers that the stale offer reached the screen during this presentation.
    if (offer && shown) staleOfferShown_ = true;
    updateSignEnabled();
    fitPanelHeight();
}

QLineEdit* RestSignatureWindowController::visiblePinField() const { return pin_->visibleField(); }

void RestSignatureWindowController::updateSignEnabled() {
    // Sign is enabled only when not busy, with no step-up running and with non-blank text in the
    // visible PIN field; a PIN of only spaces keeps it disabled.
    signButton_->setEnabled(!busy_ && !stepUp_ && !style::trimmedBlanks(visiblePinField()->text()).isEmpty());
}

void RestSignatureWindowController::setBusy(bool busy) {
    busy_ = busy;
    spinner_->setVisible(busy);
    // While busy, Sign, Cancel and new code are all disabled, and Escape does nothing because it
    // checks Cancel.
    if (busy) {
        sendSMSButton_->setEnabled(false);
        signButton_->setEnabled(false);
        cancelButton_->setEnabled(false);
    } else {
        // The new-code button stays disabled while a re-enable time is still set.
        sendSMSButton_->setEnabled(!sendReenableAt_);
        updateSignEnabled();
        cancelButton_->setEnabled(true);
    }
}

void RestSignatureWindowController::finish(const SignResult& result) {
    // Cleared first, so taps and closes that arrive during the steps below are ignored.
    isPresenting_ = false;
    // The panel is free again: a step still running ends without it.
    setBusy(false);
    if (stepUp_) stepUp_->cancel();
    stepUp_.reset();
    if (changeSheet_) {
        // Disconnected before closing, so the sheet's finished handler cannot run a second finish.
        changeSheet_->disconnect(this);
        changeSheet_->close();
    }
    platform::setWindowLevel(panel_.get(), platform::WindowLevel::floating);
    panel_->hide();
    // However the presentation ended, what was typed does not wait for the next one.
    pin_->clear();
    otpField_->setText(QString());
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
    // Taken out before being called: it runs at most once, and a completion that presents a new
    // request sets its own.
    Completion completion = std::exchange(onComplete_, nullptr);
    if (completion) completion(result);
}

void RestSignatureWindowController::sessionEnded(SignResult::Cancelled::Reason reason) {
    // Does nothing when no request is shown.
    if (isPresenting_) finish(SignResult::cancelled(reason));
}

void RestSignatureWindowController::abandonRequest() {
    if (!isPresenting_) return;
    // The requester's name is read before finish, for the alert below.
    const std::optional<QString> name = requesterName_;
    finish(SignResult::cancelled(SignResult::Cancelled::Reason::requesterGone));

    // At most one such alert: an earlier one is closed, and WA_DeleteOnClose deletes it.
    if (abandonedAlert_) abandonedAlert_->close();
    // Not modal: the next request's panel must stay usable while this shows.
    auto* alert = new Alert;
    alert->setObjectName(QStringLiteral("abandonedAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Warning);
    alert->setIconPicture(ownIcon());
    alert->setWindowTitle(L(QStringLiteral("sign.window.title")));
    alert->setText(L(QStringLiteral("sign.abandoned.title")));
    alert->setInformativeText(formatText(L(QStringLiteral("sign.abandoned.message")),
                                         {name ? style::isolatedName(*name) : L(QStringLiteral("sign.change.theApp"))}));
    alert->setEscapeButton(alert->addButton(L(QStringLiteral("button.ok")), QMessageBox::AcceptRole));
    alert->setWindowModality(Qt::NonModal);
    platform::setWindowLevel(alert, platform::WindowLevel::floating);
    abandonedAlert_ = alert;
    platform::bringToFront(alert);
}

// ---- Actions ----------------------------------------------------------------

void RestSignatureWindowController::didTapSign() {
    // Checks the button too, so Return or a click while Sign is disabled does nothing.
    if (isPresenting_ && signButton_->isEnabled()) sign();
}

void RestSignatureWindowController::didTapCancel() {
    if (isPresenting_) finish(SignResult::cancelled());
}

void RestSignatureWindowController::escapePressed() {
    // Escape cancels only while Cancel is enabled, that is not while busy.
    if (cancelButton_->isEnabled()) didTapCancel();
}

void RestSignatureWindowController::windowShouldClose() {
    // Outside a presentation closing only hides the panel.
    if (isPresenting_) finish(SignResult::cancelled());
    else panel_->hide();
}

void RestSignatureWindowController::didTapSendSMS() {
    if (isPresenting_) sendSMS(std::nullopt);
}

void RestSignatureWindowController::didTapBack() {
    // Returning to the PIN step clears the code and hides the status.
    setOTPStep(false);
    hideStatus();
    fitPanelHeight();
}

void RestSignatureWindowController::pinFieldTyped() {
    const bool shown = !style::trimmedBlanks(visiblePinField()->text()).isEmpty();
    // Returns early when the button already matches, sparing a refit on every keystroke.
    if (shown == pinRevealButton_->isVisibleTo(panel_.get())) return;
    pinRevealButton_->setVisible(shown);
    fitPanelHeight();
}

void RestSignatureWindowController::fieldsChanged() { updateSignEnabled(); }

void RestSignatureWindowController::didTapCopyFingerprint() {
    // The full hex goes to the clipboard, not the grouped text on the label.
    QGuiApplication::clipboard()->setText(fingerprintHex_);
    copyButton_->setText(L(QStringLiteral("sign.button.copied")));
    // copies_ counts taps, so only the latest tap's timer restores the title.
    restoreCopyTitle(++copies_);
}

QCoro::Task<> RestSignatureWindowController::restoreCopyTitle(quint64 generation) {
    const QPointer self(this);
    // With taps at 0 and 1 second, the first wake at 1.5 seconds sees 2 copies, not 1, and does
    // nothing; the second restores the title at 2.5 seconds.
    co_await clock().sleep(1500ms);
    if (!self || copies_ != generation) co_return;
    copyButton_->setText(L(QStringLiteral("sign.button.copy")));
}

void RestSignatureWindowController::didTapChangeCertificate() {
    // One sheet at a time, and only while a request is shown.
    if (!isPresenting_ || changeSheet_) return;
    auto* sheet = new Alert(panel_.get());
    sheet->setObjectName(QStringLiteral("changeCertificateSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setIcon(QMessageBox::Information);
    sheet->setIconPicture(ownIcon());
    sheet->setWindowTitle(L(QStringLiteral("sign.window.title")));
    sheet->setText(L(QStringLiteral("sign.change.title")));
    sheet->setInformativeText(formatText(L(QStringLiteral("sign.change.message")),
                                         {requesterName_ ? style::isolatedName(*requesterName_)
                                                         : L(QStringLiteral("sign.change.theApp"))}));
    QPushButton* confirm = sheet->addButton(L(QStringLiteral("sign.change.confirm")), QMessageBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("confirmChangeButton"));
    QPushButton* keep = sheet->addButton(L(QStringLiteral("sign.change.keep")), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepCertificateButton"));
    sheet->setDefaultButton(confirm);
    sheet->setEscapeButton(keep);
    // The presentation is captured so a confirmation after the request ended, or after another
    // request began, does nothing.
    const quint64 presentation = presentation_;
    connect(sheet, &QDialog::finished, this, [this, sheet, confirm, presentation] {
        if (sheet->clickedButton() != confirm || !isCurrent(presentation)) return;
        // The request ends as a certificate change before onSwitchCertificate runs, so the panel
        // is free again when the switch starts.
        finish(SignResult::cancelled(SignResult::Cancelled::Reason::certificateChange));
        if (onSwitchCertificate) onSwitchCertificate();
    });
    changeSheet_ = sheet;
    sheet->open();
}

void RestSignatureWindowController::didTapConfirmSignIn() { beginStepUp(); }

void RestSignatureWindowController::didTapStopWaiting() {
    // Only asks the step-up to stop; the panel's state is not changed here.
    if (stepUp_) stepUp_->cancel();
}
