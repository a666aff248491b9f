/*
 * Builds a message-box-like dialog: an optional icon beside a bold message limited to three lines,
 * an explanation in a scroller below it, then a button box. Each setter changes its widget and
 * calls fit(), which recomputes a fixed size from the layout and the available screen. A button
 * click records clicked_ before ending the dialog. Escape and the close button go through
 * reject(), which records escape_ instead.
 */
#include "agent/windows/Alert.h"

#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/WindowFit.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace style = certificatewindowstyle;

namespace {

// The signature panel's width, insets, spacing and icon size.
constexpr int alertWidth = 540;
constexpr int iconSize = 44;

// Any icon without a standard picture, NoIcon included, maps to SP_CustomBase, which updateIcon()
// reads as "nothing to show".
QStyle::StandardPixmap standardPixmap(QMessageBox::Icon icon) {
    switch (icon) {
    case QMessageBox::Information: return QStyle::SP_MessageBoxInformation;
    case QMessageBox::Warning: return QStyle::SP_MessageBoxWarning;
    case QMessageBox::Critical: return QStyle::SP_MessageBoxCritical;
    case QMessageBox::Question: return QStyle::SP_MessageBoxQuestion;
    default: return QStyle::SP_CustomBase;
    }
}

}  // namespace

Alert::Alert(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("alert"));
    // Only a close button: an alert is answered, not put away.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("alertStack"));
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    iconLabel_ = new QLabel(this);
    iconLabel_->setObjectName(QStringLiteral("iconLabel"));
    iconLabel_->setFixedSize(iconSize, iconSize);
    iconLabel_->setAlignment(Qt::AlignCenter);
    iconLabel_->hide();

    message_ = new style::WrappingLabel(QStringLiteral("messageLabel"), this);
    message_->setFont(style::font(14, QFont::DemiBold));
    message_->setMaximumLines(3);
    informative_ = new style::WrappingLabel(QStringLiteral("informativeLabel"));
    informative_->setFont(style::font(12.5));
    auto* informativeBody = new QWidget;
    auto* informativeLayout = new QVBoxLayout(informativeBody);
    informativeLayout->setContentsMargins(0, 0, 0, 0);
    informativeLayout->addWidget(informative_);
    informativeArea_ = new style::BodyScroller(informativeBody, this);
    informativeArea_->setObjectName(QStringLiteral("informativeLabelScroller"));
    // Stays hidden until setInformativeText() receives non-empty text.
    informativeArea_->hide();

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(message_);
    texts->addWidget(informativeArea_);
    header->addWidget(iconLabel_, 0, Qt::AlignTop);
    header->addLayout(texts, 1);
    layout->addLayout(header);

    buttonBox_ = new QDialogButtonBox(this);
    buttonBox_->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttonBox_);
    // Only AcceptRole ends the dialog as Accepted; every other role, Yes and No included, ends it
    // as Rejected, so callers should read clickedButton(). clicked_ is set before done(), so it is
    // readable when exec() returns.
    connect(buttonBox_, &QDialogButtonBox::clicked, this, [this](QAbstractButton* button) {
        clicked_ = button;
        done(buttonBox_->buttonRole(button) == QDialogButtonBox::AcceptRole ? Accepted : Rejected);
    });
}

void Alert::setIcon(QMessageBox::Icon icon) {
    icon_ = icon;
    updateIcon();
}

void Alert::setIconPicture(const QIcon& picture) {
    picture_ = picture;
    updateIcon();
}

void Alert::updateIcon() {
    // Your own picture wins; otherwise the style's standard icon is used; with neither, the label
    // is hidden. For example, setIcon(Warning) with no picture shows SP_MessageBoxWarning.
    QIcon shown = picture_;
    if (shown.isNull() && standardPixmap(icon_) != QStyle::SP_CustomBase)
        shown = style()->standardIcon(standardPixmap(icon_));
    iconLabel_->setPixmap(shown.isNull() ? QPixmap() : shown.pixmap(QSize(iconSize, iconSize), devicePixelRatioF()));
    iconLabel_->setVisible(!shown.isNull());
}

void Alert::setText(const QString& text) {
    message_->setText(text);
    fit();
}

QString Alert::text() const { return message_->text(); }

void Alert::setInformativeText(const QString& text) {
    informative_->setText(text);
    informativeArea_->setVisible(!text.isEmpty());
    fit();
}

QString Alert::informativeText() const { return informative_->text(); }

QPushButton* Alert::addButton(const QString& text, QMessageBox::ButtonRole role) {
    // The cast relies on Qt's two ButtonRole enums sharing their values.
    QPushButton* button = buttonBox_->addButton(text, static_cast<QDialogButtonBox::ButtonRole>(role));
    // Without this, whichever button has focus would take over as the default for Enter, so
    // default_ would no longer be the one that reacts.
    button->setAutoDefault(false);
    added_.append(button);
    // default_ is a QPointer, so if the default button is deleted, the next button added takes its
    // place.
    if (!default_) setDefaultButton(button);
    fit();
    return button;
}

QList<QAbstractButton*> Alert::buttons() const { return added_; }

void Alert::setDefaultButton(QPushButton* button) {
    // With a null button, every button loses its default flag.
    for (QAbstractButton* other : buttonBox_->buttons())
        if (auto* push = qobject_cast<QPushButton*>(other)) push->setDefault(push == button);
    default_ = button;
}

void Alert::reject() {
    // A button with RejectRole ends the dialog through done(), not reject(), so clicked_ keeps
    // that button; only Escape and the close button land here. In that case clicked_ may be null
    // when no escape button was set.
    clicked_ = escape_;
    QDialog::reject();
}

void Alert::setVisible(bool visible) {
    // Sized before it is placed.
    if (visible && !isVisible()) fit();
    QDialog::setVisible(visible);
}

void Alert::showEvent(QShowEvent* event) {
    // Runs again now that isVisible() is true, so the size is measured against the alert's own
    // screen.
    fit();
    QDialog::showEvent(event);
    if (default_) default_->setFocus();
}

void Alert::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // A font or style change alters line heights and margins, so the fixed size must be
    // recomputed.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fit();
}

void Alert::fit() {
    // Sized against the screen it opens on: its parent window's until it shows.
    const QWidget* placed =
        isVisible() || !parentWidget() ? static_cast<const QWidget*>(this) : parentWidget()->window();
    // For example, 400 pixels of available width gives a 400-wide alert, and 1920 gives 540.
    const int width = std::min(alertWidth, style::availableContentSize(placed).width());
    setFixedSize(width, style::fittedHeight(this, layout(), informativeArea_, width, placed));
    style::keepOnScreen(this);
}
