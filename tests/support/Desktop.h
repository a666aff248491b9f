#pragma once

#include "tests/support/Displays.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

// A private X display with a window manager (Xvfb and openbox), a tray on
// request (trayer, an XEmbed tray host), and the X tools to look at windows
// and to click and type as a person would. Everything started here ends with it.
class Desktop {
public:
    // The programs it needs, else which are missing (scripts/deps/desktop.txt).
    static QString missingTools() {
        QStringList missing;
        for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xprop", "dbus-run-session"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
        return missing.join(QLatin1Char(' '));
    }

    ~Desktop() {
        // Asked to end first: a killed X server leaves its lock and socket behind.
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished(5000);
            }
        }
    }

    // Empty when the display and its window manager are up; else what failed.
    QString start() {
        processes_.push_back(std::make_unique<QProcess>());
        QProcess& server = *processes_.back();
        display_ = startXvfb(server, {QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24")});
        if (display_.isEmpty()) return QStringLiteral("Xvfb did not start: ") + QString::fromUtf8(server.readAllStandardError());
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("DISPLAY"), display_);
        environment_.remove(QStringLiteral("WAYLAND_DISPLAY"));

        QProcess& manager = launch(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        const bool managed = spinUntil([&] {
            return run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                .output.contains(QStringLiteral("window id"));
        });
        if (managed) return {};
        return QStringLiteral("openbox did not take the display %1: %2")
            .arg(display_, QString::fromUtf8(manager.readAllStandardError()));
    }

    // trayer along the top edge, at the right, as a panel's tray would sit.
    void startTray() {
        launch(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                          QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                          QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--transparent"),
                                          QStringLiteral("false")});
    }

    const QString& display() const { return display_; }

    // Ends the X server under its clients, as the end of a log-in does before
    // the service manager stops the user's services. True once it has ended.
    bool stopServer() {
        if (processes_.empty()) return false;
        QProcess& server = *processes_.front();
        server.terminate();
        return server.waitForFinished(10000);
    }

    // Starts a program on this display; it ends with the desktop at the latest.
    QProcess& launch(const QString& program, const QStringList& arguments) {
        return launch(program, arguments, environment_.isEmpty() ? QProcessEnvironment::systemEnvironment() : environment_);
    }
    QProcess& launch(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                     QProcess::ProcessChannelMode channels = QProcess::SeparateChannels) {
        processes_.push_back(std::make_unique<QProcess>());
        QProcess& process = *processes_.back();
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(channels);
        process.start(program, arguments);
        // Its state is Running from here on, or it never started.
        process.waitForStarted(30000);
        return process;
    }

    ToolRun run(const QString& program, const QStringList& arguments) const {
        return runTool(program, arguments, environment_);
    }

    // Where the window is on the screen once the X server shows it (its
    // "Map State" is IsViewable); none when it does not come to show.
    std::optional<QRect> viewableGeometry(const QString& window) const {
        QString info;
        const bool viewable = spinUntil([&] {
            info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}).output;
            return info.contains(QStringLiteral("Map State: IsViewable"));
        });
        if (!viewable) return std::nullopt;
        const auto value = [&](const char* label) {
            const QRegularExpression line(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)"));
            return line.match(info).captured(1).toInt();
        };
        return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
    }
    // True once the window is no longer shown (unmapped or gone).
    bool awaitHidden(const QString& window) const {
        return spinUntil([&] {
            return !run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}).output.contains(QStringLiteral("IsViewable"));
        });
    }

    // The shown top-level windows whose title is `title`, as xdotool names them.
    QStringList windowsTitled(const QString& title) const {
        const QString pattern = QStringLiteral("^") + QRegularExpression::escape(title) + QStringLiteral("$");
        const ToolRun found = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                             QStringLiteral("--name"), pattern});
        return found.exitCode == 0 ? found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
    }
    // The windows of a program by its X class ("Korvalith").
    QStringList windowsOfClass(const QString& windowClass) const {
        const ToolRun found = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--class"), windowClass});
        return found.exitCode == 0 ? found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
    }

    // The names of the window's ancestors, nearest first, up to the root.
    QStringList ancestorNames(QString window) const {
        static const QRegularExpression parentLine(QStringLiteral("Parent window id: (0x[0-9a-f]+) ?(.*)"));
        QStringList names;
        for (int depth = 0; depth < 20; ++depth) {
            const auto match =
                parentLine.match(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window, QStringLiteral("-tree")}).output);
            if (!match.hasMatch() || match.captured(1) == QLatin1String("0x0")) break;
            names << match.captured(2).trimmed();
            window = match.captured(1);
        }
        return names;
    }

    void click(const QPoint& at, int button) const {
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                        QStringLiteral("click"), QString::number(button)});
    }
    void movePointer(const QPoint& to) const {
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())});
    }
    // Keys by their X names ("Return", "Up"), to whichever window has the keyboard.
    void keys(const QStringList& names) const {
        run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} + names);
    }
    // Gives the window the keyboard.
    void activate(const QString& window) const {
        run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    }
    // Gives the window the keyboard, then types the text as key presses.
    void typeInto(const QString& window, const QString& text) const {
        activate(window);
        run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    }

private:
    QString display_;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

}  // namespace testsupport
