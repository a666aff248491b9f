#include "platform/files/RemoveTree.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {
namespace {

// Keeps the first failure only; errno is read at once, before anything can change it.
void noteFailure(QString& failure, const QString& shown, int error) {
    if (failure.isEmpty()) failure = shown + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

// Removes `name` inside the folder open as `parent`; `shown` is its path for the failure text.
void removeAt(int parent, const QByteArray& name, const QString& shown, QString& failure) {
    struct stat info {};
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) noteFailure(failure, shown, errno);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) noteFailure(failure, shown, errno);
        return;
    }
    // A folder swapped for a link since the look above is not entered.
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        noteFailure(failure, shown, errno);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        noteFailure(failure, shown, error);
        return;
    }
    // Names first: removing while reading may skip entries.
    QList<QByteArray> entries;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries << QByteArray(entry->d_name);
    }
    for (const QByteArray& entry : entries)
        removeAt(::dirfd(dir), entry, shown + QLatin1Char('/') + QFile::decodeName(entry), failure);
    ::closedir(dir);
    if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) noteFailure(failure, shown, errno);
}

}  // namespace

TreeRemoval removeTree(const QString& path) {
    TreeRemoval removal;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0) {
        removal.existed = errno != ENOENT;
        if (removal.existed) noteFailure(removal.failure, path, errno);
        return removal;
    }
    removal.existed = true;
    removeAt(AT_FDCWD, encoded, path, removal.failure);
    return removal;
}

}  // namespace platform::files
