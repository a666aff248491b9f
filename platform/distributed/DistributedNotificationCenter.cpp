#include "platform/distributed/DistributedNotificationCenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

namespace platform {
namespace {

// Receives the bus signal and filters by name; lives as long as its context.
class NotificationRelay final : public QObject {
    Q_OBJECT
public:
    NotificationRelay(QString name, std::function<void()> handler, QObject* context)
        : QObject(context), name_(std::move(name)), handler_(std::move(handler)) {}

public Q_SLOTS:
    void posted(const QString& name) {
        if (name == name_) handler_();
    }

private:
    QString name_;
    std::function<void()> handler_;
};

class DBusDistributedNotificationCenter final : public DistributedNotificationCenter {
public:
    bool post(const QString& name) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
        signal << name;
        if (!bus.send(signal)) return false;
        // The bus handles one connection's messages in order: once it answers
        // this call it has passed the signal on, and the process may exit.
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
            QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    bool observe(const QString& name, QObject* context, std::function<void()> handler) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        auto* relay = new NotificationRelay(name, std::move(handler), context);
        if (!bus.connect(QString(), path, interface, member, relay, SLOT(posted(QString)))) {
            delete relay;
            return false;
        }
        return true;
    }
};

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::system() {
    static DBusDistributedNotificationCenter center;
    return center;
}

}  // namespace platform

#include "DistributedNotificationCenter.moc"
