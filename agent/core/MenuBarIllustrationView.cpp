/*
 * Paints a fixed picture of a desktop panel: a rounded card with a soft shadow and gradient
 * wallpaper, a top strip laid out from both ends, a ringed tray slot, a curved arrow and a wrapped
 * hint below it. geometry() finds the slot and arrow positions by repeating, step for step, the
 * right-to-left subtraction that paintEvent performs while drawing the clock and status glyphs, so
 * the two must change together. currentGeometry feeds geometry() the widget size and the clock's
 * width in the same 11 px font that paintEvent uses. setTrayAvailable stores the flag and
 * repaints; the flag chooses both what fills the slot and which hint text key is shown.
 */
#include "agent/core/MenuBarIllustrationView.h"

#include "agent/core/TrayIcon.h"
#include "agent/foundation/Localizer.h"

#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

// The panel's fixed texts and the widths of its drawn status glyphs.
const QString clockText = QStringLiteral("10:30");
// Each status glyph is drawn with its right edge at a given x and spans this many pixels
// leftwards; geometry() subtracts these same widths, so changing one here moves both the drawing
// and the ring.
constexpr qreal volumeWidth = 14;
constexpr qreal batteryWidth = 22;
constexpr qreal networkWidth = 15;
constexpr qreal iconSlot = 16;

// The pixel size is truncated to an int, so 11.7 would give an 11 px font.
QFont panelFont(qreal pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(int(pixelSize));
    font.setWeight(weight);
    return font;
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// Text with its left (or right) edge at x, centred on the panel's line c.
qreal drawPanelText(QPainter& painter, const QString& text, const QFont& font, const QColor& color, qreal x, qreal c,
                    bool rightAligned = false) {
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(text);
    // Right-aligned text ends at x: a 30 px advance with x = 430 starts at 400.
    const qreal left = rightAligned ? x - width : x;
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(left, c - metrics.height() / 2, width + 1, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text);
    // Returns the advance so callers can move their running x by it plus a gap.
    return width;
}

void drawAppGrid(QPainter& painter, const QColor& color, qreal left, qreal c) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            painter.drawEllipse(QPointF(left + 2 + column * 4, c - 4 + row * 4), 1.3, 1.3);
}

void drawVolume(QPainter& painter, const QColor& color, qreal right, qreal c) {
    const qreal left = right - volumeWidth;
    QPainterPath speaker;
    speaker.moveTo(left, c - 2.5);
    speaker.lineTo(left + 3, c - 2.5);
    speaker.lineTo(left + 7, c - 6);
    speaker.lineTo(left + 7, c + 6);
    speaker.lineTo(left + 3, c + 2.5);
    speaker.lineTo(left, c + 2.5);
    speaker.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(speaker);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree: each arc runs from −60° through 120°, a wave opening
    // rightwards from the speaker, and the second is larger.
    painter.drawArc(QRectF(left + 5, c - 3.5, 5, 7), -60 * 16, 120 * 16);
    painter.drawArc(QRectF(left + 5, c - 6.5, 9, 13), -60 * 16, 120 * 16);
}

void drawBattery(QPainter& painter, const QColor& color, qreal right, qreal c) {
    // A 19 px body that ends at right−3; the 2 px terminal starts at body.right()+1 and so ends
    // exactly at right, making the glyph span batteryWidth.
    const QRectF body(right - batteryWidth, c - 5.5, batteryWidth - 3, 11);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.2));
    painter.drawRoundedRect(body, 2.5, 2.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(body.adjusted(2, 2, -2, -2), 1, 1);
    painter.drawRoundedRect(QRectF(body.right() + 1, c - 2, 2, 4), 0.8, 0.8);
}

void drawNetwork(QPainter& painter, const QColor& color, qreal right, qreal c) {
    // The dot sits 4.5 below the centre line, in the glyph's middle; arcs of radius 4.5, 8 and
    // 11.5 run from 50° to 130°, a wedge centred straight up.
    const QPointF base(right - networkWidth / 2, c + 4.5);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    for (qreal radius : {4.5, 8.0, 11.5})
        painter.drawArc(QRectF(base.x() - radius, base.y() - radius, 2 * radius, 2 * radius), 50 * 16, 80 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(base, 1.4, 1.4);
}

// A soft drop shadow under the card: the shape in growing, fading copies.
void drawShadow(QPainter& painter, const QRectF& card, qreal radius) {
    constexpr int steps = 8;
    painter.setPen(Qt::NoPen);
    for (int i = steps; i >= 1; --i) {
        const qreal spread = i * 0.5;
        // The alpha is the same for every copy, int(255 × 0.18 / 8 × 1.6) = 9. Copies are drawn
        // largest first, and the area nearest the card is covered by all eight, so it is the
        // darkest.
        painter.setBrush(QColor(0, 0, 0, int(255 * 0.18 / steps * 1.6)));
        painter.drawRoundedRect(card.translated(0, 3).adjusted(-spread, -spread, spread, spread), radius + spread,
                                radius + spread);
    }
}

}  // namespace

MenuBarIllustrationView::Geometry MenuBarIllustrationView::geometry(QSizeF size, qreal clockWidth) {
    Geometry g;
    // For the 460 × 210 size the card is (16, 14, 428, 180), with its right edge at 444; the strip
    // is the card's top 26 px, and its centre line is y = 27.
    g.card = QRectF(16, 14, size.width() - 32, size.height() - 30);
    g.strip = QRectF(g.card.left(), g.card.top(), g.card.width(), 26);
    g.stripCentre = g.strip.top() + 13;
    // This walks paintEvent's path from the card's right edge through the clock, volume, battery
    // and network glyphs with their gaps. With a 30 px clock, x reaches 444 − 58 − 28 − 36 − 37 =
    // 285 and p = 277.
    qreal x = g.card.right() - 14 - clockWidth - 14;
    x -= volumeWidth + 14;
    x -= batteryWidth + 14;
    x -= networkWidth + 22;
    const qreal p = x - iconSlot / 2;
    g.iconCentre = QPointF(p, g.stripCentre);
    // The start and control points use fixed widget coordinates; only their x follows p.
    g.arrowStart = QPointF(p - 30, 120);
    g.arrowControl1 = QPointF(p - 48, 96);
    g.arrowControl2 = QPointF(p - 8, 66);
    // The tip stops 11 px below the ring's 14.5 radius; with c = 27 it is at y = 52.5.
    g.arrowTip = QPointF(p, g.stripCentre + 14.5 + 11);
    return g;
}

std::array<QPointF, 3> MenuBarIllustrationView::arrowHead(QPointF tip, QPointF from, qreal length, qreal halfWidth) {
    // This is the unit vector of arrival. The 0.0001 floor stops tip == from from dividing by
    // zero; in that case u is zero and all three points fall on the tip.
    QPointF u = tip - from;
    const qreal norm = std::max(std::hypot(u.x(), u.y()), 0.0001);
    u /= norm;
    const QPointF base = tip - length * u;
    const QPointF normal(-u.y(), u.x());
    // Example: tip (0, 0) and from (0, 10) give u = (0, −1), base = (0, 11), normal = (1, 0), and
    // corners (6.5, 11) and (−6.5, 11).
    return {tip, base + halfWidth * normal, base - halfWidth * normal};
}

MenuBarIllustrationView::MenuBarIllustrationView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("illustration"));
    // A fixed size keeps geometry()'s absolute y values (arrow start 120, hint top 127) inside the
    // card.
    setFixedSize(intrinsicSize);
}

void MenuBarIllustrationView::setTrayAvailable(bool available) {
    trayAvailable_ = available;
    // Repaints, since the flag changes both the slot's drawing and the hint text.
    update();
}

QString MenuBarIllustrationView::hintText() const {
    return L(trayAvailable_ ? QStringLiteral("welcome.illustration.clickHint")
                            : QStringLiteral("welcome.noTray.illustrationHint"));
}

MenuBarIllustrationView::Geometry MenuBarIllustrationView::currentGeometry() const {
    // Measured in the same 11 px font that paintEvent draws the clock in, so the ring lines up
    // with the drawn glyph row.
    return geometry(size(), QFontMetricsF(panelFont(11)).horizontalAdvance(clockText));
}

void MenuBarIllustrationView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Nothing is drawn when the painter could not begin on the widget.
    if (!painter.isActive()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const QPalette colours = palette();
    const QColor accent = colours.color(QPalette::Highlight);
    const QColor background = colours.color(QPalette::Window);
    const QColor label = colours.color(QPalette::WindowText);
    const Geometry g = currentGeometry();
    const qreal c = g.stripCentre;

    // The card with its shadow, the wallpaper and the panel.
    drawShadow(painter, g.card, 13);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(g.card, 13, 13);
    // The clip keeps the wallpaper and the strip within the card's rounded corners; restore drops
    // it before the panel items are drawn.
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(g.card, 13, 13);
    painter.setClipPath(clip);
    QLinearGradient wallpaper(g.card.bottomLeft(), g.card.topLeft());
    wallpaper.setColorAt(0, QColor::fromRgbF(0.36f, 0.5f, 0.72f));
    wallpaper.setColorAt(1, QColor::fromRgbF(0.2f, 0.3f, 0.5f));
    painter.fillRect(g.card, wallpaper);
    painter.fillRect(g.strip, withAlpha(background, 0.93));
    painter.setPen(QPen(colours.color(QPalette::Mid), 1));
    // The half-pixel offset puts the 1 px line on a whole pixel row just inside the strip's bottom
    // edge.
    painter.drawLine(QPointF(g.strip.left(), g.strip.bottom() - 0.5), QPointF(g.strip.right(), g.strip.bottom() - 0.5));
    painter.restore();

    // Left: the applications grid and the focused application's menus.
    qreal x = g.card.left() + 14;
    drawAppGrid(painter, withAlpha(label, 0.5), x, c);
    // Adds 12 for the grid's width plus a 14 px gap before the application name.
    x += 12 + 14;
    x += drawPanelText(painter, QStringLiteral("Editor"), panelFont(12, QFont::Bold), withAlpha(label, 0.62), x, c) + 16;
    for (const QString& menu : {QStringLiteral("File"), QStringLiteral("Edit"), QStringLiteral("View")})
        x += drawPanelText(painter, menu, panelFont(12), withAlpha(label, 0.5), x, c) + 16;

    // Right: the clock, the status glyphs, then the tray with the agent's icon.
    const QColor status = withAlpha(label, 0.72);
    x = g.card.right() - 14;
    // Each step leaves x at the next glyph's right edge; these subtractions must stay equal to
    // those in geometry().
    x -= drawPanelText(painter, clockText, panelFont(11), status, x, c, true) + 14;
    drawVolume(painter, status, x, c);
    x -= volumeWidth + 14;
    drawBattery(painter, status, x, c);
    x -= batteryWidth + 14;
    drawNetwork(painter, status, x, c);

    const QPointF centre = g.iconCentre;
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(accent, 0.16));
    // A pale 19 px halo behind the 14.5 px ring drawn below.
    painter.drawEllipse(centre, 19, 19);
    const QRectF slot(centre.x() - iconSlot / 2, c - iconSlot / 2, iconSlot, iconSlot);
    if (trayAvailable_) {
        trayicon::paint(painter, slot, trayicon::Variant::normal);
    } else {
        // The dashed outline is inset by 0.6, half the 1.2 px pen, so the stroke stays inside the
        // slot.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlpha(label, 0.55), 1.2, Qt::DashLine));
        painter.drawRoundedRect(slot.adjusted(0.6, 0.6, -0.6, -0.6), 3.5, 3.5);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent, 2.5));
    painter.drawEllipse(centre, 14.5, 14.5);

    // The arrow from the hint up to the ring.
    QPainterPath curve(g.arrowStart);
    curve.cubicTo(g.arrowControl1, g.arrowControl2, g.arrowTip);
    painter.setPen(QPen(accent, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(curve);
    // The head points from the last control point to the tip, which is the curve's tangent at its
    // end.
    const auto head = arrowHead(g.arrowTip, g.arrowControl2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawPolygon(head.data(), int(head.size()));

    // The hint, centred under the arrow's start, kept inside the card.
    const QFont hintFont = panelFont(11, QFont::DemiBold);
    constexpr qreal hintWidth = 260;
    // The hint box runs from hintTop to 4 px above the card's bottom. It is then kept 8 px inside
    // the card: moved left if it passes the right margin, then right if it passes the left one, so
    // the left margin wins when both apply.
    QRectF hint(g.arrowStart.x() - hintWidth / 2, g.hintTop, hintWidth, g.card.bottom() - g.hintTop - 4);
    if (hint.right() > g.card.right() - 8) hint.moveRight(g.card.right() - 8);
    if (hint.left() < g.card.left() + 8) hint.moveLeft(g.card.left() + 8);
    painter.setFont(hintFont);
    constexpr int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    // A backdrop in the window colour keeps the accent text legible on the wallpaper.
    const QRectF textBounds = QFontMetricsF(hintFont).boundingRect(hint, flags, hintText());
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(background, 0.9));
    painter.drawRoundedRect(textBounds.adjusted(-8, -3, 8, 3), 9, 9);
    painter.setPen(accent);
    painter.drawText(hint, flags, hintText());
}
