/*
 * Removes leftover temporaries from interrupted atomic writes in two folders. In the data folder,
 * a name is removed only if the predicate matches it against four known data-file names. In the
 * certificate folder, any name ending in ".cer" (in any letter case) is accepted. Which entries
 * count as temporaries is left to platform::files::removeStaleTemporaries; each removed name is
 * logged and returned.
 */
#include "agent/foundation/StaleTemporaries.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "platform/files/AtomicFile.h"

#include <QFileInfo>

namespace staletemporaries {

QStringList removeAll() {
    // The predicate compares bare file names, so the base name is taken from each full path;
    // ".session-active" is listed by name alone.
    const QStringList dataFiles{QFileInfo(tokenconfiguration::path()).fileName(),
                                QFileInfo(CredentialListCache::filePath()).fileName(),
                                QStringLiteral(".session-active"),
                                QFileInfo(RemoteSessionStore::endedMarkerPath()).fileName()};
    QStringList removed = platform::files::removeStaleTemporaries(
        CertificateManager::appSupportDir(), [&](const QString& name) { return dataFiles.contains(name); });
    removed += platform::files::removeStaleTemporaries(CertificateManager::certificateDir(), [](const QString& name) {
        return name.endsWith(QStringLiteral(".cer"), Qt::CaseInsensitive);
    });
    for (const QString& name : removed) LogUtils::info(QStringLiteral("Fișier temporar rămas șters: ") + name);
    return removed;
}

}  // namespace staletemporaries
