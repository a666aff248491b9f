#include "platform/session/Display.h"

#include <QString>
#include <QtGlobal>

namespace platform {

bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool windowSystemAvailable() {
    // The plugin name comes before any ":options".
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    return displayAvailable() || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace platform
