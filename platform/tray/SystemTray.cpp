/*
 * Backs SystemTray::system() with one process-wide instance that asks QSystemTrayIcon afresh at
 * each call.
 */
#include "platform/tray/SystemTray.h"

#include <QSystemTrayIcon>

namespace platform {
namespace {

class QtSystemTray final : public SystemTray {
public:
    bool isAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
};

}  // namespace

SystemTray& SystemTray::system() {
    static QtSystemTray tray;
    return tray;
}

}  // namespace platform
