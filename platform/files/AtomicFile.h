#pragma once

#include <QByteArrayView>
#include <QString>
#include <sys/types.h>

namespace platform::files {

// Replaces `path` with `bytes` in one rename: readers see the old file or the
// new one, never a part. The file has exactly `mode` from the moment it exists,
// whatever the umask (QSaveFile would create it 0644 first). On failure the old
// file is untouched and `error`, when given, says why.
bool writeAtomically(const QString& path, QByteArrayView bytes, mode_t mode, QString* error = nullptr);

}  // namespace platform::files
