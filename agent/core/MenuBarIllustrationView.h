#pragma once

#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <array>

// The welcome window's picture: a desktop panel with the agent's tray icon
// highlighted, and an arrow with a short hint pointing at it. Without a tray
// the icon's place is drawn empty and the hint says it appears once there is
// one. Drawn in the widget's own coordinates (y grows downwards), 460 × 210.
class MenuBarIllustrationView final : public QWidget {
public:
    static constexpr QSize intrinsicSize{460, 210};

    // Where things go for a picture of `size`; `clockWidth` is the width of
    // "10:30" in the panel's font.
    struct Geometry {
        QRectF card;
        QRectF strip;
        qreal stripCentre = 0;      // c: every panel item is centred on it
        QPointF iconCentre;         // (p, c)
        QPointF arrowStart;         // (p - 30, 120)
        QPointF arrowControl1;
        QPointF arrowControl2;
        QPointF arrowTip;           // (p, c + 14.5 + 11)
        qreal hintTop = 127;
    };
    static Geometry geometry(QSizeF size, qreal clockWidth);

    // The filled head at `tip` of a line arriving from `from`: the tip and the
    // two corners `halfWidth` either side of the point `length` back.
    static std::array<QPointF, 3> arrowHead(QPointF tip, QPointF from, qreal length = 11, qreal halfWidth = 6.5);

    explicit MenuBarIllustrationView(QWidget* parent = nullptr);

    QSize sizeHint() const override { return intrinsicSize; }
    void setTrayAvailable(bool available);
    bool trayAvailable() const { return trayAvailable_; }
    // The localised hint under the arrow, as it is drawn now.
    QString hintText() const;
    // The geometry of the current size and font.
    Geometry currentGeometry() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool trayAvailable_ = true;
};
