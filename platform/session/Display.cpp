#include "platform/session/Display.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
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

// The entries of QT_QPA_PLATFORM, in order, each with its options.
QStringList chosenPlatforms() {
    return qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts);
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

QStringList installedPlatformPlugins() {
    QStringList folders;
    // Qt looks here first for its platform plugins, then in every library path.
    if (const QString extra = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !extra.isEmpty()) folders << extra;
    for (const QString& path : QCoreApplication::libraryPaths()) folders << path + QStringLiteral("/platforms");
    QStringList keys;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        for (const QString& name : dir.entryList(QDir::Files)) {
            const QJsonObject meta = QPluginLoader(dir.filePath(name)).metaData();
            for (const QJsonValue& key : meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray()) {
                const QString lower = key.toString().toLower();
                if (!lower.isEmpty() && !keys.contains(lower)) keys << lower;
            }
        }
    }
    return keys;
}

DisplayChoice chooseDisplayPlatform(const QStringList& plugins) {
    const QByteArray x = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    QStringList entries = chosenPlatforms();
    if (entries.isEmpty()) {
        // What Qt tries when nothing is named: Wayland first in a Wayland
        // session, then X.
        if (!wayland.isEmpty() || qgetenv("XDG_SESSION_TYPE") == "wayland") entries << QStringLiteral("wayland");
        if (!x.isEmpty()) entries << QStringLiteral("xcb");
    }
    QStringList silent;   // named displays that do not answer
    QStringList without;  // displays that answer, but Qt has no plugin for them, or none named
    for (const QString& entry : entries) {
        const QString plugin = entry.section(QLatin1Char(':'), 0, 0).toLower();
        const bool isX = plugin == QLatin1String("xcb");
        const bool isWayland = plugin.startsWith(QLatin1String("wayland"));
        // Any other platform (offscreen, eglfs, vnc…) is Qt's to judge.
        if (!isX && !isWayland) return {};
        // Only a QT_QPA_PLATFORM entry names X without a DISPLAY.
        if (isX && x.isEmpty()) {
            if (!without.contains(QStringLiteral("DISPLAY lipsește"))) without << QStringLiteral("DISPLAY lipsește");
            continue;
        }
        // Qt's Wayland plugin falls back on this name.
        const QByteArray name = isX ? x : (wayland.isEmpty() ? QByteArray("wayland-0") : wayland);
        const QString variable = (isX ? QStringLiteral("DISPLAY=") : QStringLiteral("WAYLAND_DISPLAY=")) + QString::fromLocal8Bit(name);
        if (!(isX ? xServerAnswers(name) : compositorAnswers(name))) {
            if (!silent.contains(variable)) silent << variable;
        } else if (!plugins.contains(plugin)) {
            without << QStringLiteral("%1 fără modulul Qt %2").arg(variable, plugin);
        } else {
            return {entry, std::nullopt};
        }
    }
    if (silent.isEmpty() && without.isEmpty()) return {};
    QStringList clauses;
    if (!silent.isEmpty())
        clauses << silent.join(QStringLiteral(" și ")) +
                       (silent.size() == 1 ? QStringLiteral(" nu răspunde") : QStringLiteral(" nu răspund"));
    clauses << without;
    return {QString(), clauses.join(QStringLiteral("; "))};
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
