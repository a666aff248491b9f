#include "agent/windows/CertificateInfoWindowController.h"

#include "agent/foundation/CertificateInfo.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "platform/certviewer/CertificateViewer.h"
#include "platform/windows/WindowLevel.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace style = certificatewindowstyle;

namespace {

constexpr int windowWidth = 500;
// The stack's width less its insets (48), the label (140) and the gap (10).
constexpr int valueWidth = windowWidth - 48 - 140 - 10;

struct Row {
    const char* key;
    std::optional<QString> value;
    bool monospace = false;
};

QList<Row> rowsOf(const CertificateInfo& info) {
    const auto lines = [](const QStringList& values) { return values.join(u'\n'); };
    return {
        {"certinfo.field.commonName", info.commonName},
        {"certinfo.field.email", lines(info.emails())},
        {"certinfo.field.subject", info.subjectText()},
        {"certinfo.field.subjectAltName", info.subjectAltNameText()},
        {"certinfo.field.issuer", info.issuerText()},
        {"certinfo.field.serial", info.serialNumber, true},
        {"certinfo.field.validFrom", info.notBefore ? std::optional(CertificateInfo::formatted(*info.notBefore, true))
                                                    : std::nullopt},
        {"certinfo.field.validUntil", info.validUntilText()},
        {"certinfo.field.publicKey", info.publicKeyText()},
        {"certinfo.field.signatureAlgorithm", info.signatureAlgorithm},
        {"certinfo.field.keyUsage", info.keyUsage.join(QStringLiteral(", "))},
        {"certinfo.field.extendedKeyUsage", info.extendedKeyUsage.join(QStringLiteral(", "))},
        {"certinfo.field.ocsp", lines(info.ocspURLs)},
        {"certinfo.field.caIssuers", lines(info.caIssuersURLs)},
        {"certinfo.field.crl", lines(info.crlURLs)},
        {"certinfo.field.fingerprint", info.sha256Fingerprint, true},
    };
}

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
    auto* value = style::plainLabel(QStringLiteral("fieldValue"), parent);
    value->setText(valueText);
    value->setFont(monospace ? style::monospaceFont(11.5) : style::font(12));
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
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

void CertificateInfoWindowController::show() {
    win_->setWindowTitle(L(QStringLiteral("certinfo.window.title")));
    rebuildContent();
    style::centreOnScreen(win_.get());
    platform::bringToFront(win_.get());
}

void CertificateInfoWindowController::rebuildContent() {
    if (QLayoutItem* old = windowLayout_->takeAt(0)) {
        if (QWidget* widget = old->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete old;
    }

    // Many or long certificates scroll instead of growing past the screen.
    auto* scroll = new QScrollArea(win_.get());
    scroll->setObjectName(QStringLiteral("scrollView"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("mainStack"));
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 20, 24, 18);
    stack->setSpacing(8);

    auto* heading = style::plainLabel(QStringLiteral("headingLabel"), content);
    heading->setText(L(QStringLiteral("certinfo.heading")));
    heading->setFont(style::font(14, QFont::Bold));
    stack->addWidget(heading);

    const QStringList containers = CertificateManager::allContainerNames();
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
        if (!info) {
            addRow(stack, content, L(QStringLiteral("certinfo.field.commonName")), L(QStringLiteral("certinfo.unavailable")),
                   false);
            continue;
        }
        for (const Row& row : rowsOf(*info))
            if (row.value && !row.value->isEmpty()) addRow(stack, content, L(QString::fromLatin1(row.key)), *row.value, row.monospace);
    }
    stack->addWidget(style::separator(content));

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setObjectName(QStringLiteral("buttonRow"));
    auto* viewerButton = new QPushButton(L(QStringLiteral("certinfo.button.systemViewer")), content);
    viewerButton->setObjectName(QStringLiteral("systemViewerButton"));
    viewerButton->setAutoDefault(false);
    const bool viewerInstalled = platform::certviewer::shared().isAvailable();
    viewerButton->setEnabled(!containers.isEmpty() && viewerInstalled);
    if (!viewerInstalled) viewerButton->setToolTip(L(QStringLiteral("certinfo.systemViewer.missing")));
    connect(viewerButton, &QPushButton::clicked, this, &CertificateInfoWindowController::didTapSystemViewer);
    auto* closeButton = new QPushButton(L(QStringLiteral("button.close")), content);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setDefault(true);
    connect(closeButton, &QPushButton::clicked, this, &CertificateInfoWindowController::didTapClose);
    buttonRow->addWidget(viewerButton);
    buttonRow->addStretch(1);
    buttonRow->addWidget(closeButton);
    stack->addLayout(buttonRow);

    scroll->setWidget(content);
    windowLayout_->addWidget(scroll);
    mainStack_ = content;
    closeButton->setFocus();

    // As wide as designed, as tall as the content, never taller than the screen
    // (then wider by the scroll bar).
    const int height = content->sizeHint().height();
    int limit = height;
    if (QScreen* screen = win_->screen() ? win_->screen() : QGuiApplication::primaryScreen())
        limit = int(screen->availableGeometry().height() * 0.85);
    const int scrollBar = height > limit ? scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll) : 0;
    win_->setFixedSize(windowWidth + scrollBar, qMin(height, limit));
}

void CertificateInfoWindowController::didTapClose() { win_->hide(); }

void CertificateInfoWindowController::didTapSystemViewer() {
    QList<QByteArray> certificates;
    for (const QString& container : CertificateManager::allContainerNames())
        if (const std::optional<QByteArray> der = CertificateManager::certificateDERBytes(container)) certificates.append(*der);
    if (certificates.isEmpty()) return;
    platform::certviewer::shared().open(certificates);
}
