#pragma once

namespace platform {

// Whether this process can reach a display: DISPLAY or WAYLAND_DISPLAY set
// and not empty. An agent started by socket activation before the desktop
// handed its variables to the service manager has neither.
bool displayAvailable();

}  // namespace platform
