#pragma once

#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryFile>
#include <chrono>
#include <csignal>
#include <optional>
#include <utility>

namespace testsupport {

// A session bus of a test's own, so that programs it starts (an agent owning
// its name on the bus, a bootstrap calling it) meet only each other; with a
// keyring on it on request. Both end with it, and so does a keyring the bus
// started by itself.
class PrivateSessionBus {
public:
    ~PrivateSessionBus() {
        // A stopped keyring would not see the bus go, and stay.
        if (stopped_) ::kill(pid_t(*stopped_), SIGCONT);
        if (connected_) QDBusConnection::disconnectFromBus(connectionName());
        for (QProcess* process : {&keyring_, &daemon_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(5000);
        }
    }

    // Which services the bus starts when a call names them.
    enum class Activation {
        standard,  // those the system installs, as a desktop's bus does
        none,      // none: a service that ends stays gone
    };

    // Empty when the bus is up; else what failed. The services the bus
    // starts run in `environment`, as they do in the user's session.
    QString start(Activation activation = Activation::standard,
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        // Its socket in the process's temporary folder, not in /tmp, where a
        // bus that was killed would leave it.
        QStringList arguments{QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                              QStringLiteral("--address=unix:tmpdir=") + QDir::tempPath()};
        if (activation == Activation::standard) {
            arguments << QStringLiteral("--session");
        } else {
            if (!config_.open()) return QStringLiteral("no bus configuration: ") + config_.errorString();
            // A session bus's own settings, without the folders of services to start.
            config_.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <keep_umask/>\n"
                          "  <listen>unix:tmpdir=/tmp</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
            config_.close();
            arguments << QStringLiteral("--config-file=") + config_.fileName();
        }
        daemon_.setProcessEnvironment(environment);
        daemon_.start(QStringLiteral("dbus-daemon"), arguments);
        QByteArray address;
        spinUntil([&] {
            address += daemon_.readAllStandardOutput();
            return address.contains('\n') || daemon_.state() == QProcess::NotRunning;
        });
        if (!address.contains('\n')) return QStringLiteral("no session bus: ") + QString::fromUtf8(daemon_.readAllStandardError());
        address_ = QString::fromUtf8(address.trimmed());
        return {};
    }

    const QString& address() const { return address_; }

    // The environment with this bus as the session bus.
    QProcessEnvironment on(QProcessEnvironment environment) const {
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        return environment;
    }

    // gnome-keyring on this bus for the user of `environment` (its HOME and
    // XDG_RUNTIME_DIR); unlocking with a throw-away password creates the
    // login keyring. Without the password it loads the login keyring locked,
    // as automatic log-in does. Empty once it serves; else what failed.
    enum class Unlocked { withPassword, no };
    QString startKeyring(const QProcessEnvironment& environment, Unlocked unlocked = Unlocked::withPassword) {
        keyring_.setProcessEnvironment(on(environment));
        const bool withPassword = unlocked == Unlocked::withPassword;
        // Unlocked, it takes the place (--replace) of one the bus started
        // meanwhile for a call of the program under test, which is locked.
        QStringList arguments{withPassword ? QStringLiteral("--unlock") : QStringLiteral("--start"),
                              QStringLiteral("--components=secrets"), QStringLiteral("--foreground")};
        if (withPassword) arguments << QStringLiteral("--replace");
        keyring_.start(QStringLiteral("gnome-keyring-daemon"), arguments);
        if (withPassword) keyring_.write(password);
        keyring_.closeWriteChannel();
        // A deadline for a daemon that never comes; a loaded machine takes seconds.
        const auto serving = [&] { return withPassword ? keyringPid() == keyring_.processId() : keyringOnTheBus(); };
        spinUntil([&] { return serving() || keyring_.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        if (serving() && (!withPassword || keyring_.state() != QProcess::NotRunning)) return QString();
        return QStringLiteral("gnome-keyring-daemon %1 is not on the session bus (its owner: %2, state %3): %4")
            .arg(keyring_.processId())
            .arg(keyringPid().value_or(0))
            .arg(int(keyring_.state()))
            .arg(QString::fromLocal8Bit(keyring_.readAll()));
    }

    // Ends the keyring as a log-out or a crash does; true once its name has
    // left the bus.
    bool stopKeyring() {
        keyring_.terminate();
        if (!keyring_.waitForFinished(30000)) return false;
        return spinUntil([&] { return !keyringOnTheBus(); }, std::chrono::seconds(30));
    }

    // Whoever serves the keyring now, this bus's own start or the one the
    // bus started at a call: killed, as a crash ends it. True once its name
    // has left the bus; the next call starts another, with the keyring locked.
    bool killKeyring() {
        const std::optional<qint64> pid = keyringPid();
        if (!pid) return false;
        if (keyring_.state() != QProcess::NotRunning && keyring_.processId() == *pid) {
            keyring_.kill();
            keyring_.waitForFinished(10000);
        } else if (::kill(pid_t(*pid), SIGKILL) != 0) {
            return false;
        }
        return spinUntil([&] { return !keyringOnTheBus(); });
    }

    // The keyring that serves stopped (SIGSTOP): a store that does not
    // answer. It goes on with resumeKeyring(), or at the end.
    bool pauseKeyring() {
        stopped_ = keyringPid();
        return stopped_ && ::kill(pid_t(*stopped_), SIGSTOP) == 0;
    }
    bool resumeKeyring() { return stopped_ && ::kill(pid_t(*std::exchange(stopped_, std::nullopt)), SIGCONT) == 0; }

    // The login keyring unlocked with its password, as the person does in
    // the keyring's own prompt or at log-in. Empty once it is; else what
    // failed. A daemon that ends while it is asked leaves the name to the one
    // the bus starts at the next call, which is asked in its place:
    // gnome-keyring 42 ends on the dismissal of its unlock prompt, at times
    // only once this call has reached it.
    QString unlockLoginKeyring() {
        const std::optional<qint64> asked = keyringPid();
        const QString failure = unlockOnce();
        if (failure.isEmpty() || keyringPid() == asked) return failure;
        return unlockOnce();
    }

    bool keyringOnTheBus() { return connection().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")); }

    // The process that owns `name` on this bus, if any.
    std::optional<qint64> ownerPid(const QString& name) {
        const QDBusReply<uint> pid = connection().interface()->servicePid(name);
        if (!pid.isValid()) return std::nullopt;
        return qint64(pid.value());
    }
    std::optional<qint64> keyringPid() { return ownerPid(QStringLiteral("org.freedesktop.secrets")); }

    static constexpr const char* password = "throwaway";

private:
    // One unlock, of whichever daemon answers the call.
    QString unlockOnce() {
        const QString service = QStringLiteral("org.freedesktop.secrets");
        const QString root = QStringLiteral("/org/freedesktop/secrets");
        QDBusMessage open = QDBusMessage::createMethodCall(service, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = connection().call(open, QDBus::Block, 10000);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
            return QStringLiteral("OpenSession: ") + opened.errorMessage();
        const QDBusObjectPath session = qdbus_cast<QDBusObjectPath>(opened.arguments().at(1));
        QDBusArgument secret;
        secret.beginStructure();
        secret << session << QByteArray() << QByteArray(password) << QStringLiteral("text/plain");
        secret.endStructure();
        QDBusMessage unlock =
            QDBusMessage::createMethodCall(service, root, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                           QStringLiteral("UnlockWithMasterPassword"));
        unlock << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")))
               << QVariant::fromValue(secret);
        const QDBusMessage unlocked = connection().call(unlock, QDBus::Block, 10000);
        if (unlocked.type() != QDBusMessage::ReplyMessage) return QStringLiteral("UnlockWithMasterPassword: ") + unlocked.errorMessage();
        return {};
    }

    QString connectionName() const { return QStringLiteral("private-session-bus-") + address_; }
    // This test's own connection to the bus.
    QDBusConnection connection() {
        connected_ = true;
        return QDBusConnection::connectToBus(address_, connectionName());
    }

    QTemporaryFile config_;
    QProcess daemon_;
    QProcess keyring_;
    QString address_;
    bool connected_ = false;
    std::optional<qint64> stopped_;
};

}  // namespace testsupport
