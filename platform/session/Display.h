#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace platform {

// Whether this process can reach a display: DISPLAY or WAYLAND_DISPLAY set
// and not empty. An agent started by socket activation before the desktop
// handed its variables to the service manager has neither.
bool displayAvailable();

// Whether windows can be made at all: a display, or a Qt platform chosen by
// name that needs none ("offscreen", "minimal"), as headless runs use.
bool windowSystemAvailable();

// Why the display the environment names cannot be used now, for the log:
// none when the X server named by DISPLAY or the compositor named by
// WAYLAND_DISPLAY accepts a connection (either will do unless QT_QPA_PLATFORM
// names one), or when nothing is named that can be tried. After a graphical
// log-out the service manager may still hold a DISPLAY that nobody serves.
std::optional<QString> unreachableDisplay();

// While it lives: when Qt reports on the main thread that its connection to
// the X server broke, `onLost` runs before Qt would end the process with
// status 1, and the process then ends at once with the status `onLost`
// returns (nothing is unwound: Qt is in the middle of its event processing
// and other threads still run). One at a time.
class DisplayConnectionWatch {
public:
    explicit DisplayConnectionWatch(std::function<int()> onLost);
    ~DisplayConnectionWatch();
    DisplayConnectionWatch(const DisplayConnectionWatch&) = delete;
    DisplayConnectionWatch& operator=(const DisplayConnectionWatch&) = delete;
};

}  // namespace platform
