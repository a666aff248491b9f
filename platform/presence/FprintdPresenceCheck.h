#pragma once

#include "platform/presence/PresenceCheck.h"

#include <QDBusConnection>
#include <chrono>

namespace platform::presence {

// Presence through the fingerprint daemon (net.reactivated.Fprint on the
// system bus): available when the default reader has a finger enrolled for
// this user; a verification claims the reader, waits for a match and releases
// it. While the reader waits, a desktop notification shows the reason.
class FprintdPresenceCheck final : public PresenceCheck {
public:
    struct Options {
        QDBusConnection fprintBus = QDBusConnection::systemBus();
        QString fprintService = QStringLiteral("net.reactivated.Fprint");
        QDBusConnection notificationBus = QDBusConnection::sessionBus();
        // How long one verification may wait for a finger.
        std::chrono::milliseconds verifyTimeout = std::chrono::seconds(30);
        // How long a question to the daemon may take.
        std::chrono::milliseconds callTimeout = std::chrono::seconds(5);
    };

    FprintdPresenceCheck();
    explicit FprintdPresenceCheck(Options options);

    bool isAvailable() override;
    QCoro::Task<Verdict> verify(QString reason) override;

private:
    QCoro::Task<Verdict> verifyOn(QString device);
    QCoro::Task<quint32> notify(const QString& reason);
    void closeNotification(quint32 id);

    Options options_;
};

}  // namespace platform::presence
