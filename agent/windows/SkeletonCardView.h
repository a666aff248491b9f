#pragma once

#include <QPropertyAnimation>
#include <QWidget>

// A placeholder card of the certificate chooser while the list loads: a
// circle and three bars that pulse between full and 45 % opacity.
class SkeletonCardView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal pulse READ pulse WRITE setPulse)

public:
    explicit SkeletonCardView(QWidget* parent = nullptr);

    qreal pulse() const { return pulse_; }
    void setPulse(qreal pulse);
    const QPropertyAnimation& animation() const { return animation_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal pulse_ = 1.0;
    QPropertyAnimation animation_;
};
