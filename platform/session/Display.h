#pragma once

namespace platform {

// Whether this process can reach a display: DISPLAY or WAYLAND_DISPLAY set
// and not empty. An agent started by socket activation before the desktop
// handed its variables to the service manager has neither.
bool displayAvailable();

// Whether windows can be made at all: a display, or a Qt platform chosen by
// name that needs none ("offscreen", "minimal"), as headless runs use.
bool windowSystemAvailable();

}  // namespace platform
