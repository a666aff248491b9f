/*
 * Gives the autostart entry's folder as a file URL, creating it first so a file manager can open
 * it.
 */
#include "platform/servicemanagement/LoginItemsSettings.h"

#include "platform/servicemanagement/AutostartLoginItem.h"

#include <QDir>
#include <QFileInfo>

namespace platform {

QUrl loginItemsSettingsUrl() {
    const QString folder = QFileInfo(AutostartLoginItem::entryPath()).absolutePath();
    QDir().mkpath(folder);
    return QUrl::fromLocalFile(folder);
}

}  // namespace platform
