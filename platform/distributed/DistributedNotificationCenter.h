#pragma once

#include <QString>
#include <functional>

class QObject;

namespace platform {

// Notifications between processes of the same user, carrying only a name:
// a D-Bus signal on the session bus.
class DistributedNotificationCenter {
public:
    // The signal every notification travels as; its one argument is the name.
    static inline const QString path = QStringLiteral("/ro/mirovance/korvalith");
    static inline const QString interface = QStringLiteral("ro.mirovance.korvalith.DistributedNotifications");
    static inline const QString member = QStringLiteral("Posted");

    virtual ~DistributedNotificationCenter() = default;
    // Sends the notification and returns once the bus has it, so that a
    // process may exit right after. False when there is no session bus.
    virtual bool post(const QString& name) = 0;
    // Calls `handler` on `context`'s thread for each notification of that
    // name, until `context` is destroyed. False when there is no session bus.
    virtual bool observe(const QString& name, QObject* context, std::function<void()> handler) = 0;

    static DistributedNotificationCenter& system();
};

}  // namespace platform
