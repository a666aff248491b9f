/*
 * Writes, removes and cleans up files so that a crash or a concurrent reader never meets a
 * half-written one. writeAtomically fills a uniquely named sibling temporary, flushes it and
 * renames it over the target, then flushes the folder; removeDurably flushes the folder after an
 * unlink. isTemporaryOf recognises the temporaries' names, and removeStaleTemporaries deletes the
 * ones a killed write left.
 */
#include "platform/files/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {
namespace {

// Always false, so a caller can end with return fail(...); errno must still hold the failed call's
// error.
bool fail(QString* error, const QString& what) {
    if (error) *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// write may take fewer bytes than asked, so the loop moves past what was taken and retries after a
// signal; false means a real error with errno set.
bool writeAll(int fd, QByteArrayView bytes) {
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

}  // namespace

bool writeAtomically(const QString& path, QByteArrayView bytes, mode_t mode, QString* error) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // The temporary sits in the target's own folder, so the rename stays on one filesystem and
    // replaces the target in one step.
    QByteArray temporary = target + ".XXXXXX";
    // mkostemp creates 0600; the wanted mode is set before any byte is written.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, QStringLiteral("cannot create a temporary file beside %1").arg(path));
    // errno is saved across close and unlink, so the message names the failure that led here and
    // not a cleanup error.
    auto abandon = [&](const QString& what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        errno = saved;
        return fail(error, what);
    };
    if (::fchmod(fd, mode) != 0) return abandon(QStringLiteral("cannot set the mode of %1").arg(path));
    if (!writeAll(fd, bytes)) return abandon(QStringLiteral("cannot write %1").arg(path));
    // The data reaches the disk before the rename, so after a crash the target holds either the
    // old content or the complete new one.
    if (::fsync(fd) != 0) return abandon(QStringLiteral("cannot flush %1").arg(path));
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.constData());
        errno = saved;
        return fail(error, QStringLiteral("cannot close %1").arg(path));
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int saved = errno;
        ::unlink(temporary.constData());
        errno = saved;
        return fail(error, QStringLiteral("cannot replace %1").arg(path));
    }
    // Make the rename itself durable; a failure here does not undo it.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool removeDurably(const QString& path) {
    const QByteArray target = QFile::encodeName(path);
    // A file already gone counts as removed; any other failure returns false without touching the
    // folder.
    if (::unlink(target.constData()) != 0) return errno == ENOENT;
    const int dirFd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool isTemporaryOf(const QString& fileName, const std::function<bool(const QString&)>& isTarget) {
    // mkostemp's six characters replace the "XXXXXX" after the target's name.
    constexpr qsizetype suffix = 7;
    // Example: in "notes.txt.a1B2c3" the dot is seven from the end and six alphanumerics follow,
    // so isTarget is asked about "notes.txt"; a name of seven characters or fewer leaves no target
    // name.
    if (fileName.size() <= suffix || fileName.at(fileName.size() - suffix) != QLatin1Char('.')) return false;
    for (qsizetype i = fileName.size() - suffix + 1; i < fileName.size(); ++i) {
        const char16_t c = fileName.at(i).unicode();
        const bool alphanumeric = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!alphanumeric) return false;
    }
    return isTarget(fileName.left(fileName.size() - suffix));
}

QStringList removeStaleTemporaries(const QString& folder, const std::function<bool(const QString&)>& isTarget) {
    QStringList removed;
    const QDir dir(folder);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
        // unlink never follows a link and refuses a folder.
        if (isTemporaryOf(name, isTarget) && ::unlink(QFile::encodeName(dir.filePath(name)).constData()) == 0)
            removed << name;
    }
    // Only names whose unlink succeeded are listed.
    return removed;
}

}  // namespace platform::files
