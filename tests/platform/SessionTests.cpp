/*
 * Tests the session layer in four groups. The first two check whether the environment names a
 * display or a window system at all. The next checks which Qt platform plugin is chosen once the
 * named X or Wayland display is actually probed for an answer, and another checks that a child
 * probe ends with its own status when its display server dies under it. The last checks the
 * SIGTERM power-off notifier, both inside this process and in a probe process of its own. Each row
 * sets its variables with ScopedEnv, and the fixtures kill any child still running when they are
 * destroyed.
 */
#include "platform/session/Display.h"
#include "platform/session/SigtermPowerOffNotifier.h"
#include "tests/support/Displays.h"
#include "tests/support/Sway.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <cstring>
#include <future>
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
    // Both the printed form of a row and the test name suffix produced by the lambda in
    // INSTANTIATE_TEST_SUITE_P come from this field.
    const char* name;
    // A default-constructed QByteArray leaves the variable unset, while "" sets it to empty; the
    // BothEmpty row expects false, so an empty value counts as no display.
    QByteArray display;  // null: not set
    QByteArray wayland;
    bool available;
    friend std::ostream& operator<<(std::ostream& os, const DisplayCase& c) { return os << c.name; }
};

class DisplayCheck : public ::testing::TestWithParam<DisplayCase> {};

// Across the rows, the result is true exactly when at least one of DISPLAY and WAYLAND_DISPLAY is
// set and non-empty.
TEST_P(DisplayCheck, NeedsASetAndNonEmptyDisplayVariable) {
    ScopedEnv display("DISPLAY", GetParam().display);
    ScopedEnv wayland("WAYLAND_DISPLAY", GetParam().wayland);
    EXPECT_EQ(platform::displayAvailable(), GetParam().available);
}

// The last argument names each instance after its row, giving names such as
// Cases/DisplayCheck.NeedsASetAndNonEmptyDisplayVariable/X11.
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
    // Every row clears WAYLAND_DISPLAY, so the value in the environment running the tests cannot
    // decide a row; only DISPLAY and QT_QPA_PLATFORM vary here.
    ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
    ScopedEnv qpa("QT_QPA_PLATFORM", GetParam().platform);
    EXPECT_EQ(platform::windowSystemAvailable(), GetParam().available);
}

// The rows pin down how the plugin name is matched: "offscreen:fontengine=freetype" counts because
// the part after the colon is options, while "offscreenish" does not, so a bare prefix is not
// enough; xcb counts only with DISPLAY set.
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
// A stale socket was left behind by a compositor that ended; a mute one
// accepts the connection and never answers; an answering one does.
enum class Compositor { unnamed, missing, stale, mute, answering, noSurfaces };

// These lists are passed to chooseDisplayPlatform as the plugins this Qt has; withoutWayland lets
// a row show what happens when a compositor answers but Qt cannot talk to it.
const QStringList bothPlugins{QStringLiteral("xcb"), QStringLiteral("wayland"), QStringLiteral("offscreen")};
const QStringList withoutWayland{QStringLiteral("xcb"), QStringLiteral("offscreen")};

// DISPLAY names an X server that accepts and never answers; the problem's
// "{X}" stands for its name.
const QByteArray muteX = "mute";

// Rows are built by aggregate initialisation in field order, so the trailing defaulted fields are
// given only by rows that need them, and only in this order.
struct ReachCase {
    const char* name;
    QByteArray display;   // null: not set
    Compositor compositor;
    QByteArray platform;  // QT_QPA_PLATFORM; null: not set
    // Empty in every row that expects a problem, and also where nothing needs probing (nothing
    // named, or offscreen).
    QString chosen;       // the platform Qt is to start with
    // No value when the choice is to report no problem.
    std::optional<QString> problem;
    // When true, WAYLAND_DISPLAY holds the full socket path instead of a name looked up under
    // XDG_RUNTIME_DIR.
    bool absoluteWaylandPath = false;
    QStringList plugins = bothPlugins;  // what this Qt has
    QByteArray sessionType = {};        // XDG_SESSION_TYPE
    friend std::ostream& operator<<(std::ostream& os, const ReachCase& c) { return os << c.name; }
};

class DisplayReach : public ::testing::TestWithParam<ReachCase> {};

// A socket file left behind by a process that ended: the file stays, nobody accepts.
void staleSocketAt(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps sun_path terminated only while the encoded path is shorter than the
    // field.
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// A server that answers does so well within this; one that never answers
// costs each row that names it this long.
constexpr std::chrono::milliseconds answerDeadline{1000};

// The choice, made on a thread of its own so that a check that never ends
// fails its row instead of holding the whole run; none when it took longer
// than `limit`. The thread is left to itself then.
std::optional<platform::DisplayChoice> chooseWithin(const QStringList& plugins, std::chrono::seconds limit) {
    // The promise sits in a shared_ptr copied into the thread, so it outlives this function when
    // the wait gives up and returns first.
    auto choice = std::make_shared<std::promise<platform::DisplayChoice>>();
    std::future<platform::DisplayChoice> made = choice->get_future();
    // answerDeadline is the choice's own wait on each server; `limit` bounds the whole call from
    // outside.
    std::thread([choice, plugins] { choice->set_value(platform::chooseDisplayPlatform(plugins, answerDeadline)); }).detach();
    if (made.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return made.get();
}

// Builds the row's server in a scratch runtime folder, points the environment at it, then checks
// both the chosen plugin and the problem text.
TEST_P(DisplayReach, OnlyADisplayThatAnswersWillDo) {
    const ReachCase& c = GetParam();
    // This folder becomes XDG_RUNTIME_DIR below, so the relative name "wayland-test" resolves to
    // socketPath inside it.
    const testsupport::ScratchDir runtime;
    const QString socketPath = runtime.file(QStringLiteral("wayland-test"));
    // Held in optionals so that only the server a row asks for is started, and it stays up until
    // the test body ends, after the choice is made.
    std::optional<testsupport::MuteSocket> muteCompositor;
    std::optional<testsupport::AnsweringCompositor> compositor;
    switch (c.compositor) {
    case Compositor::stale: staleSocketAt(socketPath); break;
    case Compositor::mute:
        muteCompositor.emplace(QFile::encodeName(socketPath));
        // ASSERT ends the row at once when the mute socket could not listen, instead of reporting
        // a misleading choice.
        ASSERT_TRUE(muteCompositor->listening());
        break;
    case Compositor::answering:
        compositor.emplace(socketPath);
        ASSERT_TRUE(compositor->serving());
        break;
    case Compositor::noSurfaces:
        // This compositor answers but does not offer wl_compositor, as the matching rows' problem
        // text says.
        compositor.emplace(socketPath, testsupport::AnsweringCompositor::Surfaces::none);
        ASSERT_TRUE(compositor->serving());
        break;
    // Nothing is created for either; `missing` still sets WAYLAND_DISPLAY below, naming a socket
    // file that does not exist.
    case Compositor::unnamed:
    case Compositor::missing: break;
    }
    // Stays null for `unnamed`, so ScopedEnv leaves WAYLAND_DISPLAY unset.
    QByteArray wayland;
    if (c.compositor != Compositor::unnamed)
        wayland = c.absoluteWaylandPath ? QFile::encodeName(socketPath) : QByteArray("wayland-test");
    std::optional<testsupport::MuteXDisplay> muteServer;
    QByteArray x = c.display;
    // A row whose display equals muteX gets a MuteXDisplay started here, and DISPLAY is given that
    // server's own name instead.
    if (x == muteX) {
        muteServer.emplace();
        ASSERT_TRUE(muteServer->display()) << "no X display number free for the mute server";
        x = *muteServer->display();
    }
    // The ScopedEnv objects are declared after the servers and the scratch folder, so at the end
    // they are destroyed first, then the servers, and the folder last.
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    ScopedEnv display("DISPLAY", x);
    ScopedEnv waylandDisplay("WAYLAND_DISPLAY", wayland);
    ScopedEnv qpa("QT_QPA_PLATFORM", c.platform);
    ScopedEnv session("XDG_SESSION_TYPE", c.sessionType);

    // A choice that hangs fails this row after 20 s instead of blocking the whole run.
    const std::optional<platform::DisplayChoice> choice = chooseWithin(c.plugins, std::chrono::seconds(20));
    ASSERT_TRUE(choice.has_value()) << "the check still waits on the display after 20 s";
    EXPECT_EQ(choice->platform, c.chosen);
    std::optional<QString> problem = c.problem;
    // "{X}" in the expected text becomes the value DISPLAY was given, so rows using the mute
    // server compare against its actual name.
    if (problem) problem->replace(QStringLiteral("{X}"), QString::fromLatin1(x));
    EXPECT_EQ(choice->problem, problem);
}

// Reading the rows: an answering Wayland wins over a silent or mute X; when both fail the Wayland
// part comes first under one verb; an unusable Wayland beside a failing X is reported after the X
// part with a semicolon; QT_QPA_PLATFORM entries are tried in their order, so "xcb;wayland:option"
// falls through the silent :987 to "wayland:option", keeping its options.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayReach,
    ::testing::Values(
        ReachCase{"NothingNamed", {}, Compositor::unnamed, {}, {}, std::nullopt},
        ReachCase{"X11Silent", ":987", Compositor::unnamed, {}, {}, QStringLiteral("DISPLAY=:987 nu răspunde")},
        ReachCase{"X11Mute", muteX, Compositor::unnamed, {}, {}, QStringLiteral("DISPLAY={X} nu răspunde")},
        ReachCase{"WaylandMissing", {}, Compositor::missing, {}, {}, QStringLiteral("WAYLAND_DISPLAY=wayland-test nu răspunde")},
        ReachCase{"WaylandStale", {}, Compositor::stale, {}, {}, QStringLiteral("WAYLAND_DISPLAY=wayland-test nu răspunde")},
        ReachCase{"WaylandMute", {}, Compositor::mute, {}, {}, QStringLiteral("WAYLAND_DISPLAY=wayland-test nu răspunde")},
        ReachCase{"WaylandAnswers", {}, Compositor::answering, {}, QStringLiteral("wayland"), std::nullopt},
        // A server that answers but offers no surfaces is no compositor, and
        // is named for what it is.
        ReachCase{"WaylandAnswersWithoutSurfaces", {}, Compositor::noSurfaces, {}, {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-test răspunde, dar nu oferă wl_compositor")},
        ReachCase{"WaylandWithoutSurfacesBesideASilentX11", ":987", Compositor::noSurfaces, {}, {},
                  QStringLiteral("DISPLAY=:987 nu răspunde; WAYLAND_DISPLAY=wayland-test răspunde, dar nu oferă wl_compositor")},
        ReachCase{"WaylandAbsolutePathAnswers", {}, Compositor::answering, {}, QStringLiteral("wayland"), std::nullopt, true},
        ReachCase{"BothSilent", ":987", Compositor::missing, {}, {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-test și DISPLAY=:987 nu răspund")},
        ReachCase{"WaylandMuteBesideASilentX11", ":987", Compositor::mute, {}, {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-test și DISPLAY=:987 nu răspund")},
        ReachCase{"BothMute", muteX, Compositor::mute, {}, {}, QStringLiteral("WAYLAND_DISPLAY=wayland-test și DISPLAY={X} nu răspund")},
        ReachCase{"WaylandAnswersForASilentX11", ":987", Compositor::answering, {}, QStringLiteral("wayland"), std::nullopt},
        ReachCase{"WaylandAnswersForAMuteX11", muteX, Compositor::answering, {}, QStringLiteral("wayland"), std::nullopt},
        // Qt's Wayland plugin then looks for its default socket name.
        ReachCase{"WaylandSessionWithoutItsName", {}, Compositor::unnamed, {}, {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-0 nu răspunde"), false, bothPlugins, "wayland"},
        // Qt would go on to X, which does not answer, and abort.
        ReachCase{"WaylandAnswersButQtHasNoWaylandPlugin", ":987", Compositor::answering, {}, {},
                  QStringLiteral("DISPLAY=:987 nu răspunde; WAYLAND_DISPLAY=wayland-test fără modulul Qt wayland"), false,
                  withoutWayland},
        ReachCase{"WaylandPluginNamedButMissing", {}, Compositor::answering, "wayland", {},
                  QStringLiteral("WAYLAND_DISPLAY=wayland-test fără modulul Qt wayland"), false, withoutWayland},
        ReachCase{"X11PluginAsksX11Alone", ":987", Compositor::answering, "xcb", {}, QStringLiteral("DISPLAY=:987 nu răspunde")},
        ReachCase{"X11PluginAsksAMuteX11Alone", muteX, Compositor::answering, "xcb", {}, QStringLiteral("DISPLAY={X} nu răspunde")},
        ReachCase{"X11PluginWithoutADisplay", {}, Compositor::answering, "xcb", {}, QStringLiteral("DISPLAY lipsește")},
        ReachCase{"NamedPluginsInTheirOrder", ":987", Compositor::answering, "xcb;wayland:option", QStringLiteral("wayland:option"),
                  std::nullopt},
        ReachCase{"OffscreenNeedsNone", ":987", Compositor::unnamed, "offscreen", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A real X server answers while it runs, and no longer once it has ended.
TEST(DisplayReachX11, AnXServerAnswersWhileItRuns) {
    // Skips rather than fails on a machine without Xvfb, unlike DisplayLoss, which asserts it is
    // there.
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
    QProcess server;
    // startXvfb returns the display's name, and an empty one on failure, which the next line
    // reports with Xvfb's error output.
    const QByteArray name = testsupport::startXvfb(server).toLatin1();
    ASSERT_FALSE(name.isEmpty()) << server.readAllStandardError().toStdString();
    ScopedEnv display("DISPLAY", name);
    // The Wayland, plugin and session variables are cleared so that only DISPLAY decides the
    // choice.
    ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
    ScopedEnv qpa("QT_QPA_PLATFORM", QByteArray());
    ScopedEnv session("XDG_SESSION_TYPE", QByteArray());

    // This call leaves out the deadline argument that the reach rows pass, so it runs with the
    // call's own default wait.
    const platform::DisplayChoice answering = platform::chooseDisplayPlatform(bothPlugins);
    EXPECT_EQ(answering.platform, QStringLiteral("xcb"));
    EXPECT_EQ(answering.problem, std::nullopt);
    // Waiting for the server to end before checking again means the same display name now meets no
    // server and must be reported as not answering.
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(platform::chooseDisplayPlatform(bothPlugins).problem,
              QStringLiteral("DISPLAY=%1 nu răspunde").arg(QString::fromLatin1(name)));
}

// --- a display that goes under a program ----------------------------------------------

struct LossCase {
    const char* name;
    // True starts sway and forces the wayland plugin; false starts Xvfb and forces xcb.
    bool wayland;              // sway, else Xvfb
    QByteArray loggingRules;  // QT_LOGGING_RULES; null: not set
    friend std::ostream& operator<<(std::ostream& os, const LossCase& c) { return os << c.name; }
};

// The fixture owns both processes so that, when an ASSERT ends a test early, the destructor still
// kills whichever is running.
class DisplayLoss : public ::testing::TestWithParam<LossCase> {
protected:
    ~DisplayLoss() override {
        // The probe is killed before Xvfb, and each kill is waited on so no process outlives the
        // test.
        for (QProcess* process : {&probe, &xvfb}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->kill();
            process->waitForFinished();
        }
    }

    QProcess xvfb;
    QProcess probe;
};

// The display's server ends under a program that shows a window: the watch
// runs on the main thread, whichever of Qt's threads met the broken
// connection first, and the program ends with the watch's own status, not
// Qt's 1. Also where the user's logging rules silence Qt's warnings, which
// are how Qt says that it is about to end the program.
TEST_P(DisplayLoss, TheWatchRunsOnTheMainThreadAndTheProgramEndsWithItsStatus) {
    const LossCase& c = GetParam();
    // Starting from the system environment and removing the display variables leaves the probe
    // only the server started here.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_LOGGING_RULES", "XDG_SESSION_TYPE"})
        environment.remove(QString::fromLatin1(name));
    // A null value keeps QT_LOGGING_RULES unset; "*=false" turns off every logging category, which
    // silences Qt's warnings.
    if (!c.loggingRules.isNull()) environment.insert(QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(c.loggingRules));
    testsupport::Sway sway;
    if (c.wayland) {
        const QString missing = testsupport::Sway::missingTools();
        // Missing tools fail the row with the install hint rather than skipping it.
        ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " missing: run scripts/install-deps";
        ASSERT_TRUE(platform::installedPlatformPlugins().contains(QStringLiteral("wayland")))
            << "Qt's Wayland plugin is missing: run scripts/install-deps";
        ASSERT_EQ(sway.start(), QString());
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), sway.socket());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    } else {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) << "Xvfb missing: run scripts/install-deps";
        const QString display = testsupport::startXvfb(xvfb);
        ASSERT_FALSE(display.isEmpty()) << xvfb.readAllStandardError().toStdString();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    probe.setProcessEnvironment(environment);
    // DISPLAY_LOSS_PROBE is a macro holding the probe program's path.
    probe.start(QStringLiteral(DISPLAY_LOSS_PROBE), {});
    QByteArray said;
    // Output is collected until the probe says "shown\n" or exits; stopping on an early exit lets
    // the next assertion print what it said and its error output.
    ASSERT_TRUE(spinUntil([&] {
        said += probe.readAllStandardOutput();
        return said.contains("shown\n") || probe.state() == QProcess::NotRunning;
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(said.contains("shown\n")) << said.toStdString() << probe.readAllStandardError().toStdString();

    // The server is killed only after the window is shown, so the connection breaks under a
    // running program.
    if (c.wayland) {
        ASSERT_TRUE(sway.kill());
    } else {
        xvfb.kill();
        ASSERT_TRUE(xvfb.waitForFinished(10000));
    }

    ASSERT_TRUE(probe.waitForFinished(20000)) << "still running after its display went";
    said += probe.readAllStandardOutput();
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    // 7 is the watch's own exit status; Qt's own ending would give 1.
    EXPECT_EQ(probe.exitCode(), 7) << probe.readAllStandardError().toStdString();
    // Exactly these two lines: "lost main" shows the watch ran on the main thread, and nothing may
    // follow it.
    EXPECT_EQ(said, QByteArray("shown\nlost main\n"));
}

INSTANTIATE_TEST_SUITE_P(Servers, DisplayLoss,
                         ::testing::Values(LossCase{"X11", false, {}}, LossCase{"X11WarningsSilenced", false, "*=false"},
                                           LossCase{"Wayland", true, {}}, LossCase{"WaylandWarningsSilenced", true, "*=false"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Qt's own platform plugins, as the program finds them before Qt starts.
TEST(DisplayPlugins, AreReadFromQtsPluginFolders) {
    // The list must hold at least offscreen and minimal, the plugins that need no display.
    const QStringList plugins = platform::installedPlatformPlugins();
    EXPECT_TRUE(plugins.contains(QStringLiteral("offscreen"))) << plugins.join(u' ').toStdString();
    EXPECT_TRUE(plugins.contains(QStringLiteral("minimal"))) << plugins.join(u' ').toStdString();
}

// --- SIGTERM in this process --------------------------------------------------------

// Whatever a test does to SIGTERM, the next one finds it as it was.
class SigtermInProcess : public ::testing::Test {
protected:
    // A null new action only reads the current disposition into saved_.
    SigtermInProcess() { ::sigaction(SIGTERM, nullptr, &saved_); }
    // Puts back the disposition read at construction, whatever the test or a notifier left behind.
    ~SigtermInProcess() override { ::sigaction(SIGTERM, &saved_, nullptr); }

    // One willPowerOff emission: the count it carried and whether the slot ran on the
    // application's main thread.
    struct Announcement {
        int count;
        bool onMainThread;
    };

    void record(platform::PowerOffNotifier& notifier) {
        // Connected without a context object, so the lambda runs directly in whichever thread
        // emits; onMainThread therefore tells which thread emitted.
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
    // Only a notifier that reports itself active took SIGTERM; the ownership test below shows a
    // second one does not.
    ASSERT_TRUE(notifier.isActive());
    record(notifier);

    // raise sends the signal to the calling thread, the main one.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 1; }));
    // Delivered to another thread, as the kernel may do with a process-wide signal.
    std::thread other([] { ::pthread_kill(::pthread_self(), SIGTERM); });
    other.join();
    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 2; }));

    // The count goes up by one for each signal, starting from 1.
    EXPECT_EQ(announcements[0].count, 1);
    EXPECT_EQ(announcements[1].count, 2);
    EXPECT_TRUE(announcements[0].onMainThread);
    EXPECT_TRUE(announcements[1].onMainThread);
    EXPECT_EQ(notifier.requestCount(), 2);
}

TEST_F(SigtermInProcess, SignalsThatArriveWhileTheMainThreadIsBusyAreEachAnnounced) {
    platform::SigtermPowerOffNotifier notifier;
    record(notifier);
    // Three signals before any event processing; the announcement list stays empty because nothing
    // is emitted from inside the handler.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(announcements.empty());  // nothing runs inside the handler

    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 3; }));
    // One more event pass checks that the three signals gave exactly three announcements and no
    // more.
    QCoreApplication::processEvents();
    ASSERT_EQ(announcements.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(announcements[size_t(i)].count, i + 1);
}

TEST_F(SigtermInProcess, OneOwnerAtATimeAndThePreviousDispositionComesBack) {
    // A non-default disposition is installed first so that its return after the notifiers end can
    // be told apart from the default.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, nullptr), 0);
    {
        platform::SigtermPowerOffNotifier owner;
        platform::SigtermPowerOffNotifier second;
        EXPECT_TRUE(owner.isActive());
        // The second notifier, made while the first is alive, takes no ownership.
        EXPECT_FALSE(second.isActive());
        // Only the inactive notifier is recorded, so the signal below must reach the owner and
        // announce nothing here.
        record(second);
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_TRUE(spinUntil([&] { return owner.requestCount() == 1; }));
        EXPECT_TRUE(announcements.empty());
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    // With both notifiers gone, SIGTERM is ignored again, as it was before the owner took it.
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // Free again for the next owner, which counts from one.
    platform::SigtermPowerOffNotifier next;
    ASSERT_TRUE(next.isActive());
    record(next);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return announcements.size() == 1; }));
    // The count restarts at 1 although an earlier owner already counted one signal, so counts
    // belong to each notifier.
    EXPECT_EQ(announcements[0].count, 1);
}

// --- SIGTERM from outside, to a process of its own ------------------------------------

class SigtermProbe : public ::testing::Test {
protected:
    // Waits for the probe's "ready\n" so a SIGTERM is only sent after the probe says it is ready.
    void start(const QStringList& arguments) {
        probe.setProgram(QStringLiteral(POWER_OFF_PROBE));
        probe.setArguments(arguments);
        probe.start();
        ASSERT_TRUE(probe.waitForStarted());
        ASSERT_TRUE(waitForOutput("ready\n"));
    }

    // Output piles up in `output` across calls, so the tests can compare the probe's whole
    // transcript at the end.
    bool waitForOutput(const QByteArray& text) {
        return spinUntil([&] {
            output += probe.readAllStandardOutput();
            return output.contains(text);
        });
    }

    // The signal is sent from outside with kill to the probe's pid.
    void terminate() { ASSERT_EQ(::kill(pid_t(probe.processId()), SIGTERM), 0); }

    // Whether or not the probe stopped in time, the rest of its output is drained into `output`.
    bool finish(std::chrono::milliseconds timeout) {
        const bool done = spinUntil([&] { return probe.state() == QProcess::NotRunning; }, timeout);
        output += probe.readAllStandardOutput();
        return done;
    }

    // Kills and waits for a probe still running, so a failed test leaves no process behind.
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
    // One announcement on the main thread, then a normal quit with status 0.
    EXPECT_EQ(output, QByteArray("ready\npower-off 1 main\nquit\n"));
}

TEST_F(SigtermProbe, ARepeatEndsTheProcessAtOnceWhileTheFirstIsStillBeingHandled) {
    // The first one keeps the main thread busy for a minute.
    start({QStringLiteral("--busy-ms"), QStringLiteral("60000"), QStringLiteral("--exit-on-repeat"), QStringLiteral("7")});
    terminate();
    // The repeat is sent only after the first is announced, so it arrives while the main thread is
    // still busy with it.
    ASSERT_TRUE(waitForOutput("power-off 1 main\n"));
    terminate();
    ASSERT_TRUE(finish(std::chrono::seconds(10)));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    // 7 comes from --exit-on-repeat, and "quit" never appears because the busy handling never
    // finished.
    EXPECT_EQ(probe.exitCode(), 7);
    EXPECT_EQ(output, QByteArray("ready\npower-off 1 main\n"));
}

}  // namespace
