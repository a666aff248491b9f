/*
 * Resolves the program's per-user roots from the environment on every call. The XDG folders come
 * through xdgDir(), and the temporary folder comes through sharedpaths::temporary().
 */
#include "platform/paths/Paths.h"

#include "shared/SharedPaths.h"

#include <QDir>
#include <QFile>

namespace platform::paths {
namespace {

// XDG says a relative value is invalid and must be ignored.
QString xdgDir(const char* variable, const char* fallbackBelowHome) {
    const QString value = qEnvironmentVariable(variable);
    // An empty or relative variable falls back to the folder below the home. For example,
    // XDG_DATA_HOME=data yields ~/.local/share.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackBelowHome));
}

}  // namespace

QString applicationSupport() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

QString logs() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

QString config() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

QString temporary(QString* refusal) {
    std::string why;
    const std::string folder = sharedpaths::temporary(sharedpaths::processEnvironment(), true, &why);
    // refusal is written only when no folder is returned, so otherwise the caller's value is left
    // as it was.
    if (folder.empty() && refusal) *refusal = QString::fromStdString(why);
    return QFile::decodeName(QByteArray::fromStdString(folder));
}

}  // namespace platform::paths
