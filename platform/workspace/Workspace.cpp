/*
 * Implements Workspace with desktop files and the Trash. Lookups walk applicationFolders,
 * writability is tested with access(2) on the folder holding the path, and recycling moves each
 * path with QFile::moveToTrash. Workspace::system() returns one process-wide instance.
 */
#include "platform/workspace/Workspace.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <unistd.h>

namespace platform {
namespace {

class DesktopWorkspace final : public Workspace {
public:
    QStringList applicationsWithIdentifier(const QString& identifier) override {
        const QString fileName = identifier + QStringLiteral(".desktop");
        QStringList found;
        for (const QString& folder : applicationFolders()) {
            const QString path = folder + QLatin1Char('/') + fileName;
            // Every folder's match is kept, not only the first, so a user entry and a system entry
            // for one identifier both appear, the user's first.
            if (QFileInfo::exists(path)) found << path;
        }
        return found;
    }

    std::optional<bool> isInWritableLocation(const QString& path) override {
        const QString folder = QFileInfo(path).absolutePath();
        if (::access(QFile::encodeName(folder).constData(), W_OK) == 0) return true;
        // Any other error, such as a missing folder (ENOENT), gives nullopt rather than a guess.
        if (errno == EROFS || errno == EACCES || errno == EPERM) return false;
        return std::nullopt;
    }

    Recycled recycle(const QStringList& paths) override {
        Recycled recycled;
        for (const QString& path : paths) {
            QFile file(path);
            if (file.moveToTrash()) {
                recycled.newLocations << file.fileName();
            } else if (recycled.error.isEmpty()) {
                recycled.error = file.errorString();
            }
        }
        return recycled;
    }
};

}  // namespace

QStringList applicationFolders() {
    QStringList roots{paths::applicationSupport()};
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS takes the XDG default, giving /usr/local/share/applications
    // and /usr/share/applications after the user's folder.
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // XDG says a relative entry is invalid and must be ignored.
        if (QDir::isAbsolutePath(dir)) roots << QDir::cleanPath(dir);
    }
    QStringList folders;
    for (const QString& root : roots) {
        // Cleaned before the duplicate check, so roots "/usr/share/" and "/usr/share" yield one
        // "/usr/share/applications".
        const QString folder = QDir::cleanPath(root + QStringLiteral("/applications"));
        if (!folders.contains(folder)) folders << folder;
    }
    return folders;
}

Workspace& Workspace::system() {
    static DesktopWorkspace workspace;
    return workspace;
}

}  // namespace platform
