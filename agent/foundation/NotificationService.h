#pragma once

#include "platform/notifications/NotificationCenter.h"

#include <QString>
#include <qcoro/qcorotask.h>

// The agent's user notifications: a certificate was imported; a sign-out
// that the next start would not know of. Never posts without permission; no
// failure reaches the caller, it is only logged.
//
// Both operations return at once and go on by themselves; a caller may drop
// the task (tests await it).
class NotificationService {
public:
    static NotificationService& shared();

    explicit NotificationService(platform::notifications::NotificationCenter& center);

    QCoro::Task<> requestAuthorization();
    QCoro::Task<> notifyImported(QString label);
    // Only where notifications are allowed already: it asks for nothing.
    QCoro::Task<> notifySignOutNotRecorded();

    // "ro.mirovance.korvalith.import." followed by a new upper-case UUID.
    static QString newRequestIdentifier();

private:
    QCoro::Task<> post(QString label);

    platform::notifications::NotificationCenter& center_;
};
