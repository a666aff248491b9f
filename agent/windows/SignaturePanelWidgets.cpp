#include "agent/windows/SignaturePanelWidgets.h"

#include "agent/windows/CertificateWindowStyle.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace style = certificatewindowstyle;

namespace signaturepanel {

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
        painter.setPen(QPen(style::separator(colors), 1));
        painter.drawPath(path);
    } else {
        painter.fillPath(path, style::blend(colors.color(QPalette::Window), colors.color(QPalette::WindowText), 0.06));
    }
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

QIcon applicationIcon() { return QIcon(QStringLiteral(":/korvalith/icons/korvalith.svg")); }

}  // namespace signaturepanel
