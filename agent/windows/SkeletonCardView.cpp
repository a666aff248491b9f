/*
 * Paints a loading placeholder card whose circle and bars fade with the pulse property. The member
 * animation drives pulse through setPulse(), which asks for a repaint. The size hints are built
 * from the same margins and bar heights that paintEvent uses.
 */
#include "agent/windows/SkeletonCardView.h"

#include "agent/windows/CertificateWindowStyle.h"

#include <QPainter>
#include <QPainterPath>

namespace style = certificatewindowstyle;

// The animation finds its target by the property name "pulse", so it depends on the Q_PROPERTY
// declared in the header.
SkeletonCardView::SkeletonCardView(QWidget* parent) : QWidget(parent), animation_(this, "pulse") {
    setObjectName(QStringLiteral("skeletonCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // 1.0 to 0.45 in 0.9 s and back, for ever.
    animation_.setDuration(1800);
    animation_.setKeyValueAt(0.0, 1.0);
    animation_.setKeyValueAt(0.5, 0.45);
    animation_.setKeyValueAt(1.0, 1.0);
    animation_.setEasingCurve(QEasingCurve::InOutSine);
    // A count of -1 loops until the animation is stopped or is destroyed with the widget.
    animation_.setLoopCount(-1);
    animation_.start();
}

void SkeletonCardView::setPulse(qreal pulse) {
    pulse_ = pulse;
    update();
}

QSize SkeletonCardView::sizeHint() const { return {300 + 44, minimumSizeHint().height()}; }

// 15 top margin, 13 first bar, 10 gap, 10 bar, 10 gap, 10 bar and 15 bottom margin add up to 83
// pixels.
QSize SkeletonCardView::minimumSizeHint() const { return {120, 15 + 13 + 10 + 10 + 10 + 10 + 15}; }

void SkeletonCardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    painter.setPen(QPen(style::separator(colours), 1));
    painter.setBrush(colours.color(QPalette::Base));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

    // Only the circle and the bars fade; the card's outline above is drawn at full opacity.
    painter.setOpacity(pulse_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::blend(colours.color(QPalette::WindowText), colours.color(QPalette::Base), 0.88));
    painter.drawEllipse(QRectF(14, 15, 18, 18));
    const qreal left = 14 + 18 + 12;
    // Each bar is cut to the room right of the circle less a 14-pixel margin. At the minimum width
    // of 120 that room is 62, so all three bars are 62 wide.
    const qreal room = width() - left - 14;
    const qreal widths[] = {140, 260, 200};
    const qreal heights[] = {13, 10, 10};
    qreal top = 15;
    for (int bar = 0; bar < 3; ++bar) {
        painter.drawRoundedRect(QRectF(left, top, qMin(widths[bar], room), heights[bar]), 4, 4);
        top += heights[bar] + 10;
    }
}
