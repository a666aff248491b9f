#include "platform/tokens/DriverRegistry.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QMutex>
#include <algorithm>

namespace platform::tokens {
namespace {

QMutex overrideMutex;
std::optional<QStringList> foldersOverride;

const QString suffix = QStringLiteral(".module");

}  // namespace

QStringList moduleFolders() {
    {
        QMutexLocker lock(&overrideMutex);
        if (foldersOverride) return *foldersOverride;
    }
    return {platform::paths::config() + QStringLiteral("/pkcs11/modules"), QStringLiteral("/usr/share/p11-kit/modules"),
            QStringLiteral("/etc/pkcs11/modules")};
}

void setModuleFoldersOverride(std::optional<QStringList> folders) {
    QMutexLocker lock(&overrideMutex);
    foldersOverride = std::move(folders);
}

QStringList driverIdentifiers() {
    QStringList identifiers;
    for (const QString& folder : moduleFolders()) {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
        std::sort(names.begin(), names.end());  // code-point order, whatever the locale
        for (const QString& name : names) {
            // p11-kit takes only this exact, case-sensitive ending.
            if (!name.endsWith(suffix, Qt::CaseSensitive) || name.size() == suffix.size()) continue;
            const QString identifier = name.left(name.size() - suffix.size());
            if (!identifiers.contains(identifier)) identifiers << identifier;
        }
    }
    return identifiers;
}

}  // namespace platform::tokens
