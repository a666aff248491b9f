/*
 * A function-local hash, never emptied, holds the one QIcon made for each path.
 */
#include "platform/windows/IconFile.h"

#include <QHash>

namespace platform {

QIcon iconFile(const QString& path) {
    static QHash<QString, QIcon> icons;
    auto found = icons.find(path);
    if (found == icons.end()) found = icons.insert(path, QIcon(path));
    return *found;
}

}  // namespace platform
