#include "platform/reopen/ReopenService.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>

namespace platform {
namespace {

constexpr int answerTimeoutMs = 5000;

// The object the agent exports; lives as long as its context.
class ReopenRelay final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "ro.mirovance.korvalith.Agent")
public:
    ReopenRelay(std::function<void()> handler, QObject* context) : QObject(context), handler_(std::move(handler)) {}
    ~ReopenRelay() override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (ownsName) bus.unregisterService(ReopenService::busName);
        if (ownsPath) bus.unregisterObject(ReopenService::path);
    }

    bool ownsPath = false;
    bool ownsName = false;

public Q_SLOTS:
    // Answered at once; the handler runs after the reply is on its way, so a
    // caller never waits for a window to open.
    void Reopen() { QMetaObject::invokeMethod(this, [this] { handler_(); }, Qt::QueuedConnection); }

private:
    std::function<void()> handler_;
};

class DBusReopenService final : public ReopenService {
public:
    bool listen(QObject* context, std::function<void()> handler) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        auto* relay = new ReopenRelay(std::move(handler), context);
        relay->ownsPath = bus.registerObject(path, relay, QDBusConnection::ExportAllSlots);
        // Not queued and not replaceable: a second agent of the same session
        // does not take the name over.
        relay->ownsName = relay->ownsPath && bus.registerService(busName);
        if (!relay->ownsName) {
            delete relay;
            return false;
        }
        return true;
    }

    bool requestReopen() override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(busName, path, interface, method);
        call.setAutoStartService(false);
        return bus.call(call, QDBus::Block, answerTimeoutMs).type() == QDBusMessage::ReplyMessage;
    }
};

}  // namespace

ReopenService& ReopenService::system() {
    static DBusReopenService service;
    return service;
}

}  // namespace platform

#include "ReopenService.moc"
