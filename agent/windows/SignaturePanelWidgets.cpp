#include "agent/windows/SignaturePanelWidgets.h"

#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QResizeEvent>
#include <QWidget>

namespace signaturepanel {
namespace {

QColor blend(const QColor& a, const QColor& b, qreal share) {
    return QColor::fromRgbF(a.redF() * share + b.redF() * (1 - share), a.greenF() * share + b.greenF() * (1 - share),
                            a.blueF() * share + b.blueF() * (1 - share));
}

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

}  // namespace

Box::Box(bool prominent, QWidget* parent) : QFrame(parent), prominent_(prominent) {
    setFrameShape(QFrame::NoFrame);
}

void Box::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(area, prominent_ ? 10 : 8, prominent_ ? 10 : 8);
    if (prominent_) {
        painter.fillPath(path, colors.color(QPalette::Base));
        painter.setPen(QPen(blend(colors.color(QPalette::WindowText), colors.color(QPalette::Window), 0.18), 1));
        painter.drawPath(path);
    } else {
        painter.fillPath(path, blend(colors.color(QPalette::WindowText), colors.color(QPalette::Window), 0.06));
    }
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The screenshot check knows this label may show less than its text.
    setProperty("korvalithElides", true);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidedLabel::elide() {
    const QString shown = fontMetrics().elidedText(fullText_, Qt::ElideRight, qMax(width(), 1));
    if (shown != text()) setText(shown);
    setToolTip(shown == fullText_ ? QString() : fullText_);
}

QPixmap symbol(const QString& name, const QColor& tint, int size, qreal devicePixelRatio) {
    const QString file = QStringLiteral(":/korvalith/symbols/") + name + QStringLiteral(".svg");
    if (!QFile::exists(file)) return {};
    QPixmap pixmap = QIcon(file).pixmap(QSize(size, size), devicePixelRatio);
    if (pixmap.isNull()) return {};
    // The symbols are drawn in one colour; they take the tint of their role.
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), tint);
    return pixmap;
}

QIcon applicationIcon() { return QIcon(QStringLiteral(":/korvalith/symbols/korvalith.svg")); }

QColor color(const QWidget* widget, Tone tone) {
    const QPalette& colors = widget->palette();
    const bool dark = isDark(colors);
    switch (tone) {
    case Tone::secondary:
        return blend(colors.color(QPalette::WindowText), colors.color(QPalette::Window), 0.68);
    case Tone::accent: return colors.color(QPalette::Highlight);
    case Tone::success: return dark ? QColor(0x57, 0xe3, 0x89) : QColor(0x1a, 0x7f, 0x37);
    case Tone::failure: return dark ? QColor(0xff, 0x7b, 0x63) : QColor(0xc0, 0x1c, 0x28);
    }
    return colors.color(QPalette::WindowText);
}

QFont scaledFont(const QFont& base, qreal factor, QFont::Weight weight) {
    QFont font = base;
    if (base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF() * factor);
    else font.setPixelSize(qRound(base.pixelSize() * factor));
    font.setWeight(weight);
    return font;
}

QFont monospaceFont(const QFont& base, qreal factor, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    if (base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF() * factor);
    else font.setPixelSize(qRound(base.pixelSize() * factor));
    font.setWeight(weight);
    return font;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette colors = widget->palette();
    colors.setColor(QPalette::WindowText, color);
    colors.setColor(QPalette::Text, color);
    colors.setColor(QPalette::ButtonText, color);
    widget->setPalette(colors);
}

}  // namespace signaturepanel
