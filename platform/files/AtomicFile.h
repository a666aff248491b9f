#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>
#include <sys/types.h>

namespace platform::files {

// Replaces `path` with `bytes` in one rename: readers see the old file or the
// new one, never a part. The file has exactly `mode` from the moment it exists,
// whatever the umask (QSaveFile would create it 0644 first). On failure the old
// file is untouched and `error`, when given, says why.
bool writeAtomically(const QString& path, QByteArrayView bytes, mode_t mode, QString* error = nullptr);

// Removes `path` and makes the removal durable as writeAtomically makes a
// creation: its folder is flushed. True when no such file is left.
bool removeDurably(const QString& path);

// True when `fileName` is a temporary writeAtomically makes for a file whose
// name `isTarget` accepts: that name, a dot and six letters or digits.
bool isTemporaryOf(const QString& fileName, const std::function<bool(const QString&)>& isTarget);
// Removes from `folder` the temporaries of the files `isTarget` accepts, as a
// write cut short by the end of the process leaves them; returns their names.
// Only while nothing writes those files: one being written is removed too.
QStringList removeStaleTemporaries(const QString& folder, const std::function<bool(const QString&)>& isTarget);

}  // namespace platform::files
