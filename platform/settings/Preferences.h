#pragma once

#include <QSettings>
#include <QString>
#include <memory>

namespace platform {

// The user's preferences (organisation "ro.mirovance", application "korvalith")
// under $XDG_CONFIG_HOME. A fresh object per call: it follows the current
// environment, and QSettings keeps separate objects on one file consistent.
std::unique_ptr<QSettings> preferences();

// Another program's preferences kept the same way: application `suiteName`
// of organisation "ro.mirovance".
std::unique_ptr<QSettings> preferenceSuite(const QString& suiteName);

}  // namespace platform
