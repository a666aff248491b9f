#pragma once

#include <QScrollArea>
#include <QSize>

class QLayout;

// Every window stays inside the screen it is on: its rows above the buttons
// scroll when the screen is too short for them, so the buttons stay in view.
namespace certificatewindowstyle {

// The room a window's content has on its screen: the screen's available area
// less the window's frame (a title bar's worth before the window manager has
// framed it).
QSize availableContentSize(const QWidget* window);

// Makes `area` a frameless part of its window that takes no focus, shows
// `content` at its own width and is as tall as `content` is at a width
// (height for width); no horizontal scroll bar.
void holdInPlainScrollArea(QScrollArea* area, QWidget* content);

// The rows of a window above its buttons: as tall as they need at the width
// they get, but no taller than the height limit; past that they scroll.
class BodyScroller final : public QScrollArea {
public:
    // Takes `body`, whose layout holds the rows.
    explicit BodyScroller(QWidget* body, QWidget* parent = nullptr);

    void setHeightLimit(int height);
    int heightLimit() const { return heightLimit_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int bodyHeight(int width) const;

    QWidget* body_;
    int heightLimit_ = QWIDGETSIZE_MAX;
};

// The height of a window laid out by `layout` at `width`: what the content
// needs, but no more than its screen (that of `placedOn` when given) has room
// for; `body` scrolls the rest.
int fittedHeight(const QWidget* window, QLayout* layout, BodyScroller* body, int width,
                 const QWidget* placedOn = nullptr);

// Moves a shown window that grew past an edge of its screen's available
// area back inside it.
void keepOnScreen(QWidget* window);

}  // namespace certificatewindowstyle
