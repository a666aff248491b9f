#pragma once

#include <QUrl>

namespace platform {

// Where the user manages what starts at log-in when the agent cannot switch
// its own entry: Linux desktops share no settings page for it, so this is the
// XDG autostart folder (made if missing), for the file manager to show.
QUrl loginItemsSettingsUrl();

}  // namespace platform
