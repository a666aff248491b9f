#pragma once

#include <QIcon>
#include <QString>

namespace platform {

// The icon of an image file, one icon object per file for the life of the
// process. Qt caches an icon's rendered pixmaps under that icon object's own
// identity, so a new icon for the same file at every showing would fill the
// process-wide pixmap cache with copies. Main thread only.
QIcon iconFile(const QString& path);

}  // namespace platform
