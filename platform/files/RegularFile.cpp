/*
 * Reads small regular files whole and sorts a folder's entries into regular files and the rest,
 * following symbolic links, so a link counts as what it points to.
 */
#include "platform/files/RegularFile.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes) {
    // O_NONBLOCK keeps open from waiting for a writer on a FIFO; O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<QByteArray> content;
    // fstat on the open descriptor describes the very object that will be read, even if the path
    // is swapped meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxBytes) {
        QByteArray bytes;
        bytes.reserve(qsizetype(info.st_size));
        char buffer[16 * 1024];
        bool ok = true;
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) break;
            bytes.append(buffer, qsizetype(got));
            // It grew while being read.
            if (bytes.size() > maxBytes) {
                ok = false;
                break;
            }
        }
        // A read error or overgrowth leaves content empty, so the caller gets nullopt and never a
        // partial file.
        if (ok) content = std::move(bytes);
    }
    ::close(fd);
    return content;
}

FolderListing listFolder(const QString& folder) {
    FolderListing listing;
    const QDir dir(folder);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
        struct stat info {};
        // stat follows links: a link to a folder is skipped like a folder, and a dangling link
        // fails stat and lands in otherEntries.
        const bool known = ::stat(QFile::encodeName(dir.filePath(name)).constData(), &info) == 0;
        if (known && S_ISDIR(info.st_mode)) continue;
        if (known && S_ISREG(info.st_mode)) listing.regularFiles << name;
        else listing.otherEntries << name;
    }
    return listing;
}

}  // namespace platform::files
