#include "platform/session/Display.h"
#include "platform/session/SigtermPowerOffNotifier.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using testsupport::ScopedEnv;
using testsupport::spinUntil;

namespace {

// --- display -------------------------------------------------------------------

struct DisplayCase {
    const char* name;
    QByteArray display;  // null: not set
    QByteArray wayland;
    bool available;
    friend std::ostream& operator<<(std::ostream& os, const DisplayCase& c) { return os << c.name; }
};

class DisplayCheck : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayCheck, NeedsASetAndNonEmptyDisplayVariable) {
    ScopedEnv display("DISPLAY", GetParam().display);
    ScopedEnv wayland("WAYLAND_DISPLAY", GetParam().wayland);
    EXPECT_EQ(platform::displayAvailable(), GetParam().available);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayCheck,
                         ::testing::Values(DisplayCase{"NeitherSet", {}, {}, false},
                                           DisplayCase{"BothEmpty", "", "", false},
                                           DisplayCase{"X11", ":0", {}, true},
                                           DisplayCase{"Wayland", {}, "wayland-0", true},
                                           DisplayCase{"WaylandWithEmptyX11", "", "wayland-0", true},
                                           DisplayCase{"X11WithEmptyWayland", ":1", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WindowSystemCase {
    const char* name;
    QByteArray display;   // null: not set
    QByteArray platform;  // QT_QPA_PLATFORM; null: not set
    bool available;
    friend std::ostream& operator<<(std::ostream& os, const WindowSystemCase& c) { return os << c.name; }
};

class WindowSystemCheck : public ::testing::TestWithParam<WindowSystemCase> {};

TEST_P(WindowSystemCheck, IsADisplayOrAPlatformThatNeedsNone) {
    ScopedEnv display("DISPLAY", GetParam().display);
    ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
    ScopedEnv qpa("QT_QPA_PLATFORM", GetParam().platform);
    EXPECT_EQ(platform::windowSystemAvailable(), GetParam().available);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowSystemCheck,
                         ::testing::Values(WindowSystemCase{"Nothing", {}, {}, false},
                                           WindowSystemCase{"X11PluginWithoutDisplay", {}, "xcb", false},
                                           WindowSystemCase{"EmptyPlugin", {}, "", false},
                                           WindowSystemCase{"Offscreen", {}, "offscreen", true},
                                           WindowSystemCase{"OffscreenWithOptions", {}, "offscreen:fontengine=freetype", true},
                                           WindowSystemCase{"Minimal", {}, "minimal", true},
                                           WindowSystemCase{"AnotherNameStartingLikeIt", {}, "offscreenish", false},
                                           WindowSystemCase{"X11Display", ":0", "xcb", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- whether the named display answers ----------------------------------------------

// What WAYLAND_DISPLAY=wayland-test finds in the runtime folder; unnamed: not set.
enum class Compositor { unnamed, missing, stale, listening };

const QStringList bothPlugins{QStringLiteral("xcb"), QStringLiteral("wayland"), QStringLiteral("offscreen")};
const QStringList withoutWayland{QStringLiteral("xcb"), QStringLiteral("offscreen")};

struct ReachCase {
    const char* name;
    QByteArray display;   // null: not set
    Compositor compositor;
    QByteArray platform;  // QT_QPA_PLATFORM; null: not set
    QString chosen;       // the platform Qt is to start with
    std::optional<QString> problem;
    bool absoluteWaylandPath = false;
    QStringList plugins = bothPlugins;  // what this Qt has
    QByteArray sessionType = {};        // XDG_SESSION_TYPE
    friend std::ostream& operator<<(std::ostream& os, const ReachCase& c) { return os << c.name; }
};

class DisplayReach : public ::testing::TestWithParam<ReachCase> {};

// A socket file at `path`: accepting connections, or left behind by a
// process that ended (the file stays, nobody accepts).
int socketAt(const QString& path, bool listening) {
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

TEST_P(DisplayReach, OnlyADisplayThatAcceptsAConnectionWillDo) {
    const ReachCase& c = GetParam();
    const testsupport::ScratchDir runtime;
    const QString socketPath = runtime.file(QStringLiteral("wayland-test"));
    int compositor = -1;
    if (c.compositor == Compositor::stale || c.compositor == Compositor::listening)
        compositor = socketAt(socketPath, c.compositor == Compositor::listening);
    QByteArray wayland;
    if (c.compositor != Compositor::unnamed)
        wayland = c.absoluteWaylandPath ? QFile::encodeName(socketPath) : QByteArray("wayland-test");
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv waylandDisplay("WAYLAND_DISPLAY", wayland);
    ScopedEnv qpa("QT_QPA_PLATFORM", c.platform);
    ScopedEnv session("XDG_SESSION_TYPE", c.sessionType);

    const platform::DisplayChoice choice = platform::chooseDisplayPlatform(c.plugins);
    EXPECT_EQ(choice.platform, c.chosen);
    EXPECT_EQ(choice.problem, c.problem);
    if (compositor >= 0) ::close(compositor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayReach,
    ::testing::Values(
        ReachCase{"NothingNamed", {}, Compositor::unnamed, {}, {}, std::nullopt},
        ReachCase{"X11Silent", ":987", Compositor::unnamed, {}, {}, QStringLiteral("DISPLAY=:987 nu răspunde")},
        ReachCase{"WaylandMissing", {}, Compositor::missing, {}, {}, QStringLiteral("WAYLAND_DISPLAY=wayland-test nu răspunde")},
        ReachCase{"WaylandStale", {}, Compositor::stale, {}, {}, QStringLiteral("WAYLAND_DISPLAY=wayland-test nu răspunde")},
        ReachCase{"WaylandListening", {}, Compositor::listening, {}, QStringLiteral("wayland"), std::nullopt},
        ReachCase{"WaylandAbsolutePathListening", {}, Compositor::listening, {}, QStringLiteral("wayland"), std::nullopt, true},
        ReachCase{"BothSilent", ":987", Compositor::missing, {}, {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-test și DISPLAY=:987 nu răspund")},
        ReachCase{"WaylandAnswersForASilentX11", ":987", Compositor::listening, {}, QStringLiteral("wayland"), std::nullopt},
        // Qt's Wayland plugin then looks for its default socket name.
        ReachCase{"WaylandSessionWithoutItsName", {}, Compositor::unnamed, {}, {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-0 nu răspunde"), false, bothPlugins, "wayland"},
        // Qt would go on to X, which does not answer, and abort.
        ReachCase{"WaylandAnswersButQtHasNoWaylandPlugin", ":987", Compositor::listening, {}, {},
                  QStringLiteral("DISPLAY=:987 nu răspunde; WAYLAND_DISPLAY=wayland-test fără modulul Qt wayland"), false,
                  withoutWayland},
        ReachCase{"WaylandPluginNamedButMissing", {}, Compositor::listening, "wayland", {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-test fără modulul Qt wayland"), false, withoutWayland},
        ReachCase{"X11PluginAsksX11Alone", ":987", Compositor::listening, "xcb", {}, QStringLiteral("DISPLAY=:987 nu răspunde")},
        ReachCase{"X11PluginWithoutADisplay", {}, Compositor::listening, "xcb", {}, QStringLiteral("DISPLAY lipsește")},
        ReachCase{"NamedPluginsInTheirOrder", ":987", Compositor::listening, "xcb;wayland:option", QStringLiteral("wayland:option"),
                  std::nullopt},
        ReachCase{"OffscreenNeedsNone", ":987", Compositor::unnamed, "offscreen", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A real X server answers while it runs, and no longer once it has ended.
TEST(DisplayReachX11, AnXServerAnswersWhileItRuns) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
    QProcess server;
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-noreset")});
    QByteArray number;
    ASSERT_TRUE(spinUntil([&] {
        number += server.readAllStandardOutput();
        return number.contains('\n') || server.state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(number.contains('\n')) << server.readAllStandardError().toStdString();
    const QByteArray name = ':' + number.trimmed();
    ScopedEnv display("DISPLAY", name);
    ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
    ScopedEnv qpa("QT_QPA_PLATFORM", QByteArray());
    ScopedEnv session("XDG_SESSION_TYPE", QByteArray());

    const platform::DisplayChoice answering = platform::chooseDisplayPlatform(bothPlugins);
    EXPECT_EQ(answering.platform, QStringLiteral("xcb"));
    EXPECT_EQ(answering.problem, std::nullopt);
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(platform::chooseDisplayPlatform(bothPlugins).problem,
              QStringLiteral("DISPLAY=%1 nu răspunde").arg(QString::fromLatin1(name)));
}

// Qt's own platform plugins, as the program finds them before Qt starts.
TEST(DisplayPlugins, AreReadFromQtsPluginFolders) {
    const QStringList plugins = platform::installedPlatformPlugins();
    EXPECT_TRUE(plugins.contains(QStringLiteral("offscreen"))) << plugins.join(u' ').toStdString();
    EXPECT_TRUE(plugins.contains(QStringLiteral("minimal"))) << plugins.join(u' ').toStdString();
}

// --- SIGTERM in this process --------------------------------------------------------

// Whatever a test does to SIGTERM, the next one finds it as it was.
class SigtermInProcess : public ::testing::Test {
protected:
    SigtermInProcess() { ::sigaction(SIGTERM, nullptr, &saved_); }
    ~SigtermInProcess() override { ::sigaction(SIGTERM, &saved_, nullptr); }

    struct Announcement {
        int count;
        bool onMainThread;
    };

    void record(platform::PowerOffNotifier& notifier) {
        QObject::connect(&notifier, &platform::PowerOffNotifier::willPowerOff, [this](int count) {
            announcements.push_back({count, QThread::currentThread() == QCoreApplication::instance()->thread()});
        });
    }

    std::vector<Announcement> announcements;

private:
    struct sigaction saved_ {};
};

TEST_F(SigtermInProcess, EachSignalIsAnnouncedOnTheMainThreadWhicheverThreadTookIt) {
    platform::SigtermPowerOffNotifier notifier;
    ASSERT_TRUE(notifier.isActive());
    record(notifier);

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 1; }));
    // Delivered to another thread, as the kernel may do with a process-wide signal.
    std::thread other([] { ::pthread_kill(::pthread_self(), SIGTERM); });
    other.join();
    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 2; }));

    EXPECT_EQ(announcements[0].count, 1);
    EXPECT_EQ(announcements[1].count, 2);
    EXPECT_TRUE(announcements[0].onMainThread);
    EXPECT_TRUE(announcements[1].onMainThread);
    EXPECT_EQ(notifier.requestCount(), 2);
}

TEST_F(SigtermInProcess, SignalsThatArriveWhileTheMainThreadIsBusyAreEachAnnounced) {
    platform::SigtermPowerOffNotifier notifier;
    record(notifier);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(announcements.empty());  // nothing runs inside the handler

    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 3; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(announcements.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(announcements[size_t(i)].count, i + 1);
}

TEST_F(SigtermInProcess, OneOwnerAtATimeAndThePreviousDispositionComesBack) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, nullptr), 0);
    {
        platform::SigtermPowerOffNotifier owner;
        platform::SigtermPowerOffNotifier second;
        EXPECT_TRUE(owner.isActive());
        EXPECT_FALSE(second.isActive());
        record(second);
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_TRUE(spinUntil([&] { return owner.requestCount() == 1; }));
        EXPECT_TRUE(announcements.empty());
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // Free again for the next owner, which counts from one.
    platform::SigtermPowerOffNotifier next;
    ASSERT_TRUE(next.isActive());
    record(next);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 1; }));
    EXPECT_EQ(announcements[0].count, 1);
}

// --- SIGTERM from outside, to a process of its own ------------------------------------

class SigtermProbe : public ::testing::Test {
protected:
    void start(const QStringList& arguments) {
        probe.setProgram(QStringLiteral(POWER_OFF_PROBE));
        probe.setArguments(arguments);
        probe.start();
        ASSERT_TRUE(probe.waitForStarted());
        ASSERT_TRUE(waitForOutput("ready\n"));
    }

    bool waitForOutput(const QByteArray& text) {
        return spinUntil([&] {
            output += probe.readAllStandardOutput();
            return output.contains(text);
        });
    }

    void terminate() { ASSERT_EQ(::kill(pid_t(probe.processId()), SIGTERM), 0); }

    bool finish(std::chrono::milliseconds timeout) {
        const bool done = spinUntil([&] { return probe.state() == QProcess::NotRunning; }, timeout);
        output += probe.readAllStandardOutput();
        return done;
    }

    ~SigtermProbe() override {
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished();
        }
    }

    QProcess probe;
    QByteArray output;
};

TEST_F(SigtermProbe, ASigtermRunsThePowerOffPathThenANormalQuit) {
    start({});
    terminate();
    ASSERT_TRUE(finish(std::chrono::seconds(10)));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_EQ(output, QByteArray("ready\npower-off 1 main\nquit\n"));
}

TEST_F(SigtermProbe, ARepeatEndsTheProcessAtOnceWhileTheFirstIsStillBeingHandled) {
    // The first one keeps the main thread busy for a minute.
    start({QStringLiteral("--busy-ms"), QStringLiteral("60000"), QStringLiteral("--exit-on-repeat"), QStringLiteral("7")});
    terminate();
    ASSERT_TRUE(waitForOutput("power-off 1 main\n"));
    terminate();
    ASSERT_TRUE(finish(std::chrono::seconds(10)));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 7);
    EXPECT_EQ(output, QByteArray("ready\npower-off 1 main\n"));
}

}  // namespace
