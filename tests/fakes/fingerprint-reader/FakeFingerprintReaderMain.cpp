// The fingerprint daemon as the agent meets it on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS): a default reader with one enrolled finger, and
// every verification matched, as when the person touches the reader. Prints
// "ready" once its name is on the bus, and serves until it is stopped.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QTimer>
#include <cstdio>

namespace {

const QString devicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");

class Manager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public slots:
    QDBusObjectPath GetDefaultDevice() { return QDBusObjectPath(devicePath); }
};

class Device : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public slots:
    QStringList ListEnrolledFingers(const QString&) { return {QStringLiteral("right-index-finger")}; }
    void Claim(const QString&) {}
    void VerifyStart(const QString&) {
        // After the method's answer, as the daemon's statuses come.
        QTimer::singleShot(0, this, [this] { emit VerifyStatus(QStringLiteral("verify-match"), true); });
    }
    void VerifyStop() {}
    void Release() {}

signals:
    void VerifyStatus(const QString& result, bool done);
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    Manager manager;
    Device device;
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"), &manager, QDBusConnection::ExportAllSlots) ||
        !bus.registerObject(devicePath, &device, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService(QStringLiteral("net.reactivated.Fprint"))) {
        std::fprintf(stderr, "fake-fingerprint-reader: not on the bus: %s\n",
                     bus.lastError().message().toUtf8().constData());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "FakeFingerprintReaderMain.moc"
