/*
 * Lists p11-kit driver identifiers by scanning an ordered list of module folders for files ending
 * in ".module". A test override, guarded by a mutex, can replace that list. The install record is
 * read from the program's prefix, at most 4096 bytes, and only its first line counts.
 */
#include "platform/tokens/DriverRegistry.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/files/RegularFile.h"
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
        // The override is copied out under the lock, so another thread may change it while a
        // caller uses the returned list.
        if (foldersOverride) return *foldersOverride;
    }
    QStringList folders{platform::paths::config() + QStringLiteral("/pkcs11/modules")};
    if (const auto installed = installedRegistrationFolder()) folders << *installed;
    folders << QStringLiteral(KORVALITH_P11KIT_PACKAGE_MODULES) << QStringLiteral(KORVALITH_P11KIT_SYSTEM_MODULES);
    // Drops folders whose build-time setting is empty, then the later copy of any repeat, so the
    // user's folder keeps first place.
    folders.removeAll(QString());
    folders.removeDuplicates();
    return folders;
}

std::optional<QString> installedRegistrationFolder() {
    const QString prefix = platform::bundle::installPrefix();
    if (prefix.isEmpty()) return std::nullopt;
    const auto record = platform::files::readRegularFile(prefix + QStringLiteral("/share/korvalith/p11-kit-registration"), 4096);
    if (!record) return std::nullopt;
    // A relative or empty first line gives no folder at all.
    const QString folder = QString::fromUtf8(*record).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!QDir::isAbsolutePath(folder)) return std::nullopt;
    return QDir::cleanPath(folder);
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
            // The first folder wins: "opensc.module" in both the user's and a system folder yields
            // one "opensc" at the user's position.
            if (!identifiers.contains(identifier)) identifiers << identifier;
        }
    }
    return identifiers;
}

}  // namespace platform::tokens
