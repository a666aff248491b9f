#pragma once

class QWidget;

namespace platform {

// How a window stacks. `floating` stays above ordinary windows on every
// workspace (X11: the stay-on-top hint, the sticky state and the every-desktop
// number); `normal` lets the
// window manager stack it like any other. On Wayland the compositor decides.
enum class WindowLevel { normal, floating };

// May be called before or after the window is shown; a shown window stays shown.
void setWindowLevel(QWidget* window, WindowLevel level);
WindowLevel windowLevel(const QWidget* window);

// Shows the window, raises it and asks for the keyboard focus (the desktop may
// only mark it as wanting attention, as focus-stealing prevention allows).
void bringToFront(QWidget* window);

}  // namespace platform
