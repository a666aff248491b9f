/*
 * Gives each call a new QSettings on an INI file at <config>/ro.mirovance/<suite>.conf;
 * preferences() uses suite "korvalith", so it opens korvalith.conf there.
 */
#include "platform/settings/Preferences.h"

#include "platform/paths/Paths.h"

namespace platform {

std::unique_ptr<QSettings> preferences() { return preferenceSuite(QStringLiteral("korvalith")); }

std::unique_ptr<QSettings> preferenceSuite(const QString& suiteName) {
    return std::make_unique<QSettings>(paths::config() + QStringLiteral("/ro.mirovance/") + suiteName +
                                           QStringLiteral(".conf"),
                                       QSettings::IniFormat);
}

}  // namespace platform
