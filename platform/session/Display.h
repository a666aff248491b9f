#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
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

// The Qt platform plugins this Qt can load, by the names QT_QPA_PLATFORM
// takes ("xcb", "wayland", "offscreen"…), read from the plugins' own
// descriptions without loading them.
QStringList installedPlatformPlugins();

// How Qt is to reach a display, decided before it starts.
struct DisplayChoice {
    // The platform to start Qt with (a QT_QPA_PLATFORM entry, options kept);
    // empty: Qt's own choice, for a platform that needs no display.
    QString platform;
    // Why no display that the environment names can be used now, for the log.
    std::optional<QString> problem;
};

// How long a display server has to answer before it counts as one that does
// not: X's reply to the connection set-up, a compositor's to a round trip.
inline constexpr std::chrono::milliseconds displayAnswerDeadline{3000};

// Tries the displays in the order Qt would: the entries of QT_QPA_PLATFORM,
// else Wayland first where WAYLAND_DISPLAY is set or the session says Wayland,
// then X where DISPLAY is set. The first whose plugin is among `plugins` and
// whose server answers within `deadline` is the choice, so that Qt loads
// exactly the platform that answered rather than one that would abort the
// program, or wait for ever on a server that accepted the connection and
// then said nothing (Qt's own start has no bound). After a graphical log-out
// the service manager may still hold a DISPLAY that nobody serves.
DisplayChoice chooseDisplayPlatform(const QStringList& plugins,
                                    std::chrono::milliseconds deadline = displayAnswerDeadline);

// While it lives: when Qt reports that its connection to the display broke
// (the X server or the Wayland compositor ended under it), `onLost` runs on
// the main thread before Qt would end the process with status 1, and the
// process then ends at once with the status `onLost` returns (nothing is
// unwound: Qt is in the middle of its event processing and other threads
// still run). `onLost` must not run an event loop: Qt would meet the broken
// connection again inside it and end the process there. One at a time.
class DisplayConnectionWatch {
public:
    explicit DisplayConnectionWatch(std::function<int()> onLost);
    ~DisplayConnectionWatch();
    DisplayConnectionWatch(const DisplayConnectionWatch&) = delete;
    DisplayConnectionWatch& operator=(const DisplayConnectionWatch&) = delete;
};

}  // namespace platform
