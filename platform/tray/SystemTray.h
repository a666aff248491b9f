#pragma once

namespace platform {

// Whether the desktop shows a tray (a status-notifier host or an XEmbed
// system tray) that can hold the agent's icon. GNOME shows none unless an
// extension adds one.
class SystemTray {
public:
    virtual ~SystemTray() = default;
    virtual bool isAvailable() const = 0;

    // Asks Qt, which knows both kinds of tray.
    static SystemTray& system();
};

}  // namespace platform
