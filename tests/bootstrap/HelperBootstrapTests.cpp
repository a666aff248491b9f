#include "tests/bootstrap/BootstrapHarness.h"

#include "platform/process/CommandRunner.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace bootstrap_test;
using testsupport::writeAll;

namespace {

const QString registeringLine = QStringLiteral("INFO Bootstrap: bundle modificat sau prima pornire — reînregistrez agentul");
const QString unchangedLine = QStringLiteral("INFO Bootstrap: bundle neschimbat — sar peste re-înregistrare");
const QString migratedLine = QStringLiteral("INFO Login item: migrare — înregistrat implicit la prima pornire");
const QString showLine = QStringLiteral("show --property=ActiveState,MainPID ro.mirovance.korvalith.helper.service");
const QString startLine = QStringLiteral("start --no-block ro.mirovance.korvalith.helper.service");

mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

}  // namespace

// --- the lock ---------------------------------------------------------------

TEST_F(BootstrapTest, SecondInstanceLogsAndLeavesEverythingToTheFirst) {
    HelperBootstrap first = bootstrap();
    ASSERT_TRUE(first.acquireLock());
    const QString lockFile = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/ro.mirovance.korvalith.bootstrap.lock");
    ASSERT_TRUE(QFile::exists(lockFile));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf(lockFile), 0644 & ~mask);

    LogCapture log;
    HelperBootstrap second = bootstrap();
    EXPECT_EQ(second.run(), 0);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Bootstrap: deja rulează altă instanță — ies")});
    EXPECT_TRUE(systemctl.calls.empty());
    EXPECT_TRUE(notifications.posted.isEmpty());
}

TEST_F(BootstrapTest, LockIsReleasedWithItsHolder) {
    {
        HelperBootstrap first = bootstrap();
        ASSERT_TRUE(first.acquireLock());
        EXPECT_FALSE(bootstrap().acquireLock());
    }
    EXPECT_TRUE(bootstrap().acquireLock());
}

TEST_F(BootstrapTest, LockHoldsAgainstOtherProcessesButIsNotHandedToThem) {
    HelperBootstrap first = bootstrap();
    ASSERT_TRUE(first.acquireLock());
    const QString lockFile = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/ro.mirovance.korvalith.bootstrap.lock");
    platform::CommandRunner& runner = platform::CommandRunner::system();

    const auto other = runner.run(QStringLiteral("flock"), {QStringLiteral("-n"), lockFile, QStringLiteral("true")}, 10s);
    ASSERT_TRUE(other.finished()) << other.errorString.toStdString();
    EXPECT_EQ(other.exitCode, 1);
    // A program the bootstrap starts (a kickstart outlives it) must not keep
    // the lock after the bootstrap has gone.
    const auto child = runner.run(QStringLiteral("ls"), {QStringLiteral("-l"), QStringLiteral("/proc/self/fd/")}, 10s);
    ASSERT_TRUE(child.finished());
    EXPECT_FALSE(QString::fromUtf8(child.standardOutput).contains(lockFile)) << child.standardOutput.toStdString();
}

TEST_F(BootstrapTest, LockFileThatCannotBeOpenedDoesNotStopIt) {
    ScopedEnv missing("XDG_RUNTIME_DIR", scratch.file(QStringLiteral("no/such/folder")).toUtf8());
    HelperBootstrap first = bootstrap();
    EXPECT_TRUE(first.acquireLock());
    EXPECT_TRUE(bootstrap().acquireLock());
}

// --- a whole first run ------------------------------------------------------

TEST_F(BootstrapTest, FirstRunRegistersStartsAndWaitsForAStableAgent) {
    LogCapture log;
    EXPECT_EQ(bootstrap().run(), 0);

    EXPECT_EQ(systemctl.commandLines(),
              (QStringList{QStringLiteral("import-environment DISPLAY"),
                           QStringLiteral("stop ro.mirovance.korvalith.helper.service ro.mirovance.korvalith.helper.socket"),
                           QStringLiteral("daemon-reload"),
                           QStringLiteral("enable --now ro.mirovance.korvalith.helper.socket"),
                           QStringLiteral("is-enabled ro.mirovance.korvalith.helper.socket"),
                           startLine, showLine, showLine, showLine, showLine, showLine}));
    EXPECT_EQ(log.lines(), (QStringList{registeringLine, QStringLiteral("INFO LaunchAgent înregistrat (status=1)"),
                                        migratedLine,
                                        QStringLiteral("INFO Bootstrap: helper-ul rulează stabil (PID 4242)")}));
    EXPECT_EQ(systemctl.importedEnvironment.value(QStringLiteral("DISPLAY")), QStringLiteral(":7"));
    EXPECT_TRUE(systemctl.enabled.contains(socketUnit));
    EXPECT_TRUE(QFile::exists(unitFile(serviceUnit)));
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    EXPECT_EQ(preference(HelperBootstrap::fingerprintKey).toString(), bootstrap().bundleFingerprint().value());
    EXPECT_TRUE(preference(HelperBootstrap::loginItemMigratedKey).toBool());
    EXPECT_EQ(clock.elapsed(), 2000ms);
    EXPECT_TRUE(notifications.posted.isEmpty());
}

TEST_F(BootstrapTest, WithoutAUserManagerRegistrationFailsAndNothingLooksRegistered) {
    systemctl.managerRunning = false;
    LogCapture log;
    EXPECT_EQ(bootstrap().run(), 0);

    EXPECT_EQ(log.lines(),
              (QStringList{registeringLine, QStringLiteral("INFO LaunchAgent bootout → cod 1"),
                           QStringLiteral("ERROR LaunchAgent: înregistrare eșuată — systemctl --user daemon-reload: "
                                          "Failed to connect to bus: No medium found"),
                           migratedLine}));
    EXPECT_EQ(systemctl.count(QStringLiteral("daemon-reload")), 5);
    EXPECT_EQ(systemctl.count(QStringLiteral("start")), 0);
    EXPECT_FALSE(QFile::exists(unitFile(serviceUnit)));
    EXPECT_FALSE(QFile::exists(unitFile(socketUnit)));
    EXPECT_FALSE(preference(HelperBootstrap::fingerprintKey).isValid());
}

// --- the unchanged path -----------------------------------------------------

struct UnchangedCase {
    const char* name;
    std::function<void(BootstrapTest&)> change;  // applied after a successful first run
    bool shortPath;
};

void PrintTo(const UnchangedCase& c, std::ostream* os) { *os << c.name; }

class UnchangedPath : public BootstrapTest, public ::testing::WithParamInterface<UnchangedCase> {
public:
    void disableAgent() { systemctl.enabled.clear(); }
    void removeExecutable() { QFile::remove(executable); }
    void forgetFingerprint() { removePreference(HelperBootstrap::fingerprintKey); }
    void storeOtherFingerprint() { setPreference(HelperBootstrap::fingerprintKey, QStringLiteral("/opt/old|1|2.0|1.0.0|99")); }
};

TEST_P(UnchangedPath, IsTakenOnlyWhenEverythingMatches) {
    ASSERT_EQ(bootstrap().run(), 0);
    GetParam().change(*this);
    systemctl.calls.clear();
    const auto before = clock.elapsed();
    LogCapture log;

    EXPECT_EQ(bootstrap().run(), 0);

    const QStringList lines = log.lines();
    if (GetParam().shortPath) {
        EXPECT_EQ(lines, QStringList{unchangedLine});
        EXPECT_EQ(systemctl.count(QStringLiteral("stop")), 0);
        EXPECT_EQ(systemctl.count(QStringLiteral("show")), 0);
        EXPECT_EQ(kickTimes().size(), 1u);
        EXPECT_EQ(clock.elapsed(), before);
        EXPECT_EQ(notifications.posted, QStringList{QStringLiteral("ro.mirovance.korvalith.helper.ctk-resync")});
    } else {
        EXPECT_EQ(lines.value(0), registeringLine);
        EXPECT_EQ(systemctl.count(QStringLiteral("stop")), 1);
        EXPECT_GT(systemctl.count(QStringLiteral("show")), 0);
        EXPECT_TRUE(notifications.posted.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnchangedPath,
    ::testing::Values(UnchangedCase{"Unchanged", [](BootstrapTest&) {}, true},
                      UnchangedCase{"AgentNotEnabled", [](BootstrapTest& t) { static_cast<UnchangedPath&>(t).disableAgent(); }, false},
                      UnchangedCase{"NoFingerprint", [](BootstrapTest& t) { static_cast<UnchangedPath&>(t).removeExecutable(); }, false},
                      UnchangedCase{"NoneStored", [](BootstrapTest& t) { static_cast<UnchangedPath&>(t).forgetFingerprint(); }, false},
                      UnchangedCase{"StoredDiffers", [](BootstrapTest& t) { static_cast<UnchangedPath&>(t).storeOtherFingerprint(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a start from the application launcher ------------------------------------

struct LauncherCase {
    const char* name;
    bool fromLauncher;
    bool agentRuns;       // the running agent listens for reopen requests
    bool installChanged;  // the bundle changed since the agent was registered
    int requests;         // reopen requests the bootstrap made
    QStringList log;      // after the path's first line
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class LauncherStart : public BootstrapTest, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherStart, AsksOnlyAnAgentThatRunsAlreadyToOpenItsMenu) {
    const LauncherCase& c = GetParam();
    ASSERT_EQ(bootstrap().run(), 0);
    if (c.installChanged) setPreference(HelperBootstrap::fingerprintKey, QStringLiteral("/opt/old|1|2.0|1.0.0|99"));
    QObject agent;
    int reopened = 0;
    if (c.agentRuns) {
        ASSERT_TRUE(reopen.listen(&agent, [&] { ++reopened; }));
    }
    LogCapture log;

    HelperBootstrap launched = bootstrap();
    EXPECT_EQ(c.fromLauncher ? launched.runFromLauncher() : launched.run(), 0);

    EXPECT_EQ(reopen.requests, c.requests);
    EXPECT_EQ(reopened, c.agentRuns ? c.requests : 0);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.value(0), c.installChanged ? registeringLine : unchangedLine);
    if (!c.installChanged) {
        EXPECT_EQ(lines.mid(1), c.log);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherStart,
    ::testing::Values(
        LauncherCase{"AgentRunning", true, true, false, 1, {}},
        LauncherCase{"AgentNotRunningYet", true, false, false, 1,
                     {QStringLiteral("INFO Bootstrap: agentul nu rulează încă — nu deschid meniul")}},
        LauncherCase{"StartAtLogIn", false, true, false, 0, {}},
        LauncherCase{"AfterAnUpdateTheAgentRestarts", true, true, true, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- registration attempts --------------------------------------------------

class RegistrationAttempts : public BootstrapTest, public ::testing::WithParamInterface<int> {};

TEST_P(RegistrationAttempts, RetryEveryThreeTenthsUpToFiveTimes) {
    const int failing = GetParam();
    systemctl.failures.insert(QStringLiteral("daemon-reload"), failing);
    setPreference(HelperBootstrap::fingerprintKey, QStringLiteral("earlier"));
    LogCapture log;

    EXPECT_EQ(bootstrap().run(), 0);

    const int waits = std::min(failing, 4);
    ASSERT_GE(clock.sleeps.size(), size_t(waits));
    for (int i = 0; i < waits; ++i) EXPECT_EQ(clock.sleeps[i], 300ms) << "wait " << i;
    EXPECT_EQ(systemctl.count(QStringLiteral("daemon-reload")), std::min(failing + 1, 5));
    const QStringList lines = log.lines();
    if (failing < 5) {
        EXPECT_TRUE(lines.contains(QStringLiteral("INFO LaunchAgent înregistrat (status=1)")));
        EXPECT_EQ(kickTimes().size(), 1u);
        EXPECT_EQ(clock.sleeps.size(), size_t(waits) + 4);  // then the four polls of the wait
        EXPECT_EQ(preference(HelperBootstrap::fingerprintKey).toString(), bootstrap().bundleFingerprint().value());
    } else {
        EXPECT_EQ(lines, (QStringList{registeringLine,
                                      QStringLiteral("ERROR LaunchAgent: înregistrare eșuată — systemctl --user "
                                                     "daemon-reload: Failed to daemon-reload: Access denied"),
                                      migratedLine}));
        EXPECT_EQ(clock.sleeps.size(), 4u);
        EXPECT_TRUE(kickTimes().empty());
        EXPECT_EQ(preference(HelperBootstrap::fingerprintKey).toString(), QStringLiteral("earlier"));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, RegistrationAttempts, ::testing::Values(0, 1, 4, 5));

TEST_F(BootstrapTest, AgentThatNeverStartsLosesItsFingerprint) {
    systemctl.pidScript = {std::nullopt};
    LogCapture log;

    EXPECT_EQ(bootstrap().run(), 0);

    EXPECT_FALSE(preference(HelperBootstrap::fingerprintKey).isValid());
    EXPECT_EQ(log.lines().constLast(),
              QStringLiteral("ERROR Bootstrap: helper-ul nu a pornit în 60s — las launchd să continue să încerce"));
    EXPECT_EQ(clock.elapsed(), 60000ms);
}

// --- waiting for a stable pid -----------------------------------------------

struct WaitCase {
    const char* name;
    std::vector<std::optional<qint64>> pids;  // one per poll; the last repeats
    bool stable;
    std::chrono::milliseconds elapsed;
    int polls;
    std::vector<std::chrono::milliseconds> rekicks;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class StablePid : public BootstrapTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StablePid, NeedsTheSamePidForTwoSecondsAndRekicksEveryFive) {
    const WaitCase& c = GetParam();
    systemctl.pidScript.assign(c.pids.begin(), c.pids.end());
    LogCapture log;

    EXPECT_EQ(bootstrap().waitForStablePID(60s, 2s, 5s), c.stable);

    EXPECT_EQ(clock.elapsed(), c.elapsed);
    EXPECT_EQ(systemctl.count(QStringLiteral("show")), c.polls);
    EXPECT_EQ(kickTimes(), c.rekicks);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.count(QStringLiteral("INFO Bootstrap: helper-ul nu rulează încă — kickstart din nou")),
              qsizetype(c.rekicks.size()));
    if (c.stable) {
        EXPECT_EQ(lines.constLast(),
                  QStringLiteral("INFO Bootstrap: helper-ul rulează stabil (PID %1)").arg(*c.pids.back()));
    }
}

const std::optional<qint64> none;

INSTANTIATE_TEST_SUITE_P(
    Polls, StablePid,
    ::testing::Values(
        WaitCase{"SamePidFromTheFirstPoll", {100}, true, 2000ms, 5, {}},
        WaitCase{"ChangedPidRestartsTheClock", {100, 100, 200}, true, 3000ms, 7, {}},
        WaitCase{"PollWithoutPidRestartsItForTheSamePid", {100, 100, none, 100}, true, 3500ms, 8, {}},
        WaitCase{"LateAgentIsKickedAgainAfterFiveSeconds",
                 {none, none, none, none, none, none, none, none, none, none, none, none, none, 300},
                 true, 8500ms, 18, {5000ms}},
        WaitCase{"AgentThatNeverRunsIsKickedEveryFiveSeconds",
                 {none}, false, 60000ms, 120,
                 {5000ms, 10000ms, 15000ms, 20000ms, 25000ms, 30000ms, 35000ms, 40000ms, 45000ms, 50000ms, 55000ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapTest, NoTimeLeftMeansNoPoll) {
    EXPECT_FALSE(bootstrap().waitForStablePID(0s, 2s, 5s));
    EXPECT_TRUE(systemctl.calls.empty());
}
