#pragma once

#include "platform/notifications/NotificationCenter.h"

#include <QDBusConnection>

namespace platform::notifications {

// org.freedesktop.Notifications on a D-Bus connection. There is no permission
// to ask for on Linux: a request is granted when a notification server
// answers, and the grant holds for the rest of the process.
class DBusNotificationCenter final : public NotificationCenter {
public:
    static inline const QString defaultService = QStringLiteral("org.freedesktop.Notifications");

    explicit DBusNotificationCenter(QDBusConnection connection = QDBusConnection::sessionBus(),
                                    QString service = defaultService);

    QCoro::Task<AuthorizationStatus> authorizationStatus() override;
    QCoro::Task<Authorization> requestAuthorization() override;
    QCoro::Task<std::optional<QString>> add(Request request) override;

    // Servers that read markup in the body get &, < and > escaped, so a
    // certificate's name shows as it is.
    static QString escapeMarkup(const QString& text);

private:
    QDBusConnection connection_;
    QString service_;
    bool granted_ = false;
};

}  // namespace platform::notifications
