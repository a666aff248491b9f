#pragma once

#include <QSettings>
#include <memory>

namespace platform {

// The user's preferences (organisation "ro.mirovance", application "korvalith")
// under $XDG_CONFIG_HOME. A fresh object per call: it follows the current
// environment, and QSettings keeps separate objects on one file consistent.
std::unique_ptr<QSettings> preferences();

}  // namespace platform
