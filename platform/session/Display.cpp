#include "platform/session/Display.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace platform {
namespace {

// The Qt platform plugins QT_QPA_PLATFORM names, in order, without options.
QStringList chosenPlugins() {
    QStringList names;
    for (const QString& entry : qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts))
        names << entry.section(QLatin1Char(':'), 0, 0);
    return names;
}

// xcb reads the display name, the authority file and the transport as Qt's
// plugin does, so what answers here answers Qt.
bool xServerAnswers(const QByteArray& name) {
    xcb_connection_t* connection = xcb_connect(name.constData(), nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

// A compositor asks nothing of a client before it talks: accepting the
// connection is answering. A relative name lives in the runtime folder.
bool compositorAnswers(const QByteArray& name) {
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) return false;
        path = runtime + '/' + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool answers = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answers;
}

struct LossWatch {
    std::function<int()> onLost;
    QtMessageHandler previous = nullptr;
    bool running = false;
};
std::atomic<LossWatch*> installedWatch{nullptr};

void watchMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LossWatch* watch = installedWatch.load();
    const QtMessageHandler previous = watch ? watch->previous : nullptr;
    if (previous) previous(type, context, message);
    // The xcb plugin's words just before it calls exit(1).
    if (!watch || watch->running || type != QtWarningMsg || !message.startsWith(QLatin1String("The X11 connection broke")))
        return;
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) return;
    watch->running = true;
    const int status = watch->onLost();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool windowSystemAvailable() {
    // The plugin name comes before any ":options".
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    return displayAvailable() || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

std::optional<QString> unreachableDisplay() {
    bool tryX = true;
    bool tryWayland = true;
    if (const QStringList plugins = chosenPlugins(); !plugins.isEmpty()) {
        tryX = plugins.contains(QLatin1String("xcb"));
        tryWayland = false;
        for (const QString& plugin : plugins) {
            if (plugin.startsWith(QLatin1String("wayland"))) tryWayland = true;
            // Any other platform (offscreen, eglfs, vnc…) is Qt's to judge.
            else if (plugin != QLatin1String("xcb")) return std::nullopt;
        }
    }
    const QByteArray x = tryX ? qgetenv("DISPLAY") : QByteArray();
    const QByteArray wayland = tryWayland ? qgetenv("WAYLAND_DISPLAY") : QByteArray();
    if (x.isEmpty() && wayland.isEmpty()) return std::nullopt;
    QStringList silent;
    if (!wayland.isEmpty()) {
        if (compositorAnswers(wayland)) return std::nullopt;
        silent << QStringLiteral("WAYLAND_DISPLAY=") + QString::fromLocal8Bit(wayland);
    }
    if (!x.isEmpty()) {
        if (xServerAnswers(x)) return std::nullopt;
        silent << QStringLiteral("DISPLAY=") + QString::fromLocal8Bit(x);
    }
    return silent.join(QStringLiteral(" și ")) + (silent.size() == 1 ? QStringLiteral(" nu răspunde") : QStringLiteral(" nu răspund"));
}

DisplayConnectionWatch::DisplayConnectionWatch(std::function<int()> onLost) {
    auto* watch = new LossWatch{std::move(onLost), nullptr, false};
    installedWatch.store(watch);
    watch->previous = qInstallMessageHandler(watchMessages);
}

DisplayConnectionWatch::~DisplayConnectionWatch() {
    LossWatch* watch = installedWatch.exchange(nullptr);
    if (!watch) return;
    qInstallMessageHandler(watch->previous);
    delete watch;
}

}  // namespace platform
