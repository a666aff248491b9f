#include "platform/windows/WindowLevel.h"

#include <QWidget>

namespace platform {

void setWindowLevel(QWidget* window, WindowLevel level) {
    const bool onTop = level == WindowLevel::floating;
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop) return;
    const bool wasVisible = window->isVisible();
    // Changing a flag re-creates the native window and hides it.
    window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (wasVisible) window->show();
}

WindowLevel windowLevel(const QWidget* window) {
    return window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? WindowLevel::floating : WindowLevel::normal;
}

void bringToFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace platform
