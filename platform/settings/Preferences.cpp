#include "platform/settings/Preferences.h"

#include "platform/paths/Paths.h"

namespace platform {

std::unique_ptr<QSettings> preferences() {
    return std::make_unique<QSettings>(paths::config() + QStringLiteral("/ro.mirovance/korvalith.conf"),
                                       QSettings::IniFormat);
}

}  // namespace platform
