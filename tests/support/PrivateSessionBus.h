#pragma once

#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryFile>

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

    // Which services the bus starts when a call names them.
    enum class Activation {
        standard,  // those the system installs, as a desktop's bus does
        none,      // none: a service that ends stays gone
    };

    // Empty when the bus is up; else what failed.
    QString start(Activation activation = Activation::standard) {
        QStringList arguments{QStringLiteral("--nofork"), QStringLiteral("--print-address=1")};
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

    // Ends the keyring as a log-out or a crash does; true once its name has
    // left the bus.
    bool stopKeyring() {
        keyring_.terminate();
        if (!keyring_.waitForFinished(10000)) return false;
        return spinUntil([&] {
            return runTool(QStringLiteral("dbus-send"),
                           {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                            QStringLiteral("string:org.freedesktop.secrets")},
                           on(QProcessEnvironment::systemEnvironment()))
                .output.contains(QStringLiteral("boolean false"));
        });
    }

private:
    QTemporaryFile config_;
    QProcess daemon_;
    QProcess keyring_;
    QString address_;
};

}  // namespace testsupport
