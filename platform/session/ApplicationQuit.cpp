#include "platform/session/ApplicationQuit.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

void quitApplication() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    // Queued: exit() called outside a running loop would be forgotten when the
    // loop starts; a queued call waits for it.
    QMetaObject::invokeMethod(application, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace platform
