#pragma once

#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace testsupport {

// A session bus of a test's own, so that programs it starts (an agent owning
// its name on the bus, a bootstrap calling it) meet only each other; with an
// unlocked keyring on it on request. Both end with it.
class PrivateSessionBus {
public:
    ~PrivateSessionBus() {
        for (QProcess* process : {&keyring_, &daemon_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(5000);
        }
    }

    // Empty when the bus is up; else what failed.
    QString start() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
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
    // login keyring. Empty once it serves; else what failed.
    QString startKeyring(const QProcessEnvironment& environment) {
        keyring_.setProcessEnvironment(on(environment));
        keyring_.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--unlock"), QStringLiteral("--components=secrets"), QStringLiteral("--foreground")});
        keyring_.write("throwaway");
        keyring_.closeWriteChannel();
        const bool serving = spinUntil([&] {
            return runTool(QStringLiteral("dbus-send"),
                           {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                            QStringLiteral("string:org.freedesktop.secrets")},
                           on(environment))
                .output.contains(QStringLiteral("boolean true"));
        });
        return serving ? QString() : QStringLiteral("gnome-keyring-daemon is not on the session bus");
    }

private:
    QProcess daemon_;
    QProcess keyring_;
    QString address_;
};

}  // namespace testsupport
