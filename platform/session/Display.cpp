#include "platform/session/Display.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>
#include <xcb/xcb.h>

namespace platform {
namespace {

// The entries of QT_QPA_PLATFORM, in order, each with its options.
QStringList chosenPlatforms() {
    return qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60000));
}

// xcb reads the display name, the authority file and the transport as Qt's
// plugin does, so what answers here answers Qt. It waits for the server's
// reply to the connection set-up without a bound, so it waits on a thread of
// its own, which is left to itself past the deadline (a server that never
// answers keeps it until the process ends).
bool xServerAnswers(const QByteArray& name, std::chrono::milliseconds deadline) {
    struct Attempt {
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<bool> answered;
    };
    const auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, name] {
        xcb_connection_t* connection = xcb_connect(name.constData(), nullptr);
        const bool answered = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        const std::lock_guard lock(attempt->mutex);
        attempt->answered = answered;
        attempt->finished.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    attempt->finished.wait_for(lock, deadline, [&] { return attempt->answered.has_value(); });
    return attempt->answered.value_or(false);
}

// A connection to the socket at `path`, made before `until`, or -1. A
// compositor whose queue of connections is full turns new ones away for now.
int connectBefore(const QByteArray& path, Clock::time_point until) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        const int error = errno;
        ::close(fd);
        if (error != EAGAIN || millisecondsLeft(until) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, millisecondsLeft(until))));
    }
}

void roundTripDone(void* data, wl_callback* callback, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}
const wl_callback_listener roundTripListener{roundTripDone};

void globalAnnounced(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) *static_cast<bool*>(data) = true;
}
void globalRemoved(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{globalAnnounced, globalRemoved};

// What a display server named by the environment said.
enum class Reply { silent, withoutSurfaces, display };

// A compositor asks nothing of a client before it talks, so accepting the
// connection says nothing: it answers when a round trip (the display's
// "sync") comes back, read as libwayland reads, with a deadline. The globals
// it announces come before that answer; a server that offers no surfaces
// (wl_compositor) is no compositor, and Qt's Wayland plugin crashes on one.
// A relative name lives in the runtime folder.
Reply waylandReply(const QByteArray& name, std::chrono::milliseconds deadline) {
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) return Reply::silent;
        path = runtime + '/' + name;
    }
    const Clock::time_point until = Clock::now() + deadline;
    const int fd = connectBefore(path, until);
    if (fd < 0) return Reply::silent;
    wl_display* display = wl_display_connect_to_fd(fd);  // it owns the descriptor from here, also on failure
    if (!display) return Reply::silent;
    bool answered = false;
    bool surfaces = false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &surfaces);
    wl_callback* roundTrip = wl_display_sync(display);
    wl_callback_add_listener(roundTrip, &roundTripListener, &answered);
    bool broken = false;
    while (!answered && !broken) {
        if (wl_display_prepare_read(display) != 0) {
            broken = wl_display_dispatch_pending(display) < 0;
            continue;
        }
        const bool unsent = wl_display_flush(display) < 0;
        if (unsent && errno != EAGAIN) {
            wl_display_cancel_read(display);
            break;
        }
        pollfd ready{fd, short(POLLIN | (unsent ? POLLOUT : 0)), 0};
        const int waited = ::poll(&ready, 1, millisecondsLeft(until));
        if (waited <= 0 || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) {
            wl_display_cancel_read(display);
            if (waited < 0 && errno == EINTR) continue;
            if (waited > 0) continue;  // room to send: the request goes out at the next turn
            break;                     // the deadline passed
        }
        broken = wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0;
    }
    if (!answered) wl_callback_destroy(roundTrip);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered) return Reply::silent;
    return surfaces ? Reply::display : Reply::withoutSurfaces;
}

struct LossWatch {
    std::function<int()> onLost;
    QtMessageHandler previous = nullptr;
    std::atomic<bool> running{false};
};
std::atomic<LossWatch*> installedWatch{nullptr};
std::atomic<QLoggingCategory::CategoryFilter> filterBeforeWatch{nullptr};

// What Qt's platform plugins say just before they end the process because
// the connection to the display broke: xcb says it on the main thread and
// calls exit(1); the Wayland plugin says it on whichever of its threads met
// the broken connection first (the main one, or the one that reads frame
// events) and calls _exit(1).
bool saysTheDisplayIsLost(const QString& message) {
    return message.startsWith(QLatin1String("The X11 connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

// How long another thread that met the broken connection is held, while the
// main thread meets it at its next turn and runs the watch, which ends the
// process. Past it, Qt's own exit goes ahead.
constexpr auto otherThreadHeldAtMost = std::chrono::seconds(20);

void watchMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LossWatch* watch = installedWatch.load();
    const QtMessageHandler previous = watch ? watch->previous : nullptr;
    if (previous) previous(type, context, message);
    if (!watch || type != QtWarningMsg || !saysTheDisplayIsLost(message)) return;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    if (QThread::currentThread() == application->thread()) {
        if (watch->running.exchange(true)) return;
        const int status = watch->onLost();
        std::fflush(nullptr);
        ::_exit(status);
    }
    // Woken, the main thread's next turn reads the same broken connection.
    QMetaObject::invokeMethod(application, [] {}, Qt::QueuedConnection);
    std::this_thread::sleep_for(otherThreadHeldAtMost);
}

// Qt says that the display is lost through its default category's warnings,
// the only way the watch learns it: rules that silence them (QT_LOGGING_RULES
// "*=false", a usual cure for Qt's chatter) would leave the program to Qt's exit.
void keepDefaultWarnings(QLoggingCategory* category) {
    if (const QLoggingCategory::CategoryFilter previous = filterBeforeWatch.load()) previous(category);
    if (qstrcmp(category->categoryName(), "default") == 0) category->setEnabled(QtWarningMsg, true);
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

DisplayChoice chooseDisplayPlatform(const QStringList& plugins, std::chrono::milliseconds deadline) {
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
        const Reply reply = isX ? (xServerAnswers(name, deadline) ? Reply::display : Reply::silent)
                                : waylandReply(name, deadline);
        if (reply == Reply::silent) {
            if (!silent.contains(variable)) silent << variable;
        } else if (reply == Reply::withoutSurfaces) {
            const QString clause = variable + QStringLiteral(" răspunde, dar nu oferă wl_compositor");
            if (!without.contains(clause)) without << clause;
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
    auto* watch = new LossWatch{std::move(onLost)};
    installedWatch.store(watch);
    watch->previous = qInstallMessageHandler(watchMessages);
    // Known before the new filter runs over every category, which it calls first.
    filterBeforeWatch.store(QLoggingCategory::installFilter(nullptr));
    QLoggingCategory::installFilter(keepDefaultWarnings);
}

DisplayConnectionWatch::~DisplayConnectionWatch() {
    LossWatch* watch = installedWatch.exchange(nullptr);
    if (!watch) return;
    QLoggingCategory::installFilter(filterBeforeWatch.exchange(nullptr));
    qInstallMessageHandler(watch->previous);
    delete watch;
}

}  // namespace platform
