#pragma once

#include <QString>

// The roots the program keeps its files under. Each is read from the
// environment on every call, so tests can point them at temporary folders.
namespace platform::paths {

// "Application Support": $XDG_DATA_HOME, default ~/.local/share.
QString applicationSupport();
// The user's logs: $XDG_STATE_HOME, default ~/.local/state.
QString logs();
// The user's private temporary directory: $XDG_RUNTIME_DIR (0700, per user);
// where it is unset, "korvalith-<uid>" in QDir::tempPath(), made 0700 when
// missing and taken only when it is the user's own and closed to others (the
// rule the token module follows too, see sharedpaths::temporary). Empty when
// refused, with the reason in `refusal` when given.
QString temporary(QString* refusal = nullptr);
// Preferences and per-user configuration: $XDG_CONFIG_HOME, default ~/.config.
QString config();

}  // namespace platform::paths
