#include "platform/paths/Paths.h"

#include <QDir>

namespace platform::paths {
namespace {

// XDG says a relative value is invalid and must be ignored.
QString xdgDir(const char* variable, const char* fallbackBelowHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackBelowHome));
}

}  // namespace

QString applicationSupport() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

QString logs() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

QString config() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

QString temporary() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return QDir::cleanPath(runtime);
    return QDir::tempPath();
}

}  // namespace platform::paths
