/*
 * Shows the details of each container the certificate manager lists, in one reusable dialog that
 * the controller owns. Each show() throws the old content away and builds a scrollable stack of
 * label/value rows per container, then fixes the window's size to fit it. rowsOf turns a
 * CertificateInfo into keyed, possibly empty values, and addRow lays out one such row with an
 * exact height. The footer's buttons hide the window or pass the DER bytes of the certificates to
 * the platform viewer.
 */
#include "agent/windows/CertificateInfoWindowController.h"

#include "agent/foundation/CertificateInfo.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/InterfaceDates.h"
#include "agent/windows/WindowFit.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/BoundedText.h"
#include "platform/clock/Clock.h"
#include "platform/certviewer/CertificateViewer.h"
#include "platform/windows/WindowLevel.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace style = certificatewindowstyle;

namespace {

// The window's fixed width when nothing scrolls; rebuildContent adds the scroll bar's width when
// the content scrolls.
constexpr int windowWidth = 500;
// The stack's width less its insets (48), the label (140) and the gap (10).
constexpr int valueWidth = windowWidth - 48 - 140 - 10;

// One detail line: `key` is the localization key of its label. A missing or empty value drops the
// row, and `monospace` is set for the hex values.
struct Row {
    const char* key;
    std::optional<QString> value;
    bool monospace = false;
};

// Pairs of hex digits a line of the fingerprint and the serial number holds:
// whole blocks line up.
constexpr int fingerprintPairsPerLine = 8;

QString hexLines(const QString& pairsText) {
    // Splitting skips empty pieces, so doubled blanks make no empty pairs. 20 pairs become lines
    // of 8, 8 and 4, and an empty text gives an empty string, which drops the row.
    const QStringList pairs = pairsText.split(u' ', Qt::SkipEmptyParts);
    QStringList lines;
    for (qsizetype at = 0; at < pairs.size(); at += fingerprintPairsPerLine)
        lines << pairs.mid(at, fingerprintPairsPerLine).join(u' ');
    return lines.join(u'\n');
}

// In the interface language's own style, as the chooser writes its dates.
std::optional<QString> dateText(const std::optional<QDateTime>& date, bool markExpired) {
    // A missing date gives no value, so its row is left out.
    if (!date) return std::nullopt;
    const QString text = interfacedates::longDateTime(*date, Localizer::shared().currentLanguage());
    // Only the end date passes markExpired; a past end is wrapped in the localized "cert.expired"
    // format with the date as its argument.
    if (markExpired && *date < platform::Clock::system().now())
        return formatText(L(QStringLiteral("cert.expired")), {text});
    return text;
}

QList<Row> rowsOf(const CertificateInfo& info) {
    // Emails and URLs go one per line; an empty list joins to an empty string, for which no row is
    // added.
    const auto lines = [](const QStringList& values) { return values.join(u'\n'); };
    return {
        {"certinfo.field.commonName", info.commonName},
        {"certinfo.field.email", lines(info.emails())},
        {"certinfo.field.subject", info.subjectText()},
        {"certinfo.field.subjectAltName", info.subjectAltNameText()},
        {"certinfo.field.issuer", info.issuerText()},
        {"certinfo.field.serial", info.serialNumber ? std::optional(hexLines(*info.serialNumber)) : std::nullopt, true},
        {"certinfo.field.validFrom", dateText(info.notBefore, false)},
        {"certinfo.field.validUntil", dateText(info.notAfter, true)},
        {"certinfo.field.publicKey", info.publicKeyText()},
        {"certinfo.field.signatureAlgorithm", info.signatureAlgorithm},
        {"certinfo.field.keyUsage", info.keyUsage.join(QStringLiteral(", "))},
        {"certinfo.field.extendedKeyUsage", info.extendedKeyUsage.join(QStringLiteral(", "))},
        {"certinfo.field.ocsp", lines(info.ocspURLs)},
        {"certinfo.field.caIssuers", lines(info.caIssuersURLs)},
        {"certinfo.field.crl", lines(info.crlURLs)},
        {"certinfo.field.fingerprint",
         info.sha256Fingerprint ? std::optional(hexLines(*info.sha256Fingerprint)) : std::nullopt, true},
    };
}

// Appends one row to `stack`: a right-aligned label 140 wide beside a selectable value of fixed
// width, both starting at the top.
void addRow(QVBoxLayout* stack, QWidget* parent, const QString& labelText, const QString& valueText, bool monospace) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* label = style::plainLabel(QStringLiteral("fieldLabel"), parent);
    label->setText(labelText);
    label->setFont(style::font(11));
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setFixedWidth(140);
    label->setWordWrap(true);
    style::setTextColor(label, style::secondaryText(parent->palette()));
    // An address or a name without blanks breaks inside itself; the whole
    // value can be selected and copied.
    auto* value = new style::SelectableText(QStringLiteral("fieldValue"), parent);
    value->setFont(monospace ? style::monospaceFont(11.5) : style::font(12));
    value->setPlainText(valueText);
    // A fixed width makes the wrapped height exact, so rows sit tight.
    value->setFixedWidth(valueWidth);
    value->setFixedHeight(value->heightForWidth(valueWidth));
    // First baselines line up: both start at the top, and the smaller label
    // moves down by the difference of the two ascents.
    label->setContentsMargins(0, qMax(0, QFontMetrics(value->font()).ascent() - QFontMetrics(label->font()).ascent()), 0, 0);
    row->addWidget(label, 0, Qt::AlignTop);
    row->addWidget(value, 1);
    stack->addLayout(row);
}

}  // namespace

// The dialog has no Qt parent; win_ owns it, so it lives exactly as long as the controller.
CertificateInfoWindowController::CertificateInfoWindowController(QObject* parent) : QObject(parent) {
    win_ = std::make_unique<QDialog>();
    win_->setObjectName(QStringLiteral("win"));
    win_->setModal(false);
    win_->resize(windowWidth, 400);
    windowLayout_ = new QVBoxLayout(win_.get());
    windowLayout_->setContentsMargins(0, 0, 0, 0);
    // The window's own close button and Escape hide it, as Close does.
    connect(win_.get(), &QDialog::rejected, this, &CertificateInfoWindowController::didTapClose);
}

CertificateInfoWindowController::~CertificateInfoWindowController() = default;

// The title is set on each show, so it follows a change of interface language. The content is
// rebuilt from the store before the window is centred and raised.
void CertificateInfoWindowController::show() {
    win_->setWindowTitle(L(QStringLiteral("certinfo.window.title")));
    rebuildContent();
    style::centreOnScreen(win_.get());
    platform::bringToFront(win_.get());
}

void CertificateInfoWindowController::rebuildContent() {
    // Empties the window layout. Old widgets are hidden at once and left to the event loop to
    // delete, so none is destroyed while one of its own events is still being handled.
    while (QLayoutItem* old = windowLayout_->takeAt(0)) {
        if (QWidget* widget = old->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete old;
    }

    // The certificates above, the buttons below them.
    auto* frame = new QWidget(win_.get());
    frame->setObjectName(QStringLiteral("mainStack"));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("certificateStack"));
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 20, 24, 8);
    stack->setSpacing(8);

    auto* heading = style::plainLabel(QStringLiteral("headingLabel"), content);
    heading->setText(L(QStringLiteral("certinfo.heading")));
    heading->setFont(style::font(14, QFont::Bold));
    stack->addWidget(heading);

    const QStringList containers = CertificateManager::allContainerNames();
    // With no containers, the heading is followed by a notice, no blocks are built and the viewer
    // button stays disabled.
    if (containers.isEmpty()) {
        auto* empty = style::plainLabel(QStringLiteral("emptyLabel"), content);
        empty->setText(L(QStringLiteral("certinfo.empty")));
        empty->setFont(style::font(12));
        stack->addWidget(empty);
    }
    for (const QString& container : containers) {
        stack->addWidget(style::separator(content));
        auto* name = style::plainLabel(QStringLiteral("containerLabel"), content);
        name->setText(container);
        name->setFont(style::font(13, QFont::Bold));
        name->setWordWrap(true);
        stack->addWidget(name);
        const std::optional<CertificateInfo> info = CertificateManager::info(container);
        // When the manager gives no info for a container, its block holds a single row under the
        // common-name label saying it is unavailable.
        if (!info) {
            addRow(stack, content, L(QStringLiteral("certinfo.field.commonName")), L(QStringLiteral("certinfo.unavailable")),
                   false);
            continue;
        }
        // Only rows with a non-empty value are added, in the order rowsOf lists them.
        for (const Row& row : rowsOf(*info))
            if (row.value && !row.value->isEmpty()) addRow(stack, content, L(QString::fromLatin1(row.key)), *row.value, row.monospace);
    }
    // Many or long certificates scroll instead of growing past the screen.
    auto* scroll = new style::BodyScroller(content);
    frameLayout->addWidget(scroll);

    auto* footer = new QWidget(frame);
    footer->setObjectName(QStringLiteral("footer"));
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(24, 0, 24, 18);
    footerLayout->setSpacing(8);
    footerLayout->addWidget(style::separator(footer));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setObjectName(QStringLiteral("buttonRow"));
    auto* viewerButton = new QPushButton(L(QStringLiteral("certinfo.button.systemViewer")), footer);
    viewerButton->setObjectName(QStringLiteral("systemViewerButton"));
    viewerButton->setAutoDefault(false);
    // Enabled only when there is a container and the platform viewer is available; a missing
    // viewer also gets a tool tip saying why.
    const bool viewerInstalled = platform::certviewer::shared().isAvailable();
    viewerButton->setEnabled(!containers.isEmpty() && viewerInstalled);
    if (!viewerInstalled) viewerButton->setToolTip(L(QStringLiteral("certinfo.systemViewer.missing")));
    connect(viewerButton, &QPushButton::clicked, this, &CertificateInfoWindowController::didTapSystemViewer);
    auto* closeButton = new QPushButton(L(QStringLiteral("button.close")), footer);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    // Close is the default button, so Return hides the window. The viewer button is not
    // auto-default, so focusing it does not take Return over.
    closeButton->setDefault(true);
    connect(closeButton, &QPushButton::clicked, this, &CertificateInfoWindowController::didTapClose);
    buttonRow->addWidget(viewerButton);
    buttonRow->addStretch(1);
    buttonRow->addWidget(closeButton);
    footerLayout->addLayout(buttonRow);
    frameLayout->addWidget(footer);

    windowLayout_->addWidget(frame);
    // mainStack_ is a QPointer, so once the frame is destroyed it reads null rather than dangling.
    mainStack_ = frame;
    closeButton->setFocus();

    // As wide as designed, as tall as the content, never taller than the
    // screen: then the certificates scroll, wider by the scroll bar.
    const int height = style::fittedHeight(win_.get(), windowLayout_, scroll, windowWidth);
    // A scroller height limit other than QWIDGETSIZE_MAX marks content taller than fittedHeight
    // allowed. The window then grows by the scroll bar's hinted width, so the content keeps its
    // 500-pixel width.
    const bool scrolls = scroll->heightLimit() != QWIDGETSIZE_MAX;
    win_->setFixedSize(windowWidth + (scrolls ? scroll->verticalScrollBar()->sizeHint().width() : 0), height);
}

// Hides rather than closes, so win_ and its content survive until the next show rebuilds them.
void CertificateInfoWindowController::didTapClose() { win_->hide(); }

void CertificateInfoWindowController::didTapSystemViewer() {
    // Reads the store again rather than the shown content. Containers without DER bytes are
    // skipped, and with none left the viewer is not opened.
    QList<QByteArray> certificates;
    for (const QString& container : CertificateManager::allContainerNames())
        if (const std::optional<QByteArray> der = CertificateManager::certificateDERBytes(container)) certificates.append(*der);
    if (certificates.isEmpty()) return;
    platform::certviewer::shared().open(certificates);
}
