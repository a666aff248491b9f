#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform::files {

// No file the program reads from its own folders comes near this.
inline constexpr qint64 maxRegularFileBytes = 16 * 1024 * 1024;

// The whole content of `path` when it is a regular file (a link to one counts)
// of at most `maxBytes`; nullopt for anything else. A FIFO, socket or device
// never blocks or floods the caller: the file is opened without blocking and
// checked with fstat before a byte is read.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes = maxRegularFileBytes);

// The entries of `folder` (hidden ones included, subfolders not looked into),
// apart: regular files (links to them too) and everything else that is not a
// folder, such as FIFOs, sockets, devices and dangling links. Unsorted; both
// empty when the folder cannot be read.
struct FolderListing {
    QStringList regularFiles;
    QStringList otherEntries;
};
FolderListing listFolder(const QString& folder);

}  // namespace platform::files
