#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace platform::notifications {

// What the user has allowed the agent to show.
enum class AuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

// The answer to a permission request: an error, or whether it was granted.
struct Authorization {
    bool granted = false;
    std::optional<QString> error;
};

// One notification, delivered at once.
struct Request {
    QString identifier;
    QString title;
    QString subtitle;
    QString body;  // plain text
    bool defaultSound = true;
};

// The desktop's notification centre. Every call answers asynchronously; the
// centre keeps the permission, the caller keeps nothing.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual QCoro::Task<AuthorizationStatus> authorizationStatus() = 0;
    virtual QCoro::Task<Authorization> requestAuthorization() = 0;
    // nullopt when the centre took the notification, else the error's text.
    virtual QCoro::Task<std::optional<QString>> add(Request request) = 0;
};

}  // namespace platform::notifications
