// A real Wayland compositor for the tests: sway, headless, in a runtime
// folder of its user's own. It refuses to run as root: root runs it as the
// unprivileged user 65534 and reaches it through the folder's mode; any other
// user runs it as itself. Clients connect by the absolute path of its socket.
// It ends with the object.
#pragma once

#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>

namespace testsupport {

class Sway {
public:
    // The programs it needs, else which are missing (scripts/deps/wayland.txt).
    static QString missingTools() {
        QStringList missing;
        for (const char* tool : {"sway", "swaymsg", "setpriv"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
        return missing.join(QLatin1Char(' '));
    }

    ~Sway() { kill(); }

    // Empty once the compositor serves its socket; else what failed.
    QString start() {
        const bool asAnother = ::geteuid() == 0;
        // The user reaches its folders through this one.
        QFile::setPermissions(folder_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                  QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup);
        const QString runtime = folder_.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        if (asAnother && ::chown(QFile::encodeName(runtime).constData(), user, user) != 0)
            return QStringLiteral("cannot give sway its folder");
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // No Xwayland, no bar, no key bindings: only the compositor.
        const QString config = folder_.filePath(QStringLiteral("config"));
        writeAll(config, "xwayland disable\n");
        QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);

        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), folder_.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        environment.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        environment.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList sway{QStringLiteral("sway"), QStringLiteral("-c"), config};
        if (asAnother)
            process_.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=%1").arg(user),
                                                                  QStringLiteral("--regid=%1").arg(user),
                                                                  QStringLiteral("--clear-groups")} +
                                                          sway);
        else
            process_.start(sway.first(), sway.mid(1));
        const bool up = spinUntil([&] {
            socket_.clear();
            ipc_.clear();
            for (const QString& name : QDir(runtime).entryList(QDir::System)) {
                if (name.startsWith(QLatin1String("wayland-")) && !name.endsWith(QLatin1String(".lock")))
                    socket_ = runtime + QLatin1Char('/') + name;
                if (name.startsWith(QLatin1String("sway-ipc."))) ipc_ = runtime + QLatin1Char('/') + name;
            }
            return (!socket_.isEmpty() && !ipc_.isEmpty() && tree().isObject()) || process_.state() == QProcess::NotRunning;
        });
        if (up && process_.state() == QProcess::Running) return {};
        return QStringLiteral("sway did not start: ") + QString::fromUtf8(process_.readAll());
    }

    // The absolute path of its Wayland socket: WAYLAND_DISPLAY for its clients.
    const QString& socket() const { return socket_; }

    // Killed (SIGKILL), as a log-out or a crash ends a compositor under its
    // clients. True once it has ended.
    bool kill() {
        if (process_.state() == QProcess::NotRunning) return true;
        // setpriv executed sway in its own place: this is sway's pid.
        process_.kill();
        return process_.waitForFinished(10000);
    }

    // The titles of the windows it shows.
    QStringList windowTitles() const {
        QStringList titles;
        collectTitles(tree().object(), titles);
        return titles;
    }

    // Who runs it when this process is root.
    static constexpr uid_t user = 65534;

private:
    QJsonDocument tree() const {
        if (ipc_.isEmpty()) return {};
        const ToolRun run = runTool(QStringLiteral("swaymsg"), {QStringLiteral("-s"), ipc_, QStringLiteral("-t"), QStringLiteral("get_tree")});
        return run.exitCode == 0 ? QJsonDocument::fromJson(run.output.toUtf8()) : QJsonDocument();
    }
    static void collectTitles(const QJsonObject& node, QStringList& titles) {
        if (node.value(QStringLiteral("type")).toString().endsWith(QLatin1String("con")) && node.contains(QStringLiteral("app_id")))
            titles << node.value(QStringLiteral("name")).toString();
        for (const char* children : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : node.value(QLatin1String(children)).toArray()) collectTitles(child.toObject(), titles);
    }

    QTemporaryDir folder_;
    QProcess process_;
    QString socket_;
    QString ipc_;
};

}  // namespace testsupport
