#include "platform/session/Display.h"

#include <QtGlobal>

namespace platform {

bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace platform
