#include "agent/windows/WindowFit.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <algorithm>

namespace certificatewindowstyle {

QSize availableContentSize(const QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QSize available = screen->availableGeometry().size();
    const QSize frame = window->frameGeometry().size() - window->geometry().size();
    // Not yet framed: allow for a title bar and borders.
    const int titleBar = QFontMetrics(window->font()).height() * 2 + 8;
    const int frameHeight = frame.height() > 0 ? frame.height() : titleBar;
    const int frameWidth = frame.width() > 0 ? frame.width() : 8;
    return {std::max(0, available.width() - frameWidth), std::max(0, available.height() - frameHeight)};
}

void holdInPlainScrollArea(QScrollArea* area, QWidget* content) {
    area->setFrameShape(QFrame::NoFrame);
    // Tab moves through what it holds, not to the area.
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    area->setSizePolicy(policy);
    area->setWidget(content);
    content->setAutoFillBackground(false);
}

BodyScroller::BodyScroller(QWidget* body, QWidget* parent) : QScrollArea(parent), body_(body) {
    setObjectName(QStringLiteral("bodyScroller"));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    holdInPlainScrollArea(this, body);
    // A row that takes the focus, by Tab from the buttons too, comes into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && body_->isAncestorOf(now)) ensureWidgetVisible(now);
    });
}

void BodyScroller::setHeightLimit(int height) {
    heightLimit_ = std::max(0, height);
    // Whole rows never show a scroll bar: one left over from a shorter moment
    // would narrow them, and narrower they need it.
    setVerticalScrollBarPolicy(heightLimit_ == QWIDGETSIZE_MAX ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
    updateGeometry();
}

int BodyScroller::bodyHeight(int width) const {
    QLayout* layout = body_->layout();
    if (layout && layout->hasHeightForWidth()) return layout->totalHeightForWidth(width);
    return body_->sizeHint().height();
}

int BodyScroller::heightForWidth(int width) const { return std::min(bodyHeight(width), heightLimit_); }

QSize BodyScroller::sizeHint() const {
    const int width = body_->sizeHint().width();
    return {width, heightForWidth(width)};
}

QSize BodyScroller::minimumSizeHint() const {
    // A few lines: the window's own minimum must not hold it taller than the screen.
    return {body_->minimumSizeHint().width(), std::min(heightLimit_, QFontMetrics(font()).lineSpacing() * 3)};
}

int fittedHeight(const QWidget* window, QLayout* layout, BodyScroller* body, int width, const QWidget* placedOn) {
    // Measured afresh each time: a label's new text, or the body's new limit,
    // reaches the layouts beyond its own widget only on the next turn of the
    // event loop.
    const auto total = [&] {
        for (QWidget* widget : window->findChildren<QWidget*>())
            if (widget->layout() || qobject_cast<QScrollArea*>(widget)) widget->updateGeometry();
        for (QLayout* nested : window->findChildren<QLayout*>()) nested->invalidate();
        layout->invalidate();
        return layout->totalHeightForWidth(width);
    };
    body->setHeightLimit(QWIDGETSIZE_MAX);
    const int natural = total();
    const int room = availableContentSize(placedOn ? placedOn : window).height();
    if (natural <= room) return natural;
    body->setHeightLimit(0);
    const int rest = total();
    // The body keeps at least a few lines, whatever the screen.
    body->setHeightLimit(std::max(room - rest, QFontMetrics(body->font()).lineSpacing() * 3));
    return total();
}

void keepOnScreen(QWidget* window) {
    QScreen* screen = window->screen();
    if (!window->isVisible() || !screen) return;
    const QRect available = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    if (frame.right() > available.right()) frame.moveRight(available.right());
    if (frame.bottom() > available.bottom()) frame.moveBottom(available.bottom());
    if (frame.left() < available.left()) frame.moveLeft(available.left());
    if (frame.top() < available.top()) frame.moveTop(available.top());
    if (frame.topLeft() != window->frameGeometry().topLeft()) window->move(frame.topLeft());
}

}  // namespace certificatewindowstyle
