/*
 * Opens a private session-bus connection, exports this object's slots at the standard
 * notifications path and claims a name unique to the process and instance; the destructor reverses
 * this. Notify records each call unless failNotifyWith is set.
 */
#include "tests/fakes/FakeNotificationServer.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <atomic>

namespace {
// Shared by every instance in the process; being atomic, it gives distinct numbers even to servers
// made on different threads.
std::atomic<int> instances{0};
}

FakeNotificationServer::FakeNotificationServer() {
    const int number = ++instances;
    // For example, the third server in process 4242 gets fake-notification-server-3 and a name
    // ending .p4242.n3.
    connectionName_ = QStringLiteral("fake-notification-server-%1").arg(number);
    service_ = QStringLiteral("ro.mirovance.korvalith.test.Notifications.p%1.n%2")
                   .arg(QCoreApplication::applicationPid())
                   .arg(number);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
    // Short-circuits, so nothing is exported on a dead connection and the name is claimed only
    // once the object is in place.
    registered_ = bus.isConnected() &&
                  bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                     QDBusConnection::ExportAllSlots) &&
                  bus.registerService(service_);
}

FakeNotificationServer::~FakeNotificationServer() {
    {
        QDBusConnection bus(connectionName_);
        bus.unregisterService(service_);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    QDBusConnection::disconnectFromBus(connectionName_);
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int expireTimeout) {
    if (!failNotifyWith.isEmpty()) {
        sendErrorReply(QDBusError::Failed, failNotifyWith);
        // With an error reply sent, the returned 0 goes unused and nextId_ stays where it was.
        return 0;
    }
    received.push_back({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    return nextId_++;
}

QStringList FakeNotificationServer::GetCapabilities() { return capabilities; }

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    ++serverInformationCalls;
    vendor = QStringLiteral("Korvalith tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notification-server");
}

void FakeNotificationServer::CloseNotification(uint) {}
