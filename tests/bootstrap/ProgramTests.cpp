// The Korvalith executable itself, started as a separate process with the
// stand-in systemctl first in PATH.
#include "agent/core/AppDelegate.h"
#include "agent/core/HelperBootstrap.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/clock/Clock.h"
#include "platform/distributed/DistributedNotificationCenter.h"
#include "platform/process/CommandRunner.h"
#include "platform/session/Display.h"
#include "platform/servicemanagement/SystemdAgentService.h"
#include "tests/fakes/FakeDistributedNotificationCenter.h"
#include "tests/fakes/FakeLaunchctl.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/bootstrap/BootstrapSupport.h"
#include "tests/support/Desktop.h"
#include "tests/support/Displays.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"
#include "tokenextension/KorvalithSigningClient.h"
#include "tokenextension/SigningClientError.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

using testsupport::readAll;
using testsupport::writeAll;

namespace {

const QString serviceUnit = QStringLiteral("ro.mirovance.korvalith.helper.service");
const QString socketUnit = QStringLiteral("ro.mirovance.korvalith.helper.socket");
const QString readyLine = QStringLiteral("[INFO] KorvalithHelper gata — XPC pe ro.mirovance.korvalith.helper.xpc");

class Program : public ::testing::Test {
protected:
    Program() {
        for (const char* folder : {"config", "state", "runtime", "data", "systemctl"}) {
            QDir().mkpath(scratch.file(QString::fromLatin1(folder)));
        }
        QFile::setPermissions(scratch.file(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"KORVALITH_AGENT", "KORVALITH_INFO_JSON", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                 "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("HOME"), scratch.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch.file(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), scratch.file(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.file(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), scratch.file(QStringLiteral("data")));
        env.insert(QStringLiteral("FAKE_SYSTEMCTL_DIR"), scratch.file(QStringLiteral("systemctl")));
        env.insert(QStringLiteral("PATH"), QStringLiteral(FAKE_BIN_DIR ":") + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    int runBootstrap(const QProcessEnvironment& env) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KORVALITH_BINARY), {});
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        return process.exitCode();
    }
    int runBootstrap() { return runBootstrap(environment()); }

    // The agent (KORVALITH_AGENT=1) started from `program` in `env`.
    static void startAgent(QProcess& agent, QProcessEnvironment env,
                           const QString& program = QStringLiteral(KORVALITH_BINARY)) {
        env.insert(QStringLiteral("KORVALITH_AGENT"), QStringLiteral("1"));
        agent.setProcessEnvironment(env);
        agent.start(program, {});
    }
    // Whether the agent has ended by itself within 30 s, with success.
    static ::testing::AssertionResult endsWithSuccess(QProcess& agent) {
        if (!agent.waitForFinished(30000)) return ::testing::AssertionFailure() << "still running after 30 s";
        if (agent.exitStatus() != QProcess::NormalExit || agent.exitCode() != 0)
            return ::testing::AssertionFailure()
                   << (agent.exitStatus() == QProcess::CrashExit ? "crashed with signal " : "ended with status ")
                   << agent.exitCode() << ": " << agent.readAllStandardError().toStdString();
        return ::testing::AssertionSuccess();
    }
    // True once the agent says it is ready; false when it ends first.
    bool awaitReady(const QProcess& agent) const {
        const bool said = testsupport::spinUntil(
            [&] { return logLines().contains(readyLine) || agent.state() == QProcess::NotRunning; });
        return said && agent.state() == QProcess::Running;
    }

    QStringList systemctlCalls() const {
        return QString::fromUtf8(readAll(scratch.file(QStringLiteral("systemctl/calls")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // One SHA-256 signature request as the token module sends it; its error, if any.
    std::optional<SigningClientError> signAsTheModule() const {
        bootstrap_test::ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.file(QStringLiteral("runtime")).toUtf8());
        const std::vector<std::uint8_t> digest(32, 0xAB);
        try {
            KorvalithSigningClient{30.0}.sign("Ion Popescu", digest, "2.16.840.1.101.3.4.2.1");
        } catch (const SigningClientError& e) {
            return e;
        }
        return std::nullopt;
    }

    // The agent registered for this very build, as the last bootstrap left it:
    // the next one takes the short path. False when the build has no fingerprint.
    bool installUnchanged() const {
        writeAll(scratch.file(QStringLiteral("systemctl/is-enabled")), "enabled\n");
        QDir().mkpath(scratch.file(QStringLiteral("config/systemd/user")));
        writeAll(unitFile(serviceUnit), "[Service]\n");
        writeAll(unitFile(socketUnit), "[Socket]\n");
        const QString fingerprint = programFingerprint();
        QSettings settings = preferences();
        settings.setValue(HelperBootstrap::fingerprintKey, fingerprint);
        settings.setValue(HelperBootstrap::loginItemMigratedKey, true);
        return !fingerprint.isEmpty();
    }

    // As the socket unit does: systemd-socket-activate binds the signing
    // socket and starts the agent, with these of the test's variables, at the
    // first connection. What it said, once it listens or has ended.
    QByteArray startSocketActivated(QProcess& launcher, std::initializer_list<const char*> passed) const {
        return startSocketActivated(launcher, passed, environment());
    }
    QByteArray startSocketActivated(QProcess& launcher, std::initializer_list<const char*> passed,
                                    const QProcessEnvironment& env) const {
        const QString activate = QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate"));
        QStringList arguments{QStringLiteral("--listen=") + scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc")),
                              QStringLiteral("--setenv=KORVALITH_AGENT=1")};
        for (const char* name : passed)
            arguments << QStringLiteral("--setenv=%1=%2").arg(QString::fromLatin1(name), env.value(QString::fromLatin1(name)));
        arguments << QStringLiteral(KORVALITH_BINARY);
        launcher.setProcessEnvironment(env);
        launcher.start(activate, arguments);
        QByteArray said;
        testsupport::spinUntil([&] {
            said += launcher.readAllStandardError();
            return said.contains("Listening on") || launcher.state() == QProcess::NotRunning;
        });
        return said;
    }

    QStringList logLines() const {
        static const QRegularExpression stamp(QStringLiteral(R"(^\[[^\]]*\] )"));
        QStringList lines;
        for (QString line : QString::fromUtf8(readAll(scratch.file(QStringLiteral("state/Korvalith/helper.log"))))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            lines << line.remove(stamp);
        }
        return lines;
    }
    QSettings preferences() const {
        return QSettings(scratch.file(QStringLiteral("config/ro.mirovance/korvalith.conf")), QSettings::IniFormat);
    }
    QString unitFile(const QString& unit) const { return scratch.file(QStringLiteral("config/systemd/user/")) + unit; }

    // What the program computes for itself, from this process.
    static QString programFingerprint() {
        FakeLaunchctl launchctl;
        FakeServiceManagement services;
        FakeDistributedNotificationCenter notifications;
        const QString executable = QFileInfo(QStringLiteral(KORVALITH_BINARY)).canonicalFilePath();
        const QString prefix = QFileInfo(executable).dir().absolutePath().section(QLatin1Char('/'), 0, -2);
        platform::bundle::setInfoPathOverride(QString());
        return HelperBootstrap({&platform::Clock::system(), &launchctl, &services, &notifications, prefix, executable, nullptr, {}, nullptr})
            .bundleFingerprint()
            .value_or(QString());
    }

    testsupport::ScratchDir scratch;
};

// Whether systemd starts the service again after it ended so, by the unit's
// Restart=, SuccessExitStatus= and RestartPreventExitStatus= as
// systemd.service(5) reads them (a crash's code is its signal, as QProcess
// gives it).
bool unitRestartsAfter(const QString& unit, QProcess::ExitStatus status, int code) {
    QString restart = QStringLiteral("no");
    QList<int> success{0};
    QList<int> prevent;
    const auto numbers = [](const QString& value) {
        QList<int> list;
        for (const QString& word : value.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            bool ok = false;
            list << word.toInt(&ok);
            EXPECT_TRUE(ok) << "not a number: " << word.toStdString();
        }
        return list;
    };
    for (const QString& line : unit.split(QLatin1Char('\n'))) {
        const QString key = line.section(QLatin1Char('='), 0, 0).trimmed();
        const QString value = line.section(QLatin1Char('='), 1).trimmed();
        if (key == QLatin1String("Restart")) restart = value;
        else if (key == QLatin1String("SuccessExitStatus")) success << numbers(value);
        else if (key == QLatin1String("RestartPreventExitStatus")) prevent << numbers(value);
    }
    const bool crashed = status == QProcess::CrashExit;
    if (!crashed && prevent.contains(code)) return false;
    if (restart == QLatin1String("always")) return true;
    if (restart == QLatin1String("no")) return false;
    EXPECT_EQ(restart, QStringLiteral("on-failure")) << "a restart rule this reader does not know";
    // Ended by one of these signals counts as a clean stop.
    if (crashed) return !QList<int>{SIGHUP, SIGINT, SIGTERM, SIGPIPE}.contains(code);
    return !success.contains(code);
}

QString agentUnit() {
    platform::SystemdAgentService unit(platform::CommandRunner::system(), QStringLiteral("ro.mirovance.korvalith.helper"),
                                       QStringLiteral(KORVALITH_BINARY));
    return unit.serviceUnitText().value_or(QString());
}

// Counts the resync notifications on a test's own session bus, so that no
// other test process posting at the same time is counted.
class ResyncCounter : public QObject {
    Q_OBJECT
public:
    explicit ResyncCounter(const QString& address)
        : bus_(QDBusConnection::connectToBus(address, QStringLiteral("resync-counter"))),
          sender_(QDBusConnection::connectToBus(address, QStringLiteral("resync-sentinel"))) {}
    ~ResyncCounter() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("resync-counter"));
        QDBusConnection::disconnectFromBus(QStringLiteral("resync-sentinel"));
    }
    bool listen() {
        return bus_.isConnected() &&
               bus_.connect(QString(), QStringLiteral("/ro/mirovance/korvalith"),
                            QStringLiteral("ro.mirovance.korvalith.DistributedNotifications"), QStringLiteral("Posted"), this,
                            SLOT(posted(QString)));
    }
    // Signals of one sender arrive in order, and the bootstrap has exited: when
    // this one is here, the count is final.
    bool sendSentinel() {
        QDBusMessage sentinel = QDBusMessage::createSignal(QStringLiteral("/ro/mirovance/korvalith"),
                                                           QStringLiteral("ro.mirovance.korvalith.DistributedNotifications"),
                                                           QStringLiteral("Posted"));
        sentinel << QStringLiteral("test.sentinel");
        return sender_.send(sentinel);
    }
    QStringList names;

public Q_SLOTS:
    void posted(const QString& name) { names << name; }

private:
    QDBusConnection bus_;
    QDBusConnection sender_;
};

}  // namespace

TEST_F(Program, WithoutAUserManagerTheBootstrapGivesUpAndSaysSo) {
    writeAll(scratch.file(QStringLiteral("systemctl/no-manager")), "");

    EXPECT_EQ(runBootstrap(), 0);

    EXPECT_EQ(logLines(),
              (QStringList{QStringLiteral("[INFO] Bootstrap: bundle modificat sau prima pornire — reînregistrez agentul"),
                           QStringLiteral("[INFO] LaunchAgent bootout → cod 1"),
                           QStringLiteral("[ERROR] LaunchAgent: înregistrare eșuată — systemctl --user daemon-reload: "
                                          "Failed to connect to bus: No medium found"),
                           QStringLiteral("[INFO] Login item: migrare — înregistrat implicit la prima pornire")}));
    EXPECT_EQ(systemctlCalls().count(QStringLiteral("daemon-reload")), 5);
    EXPECT_FALSE(systemctlCalls().contains(QStringLiteral("start --no-block ") + serviceUnit));
    EXPECT_FALSE(QFile::exists(unitFile(serviceUnit)));
    EXPECT_FALSE(preferences().contains(HelperBootstrap::fingerprintKey));
    EXPECT_TRUE(QFile::exists(scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.bootstrap.lock"))));
}

TEST_F(Program, UnchangedInstallKickstartsAndPostsOneResyncBeforeItExits) {
    testsupport::PrivateSessionBus bus;
    ASSERT_EQ(bus.start(), QString());
    ResyncCounter counter(bus.address());
    ASSERT_TRUE(counter.listen());
    ASSERT_TRUE(installUnchanged());

    EXPECT_EQ(runBootstrap(bus.on(environment())), 0);

    EXPECT_EQ(logLines(), QStringList{QStringLiteral("[INFO] Bootstrap: bundle neschimbat — sar peste re-înregistrare")});
    // The kickstart is not waited for: its call shows up when it shows up.
    EXPECT_TRUE(testsupport::spinUntil([&] { return systemctlCalls().contains(QStringLiteral("start --no-block ") + serviceUnit); }));
    EXPECT_FALSE(systemctlCalls().contains(QStringLiteral("stop ") + serviceUnit + QLatin1Char(' ') + socketUnit));

    ASSERT_TRUE(counter.sendSentinel());
    ASSERT_TRUE(testsupport::spinUntil([&] { return counter.names.contains(QStringLiteral("test.sentinel")); }));
    EXPECT_EQ(counter.names.count(QStringLiteral("ro.mirovance.korvalith.helper.ctk-resync")), 1);
}

// The application launcher's entry starts the program with --reopen: the
// running agent, reached over the session bus, opens its menu. The start at
// log-in passes nothing and leaves the agent alone.
TEST_F(Program, ALauncherStartReopensTheRunningAgentAndTheLogInStartDoesNot) {
    testsupport::PrivateSessionBus bus;
    ASSERT_EQ(bus.start(), QString());
    ASSERT_TRUE(installUnchanged());
    preferences().setValue(QStringLiteral("KorvalithSuppressWelcome"), true);
    QProcess agent;
    startAgent(agent, bus.on(environment()));
    ASSERT_TRUE(awaitReady(agent)) << agent.readAllStandardError().toStdString();
    const auto bootstrap = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(bus.on(environment()));
        process.start(QStringLiteral(KORVALITH_BINARY), arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        return process.exitCode();
    };
    const QString reopened = QStringLiteral("[INFO] Reopen primit (hasVisibleWindows=false) — deschid meniul");
    const QString resynced = QStringLiteral("[INFO] CTK: resincronizare cerută de bootstrapper");
    const QString unchanged = QStringLiteral("[INFO] Bootstrap: bundle neschimbat — sar peste re-înregistrare");

    // Two processes write the log, each in its own time: the lines are
    // counted once the agent has handled all a start asked of it. A start's
    // reopen call is answered before it exits, with the agent's handling
    // queued; a notification sent after the start ended is handled after it.
    // Each start asks for a resynchronisation too.
    const QString link = QStringLiteral("program-tests-after-the-start");
    QDBusConnection afterwards = QDBusConnection::connectToBus(bus.address(), link);
    ASSERT_TRUE(afterwards.isConnected());
    int resyncs = 0;
    const auto handledBy = [&](const QStringList& arguments) {
        EXPECT_EQ(bootstrap(arguments), 0);
        QDBusMessage notification = QDBusMessage::createSignal(
            platform::DistributedNotificationCenter::path, platform::DistributedNotificationCenter::interface,
            platform::DistributedNotificationCenter::member);
        notification << HelperBootstrap::resyncNotificationName;
        EXPECT_TRUE(afterwards.send(notification));
        resyncs += 2;
        return testsupport::spinUntil([&] { return logLines().count(resynced) >= resyncs; });
    };

    ASSERT_TRUE(handledBy({})) << logLines().join(u'\n').toStdString();
    EXPECT_EQ(logLines().count(reopened), 0) << "the log-in start opened the menu";
    ASSERT_TRUE(handledBy({QStringLiteral("--reopen")})) << logLines().join(u'\n').toStdString();
    EXPECT_EQ(logLines().count(reopened), 1) << "the launcher's start did not open the menu once";
    EXPECT_EQ(logLines().count(unchanged), 2);
    QDBusConnection::disconnectFromBus(link);
    agent.terminate();
    EXPECT_TRUE(agent.waitForFinished(30000));
}

class AgentMode : public Program, public ::testing::WithParamInterface<const char*> {};

// The agent answers through its signature panel: a request for a certificate
// that was never published fails at once, without a window.
TEST_P(AgentMode, AnyValueStartsTheAgentWhichAnswersThroughItsPanel) {
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("KORVALITH_AGENT"), QString::fromLatin1(GetParam()));
    QProcess agent;
    agent.setProcessEnvironment(env);
    agent.start(QStringLiteral(KORVALITH_BINARY), {});
    ASSERT_TRUE(agent.waitForStarted());
    const QString listening = QStringLiteral("[INFO] XPC: listener pornit pe ro.mirovance.korvalith.helper.xpc");
    const bool listens = testsupport::spinUntil(
        [&] { return logLines().contains(listening) || agent.state() == QProcess::NotRunning; });
    ASSERT_TRUE(listens && agent.state() == QProcess::Running) << agent.readAllStandardError().toStdString();

    const std::optional<SigningClientError> error = signAsTheModule();
    agent.terminate();
    agent.waitForFinished();

    ASSERT_TRUE(error.has_value()) << "the agent signed a certificate it never published";
    EXPECT_EQ(error->which(), SigningClientError::Case::helper);
    EXPECT_EQ(error->errorDescription(), "Invalid signing request.");
    EXPECT_TRUE(logLines().contains(QStringLiteral("[INFO] Cerere semnare: hashOid=2.16.840.1.101.3.4.2.1")));
    // It was the agent, not the bootstrap: no lock, and the service manager
    // was only asked about the predecessor's service.
    EXPECT_FALSE(QFile::exists(scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.bootstrap.lock"))));
    for (const QString& call : systemctlCalls())
        EXPECT_TRUE(call.startsWith(QStringLiteral("show ")) && call.endsWith(QStringLiteral(" ro.mirovance.helper.service")))
            << call.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Values, AgentMode, ::testing::Values("", "1", "0"),
                         [](const auto& info) { return *info.param ? std::string("Value") + info.param : std::string("Empty"); });

TEST_F(Program, ASecondAgentWithoutTheSocketExitsAndSaysSo) {
    QProcess first;
    startAgent(first, environment());
    const QString listening = QStringLiteral("[INFO] XPC: listener pornit pe ro.mirovance.korvalith.helper.xpc");
    ASSERT_TRUE(testsupport::spinUntil([&] { return logLines().contains(listening); }));

    QProcess second;
    startAgent(second, environment());
    const bool ended = second.waitForFinished(30000);
    if (!ended) second.kill();
    const std::optional<SigningClientError> error = signAsTheModule();
    first.terminate();
    first.waitForFinished();

    ASSERT_TRUE(ended) << "the second agent stayed alive without a listener";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), SigningXPCService::unreachableExitStatus);
    // ...which the user unit does not restart on.
    platform::SystemdAgentService unit(platform::CommandRunner::system(), QStringLiteral("ro.mirovance.korvalith.helper"),
                                       QStringLiteral(KORVALITH_BINARY));
    EXPECT_TRUE(unit.serviceUnitText().value_or(QString()).contains(
        QStringLiteral("\nRestartPreventExitStatus=%1\n").arg(SigningXPCService::unreachableExitStatus)));
    EXPECT_EQ(logLines().count(QStringLiteral("[ERROR] Agent: serviciul de semnare nu a pornit — agentul se oprește")), 1);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorDescription(), "Invalid signing request.") << "the first agent no longer answers";
    // The second one ended before its start-up: it neither took the first
    // one's session for an unclean one nor cleaned anything.
    EXPECT_EQ(logLines().filter(QStringLiteral("KorvalithHelper pornit")).size(), 1);
    EXPECT_FALSE(logLines().contains(QStringLiteral("[INFO] Sesiunea anterioară nu s-a închis curat — curăț certificatele rămase")));
}

// Two agents started at the same moment, round after round: one runs the
// start-up (one start line, one publication, one ready line); the other ends
// with the status its unit does not restart on, before anything of its own
// start-up, having said only why.
TEST_F(Program, OfTwoAgentsStartedTogetherOnlyOneStartsUp) {
    constexpr int rounds = 8;
    const QString refused = QStringLiteral("[ERROR] Agent: serviciul de semnare nu a pornit — agentul se oprește");
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = logLines().size();
        QProcess agents[2];
        for (QProcess& agent : agents) startAgent(agent, environment());
        // One ends by itself; the other is then left to say it is ready.
        ASSERT_TRUE(testsupport::spinUntil([&] {
            return agents[0].state() == QProcess::NotRunning || agents[1].state() == QProcess::NotRunning;
        }, std::chrono::seconds(30))) << "neither agent ended";
        const int loser = agents[0].state() == QProcess::NotRunning ? 0 : 1;
        QProcess& winner = agents[1 - loser];
        ASSERT_TRUE(testsupport::spinUntil([&] {
            return logLines().mid(linesBefore).contains(readyLine) || winner.state() == QProcess::NotRunning;
        })) << logLines().mid(linesBefore).join(u'\n').toStdString();
        EXPECT_EQ(winner.state(), QProcess::Running) << "both agents ended";
        EXPECT_EQ(agents[loser].exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agents[loser].exitCode(), SigningXPCService::unreachableExitStatus);
        const qint64 winnerPid = winner.processId();
        ::kill(pid_t(winnerPid), SIGTERM);
        EXPECT_TRUE(winner.waitForFinished(30000));

        const QStringList lines = logLines().mid(linesBefore);
        EXPECT_EQ(lines.filter(QStringLiteral("KorvalithHelper pornit")),
                  QStringList{QStringLiteral("[INFO] KorvalithHelper pornit (PID %1)").arg(winnerPid)})
            << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.filter(QStringLiteral("CryptoTokenKit driver configurations")).size(), 1) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.count(readyLine), 1);
        EXPECT_EQ(lines.count(refused), 1);
        if (HasFailure()) break;
    }
}

// An agent whose socket cannot be had once it has started (a folder in its
// place) ends as a refused one, and with it what it started beside itself:
// nothing of it is left running at the exit.
TEST_F(Program, AnAgentWhoseSocketIsRefusedAfterItsStartEndsWithWhatItStarted) {
    ASSERT_TRUE(QDir().mkpath(scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc"))));
    QProcess agent;
    startAgent(agent, environment());
    const bool ended = agent.waitForFinished(30000);
    if (!ended) agent.kill();
    agent.waitForFinished(10000);

    ASSERT_TRUE(ended) << "still running after 30 s";
    const QByteArray said = agent.readAllStandardError();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), SigningXPCService::unreachableExitStatus) << said.toStdString();
    EXPECT_FALSE(said.contains("LeakSanitizer")) << said.toStdString();
    const QStringList lines = logLines();
    EXPECT_EQ(lines.filter(QStringLiteral("[ERROR] XPC: listener nu a pornit — ")).size(), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("[ERROR] Agent: serviciul de semnare nu a pornit — agentul se oprește")), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("KorvalithHelper pornit")).size(), 1) << "the refusal came after the start-up";
}

// As the socket unit does: someone else listens on the signing socket and
// starts the agent at the first connection; the agent takes that socket over.
TEST_F(Program, FirstRequestStartsASocketActivatedAgent) {
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate")).isEmpty())
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    QProcess launcher;
    const QByteArray said = startSocketActivated(
        launcher, {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "QT_QPA_PLATFORM"});
    ASSERT_EQ(launcher.state(), QProcess::Running) << said.toStdString();
    EXPECT_TRUE(logLines().isEmpty());  // no agent yet

    const std::optional<SigningClientError> error = signAsTheModule();
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return logLines().contains(QStringLiteral("[INFO] XPC: listener pornit pe ro.mirovance.korvalith.helper.xpc")); }));
    launcher.terminate();  // by now the agent itself
    launcher.waitForFinished();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorDescription(), "Invalid signing request.");
}

// Without a display Qt would abort and the service manager start the agent
// again and again; it ends at once with success instead.
TEST_F(Program, AnAgentWithoutADisplaySaysWhyAndEndsWithSuccess) {
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess agent;
    startAgent(agent, env);
    ASSERT_TRUE(endsWithSuccess(agent));
    EXPECT_TRUE(logLines().contains(
        QStringLiteral("[ERROR] KorvalithHelper nu poate porni fără ecran (DISPLAY și WAYLAND_DISPLAY lipsesc) — ies")))
        << logLines().join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc"))));
}

// A wrong Info.json never stops the agent, which the user unit would start
// again every 5 s: the agent says at its start what is wrong and runs on, and
// a stop, whose end of the session reaches the service's client, ends it with
// success.
struct WrongInfoCase {
    const char* name;
    QByteArray content;
    QString said;  // what the log line says after "Configurație Info.json greșită: "; "$PATH" is the file's
};
void PrintTo(const WrongInfoCase& c, std::ostream* os) { *os << c.name; }

class WrongInfoJson : public Program, public ::testing::WithParamInterface<WrongInfoCase> {};

TEST_P(WrongInfoJson, IsSaidAtTheStartAndNeverStopsTheAgent) {
    const QString info = scratch.file(QStringLiteral("Info.json"));
    writeAll(info, GetParam().content);
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("KORVALITH_INFO_JSON"), info);
    QProcess agent;
    startAgent(agent, env);
    ASSERT_TRUE(awaitReady(agent)) << agent.readAllStandardError().toStdString();
    const QString said = QStringLiteral("[ERROR] Configurație Info.json greșită: ") +
                         QString(GetParam().said).replace(QStringLiteral("$PATH"), info) +
                         QStringLiteral(" — serviciul de semnare nu poate fi folosit");
    EXPECT_TRUE(logLines().contains(said)) << said.toStdString() << "\n" << logLines().join(u'\n').toStdString();

    agent.terminate();
    ASSERT_TRUE(endsWithSuccess(agent));
    EXPECT_EQ(logLines().count(said), 1) << "said once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongInfoJson,
    ::testing::Values(
        WrongInfoCase{"AddressWithoutScheme", R"({"KorvalithApiBaseURL": "cloudsign.example.ro"})",
                      QStringLiteral("KorvalithApiBaseURL = \"cloudsign.example.ro\" nu este un URL https:// complet")},
        WrongInfoCase{"AddressThatIsNoText", R"({"KorvalithAuthURL": null})",
                      QStringLiteral("KorvalithAuthURL = null nu este un text cu un URL https:// complet")},
        WrongInfoCase{"AddressWithPassword", R"({"KorvalithAuthURL": "https://ana:s3cret@login.example.ro"})",
                      QStringLiteral("KorvalithAuthURL = \"https://ana@login.example.ro\" poartă nume de utilizator și "
                                     "parolă, pe care adresa serviciului nu le are")},
        WrongInfoCase{"TrailingComma", "{\n  \"KorvalithApiBaseURL\": \"https://cloudsign.example.ro\",\n}\n",
                      QStringLiteral("$PATH nu poate fi citit (line 3, column 2: object is missing after a comma)")}),
    [](const auto& info) { return std::string(info.param.name); });

// Started by the socket for a request, before the desktop handed over its
// display: the request is answered, so the socket does not start the agent
// again for it, and the agent ends with success.
TEST_F(Program, ASocketActivatedAgentWithoutADisplayAnswersTheWaitingRequestAndEnds) {
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate")).isEmpty())
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    QProcess launcher;
    const QByteArray said = startSocketActivated(
        launcher, {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "LC_ALL"});
    ASSERT_EQ(launcher.state(), QProcess::Running) << said.toStdString();

    const std::optional<SigningClientError> error = signAsTheModule();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->which(), SigningClientError::Case::helper);
    EXPECT_EQ(error->errorDescription(),
              "Korvalith cannot show its signature window: it was started without access to your desktop. "
              "Sign again once you are logged in to the desktop.");
    ASSERT_TRUE(launcher.waitForFinished(30000)) << "the agent did not end";
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.exitCode(), 0);
}

// The reader above against the statuses it has to tell apart.
TEST(AgentUnit, RestartsAfterACrashOrAFailureOnly) {
    const QString unit = agentUnit();
    ASSERT_FALSE(unit.isEmpty());
    EXPECT_FALSE(unitRestartsAfter(unit, QProcess::NormalExit, 0));
    EXPECT_FALSE(unitRestartsAfter(unit, QProcess::NormalExit, SigningXPCService::unreachableExitStatus));
    EXPECT_FALSE(unitRestartsAfter(unit, QProcess::CrashExit, SIGTERM));
    EXPECT_TRUE(unitRestartsAfter(unit, QProcess::NormalExit, 1)) << "Qt's exit when its X connection breaks";
    EXPECT_TRUE(unitRestartsAfter(unit, QProcess::CrashExit, SIGABRT)) << "Qt's abort without a display";
}

// At log-out the agent stops before the session bus and the keyring its end
// of session reads, and with the graphical session; nothing of it is needed
// to start the agent.
TEST(AgentUnit, StopsBeforeTheBusAndTheKeyringAndWithTheGraphicalSession) {
    QStringList after;
    QStringList partOf;
    QStringList needs;
    for (const QString& line : agentUnit().split(QLatin1Char('\n'))) {
        const QString key = line.section(QLatin1Char('='), 0, 0).trimmed();
        const QStringList units = line.section(QLatin1Char('='), 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (key == QLatin1String("After")) after << units;
        else if (key == QLatin1String("PartOf")) partOf << units;
        else if (key == QLatin1String("Requires") || key == QLatin1String("Requisite") || key == QLatin1String("BindsTo"))
            needs << units;
    }
    for (const char* unit : {"dbus.socket", "dbus.service", "gnome-keyring-daemon.service", "gnome-keyring-daemon.socket",
                             "graphical-session.target"})
        EXPECT_TRUE(after.contains(QString::fromLatin1(unit))) << unit;
    EXPECT_EQ(partOf, QStringList{QStringLiteral("graphical-session.target")});
    EXPECT_TRUE(needs.isEmpty()) << needs.join(u' ').toStdString();
}

// A stop has room for the session's end within the agent's bounds and the
// quit after it; one that hangs all the same is ended long before the
// service manager's default of 90 s.
TEST(AgentUnit, GivesAStopRoomForTheSessionsEndAndNoMore) {
    using namespace std::chrono_literals;
    std::optional<std::chrono::seconds> timeout;
    for (const QString& line : agentUnit().split(QLatin1Char('\n'))) {
        if (line.section(QLatin1Char('='), 0, 0).trimmed() != QLatin1String("TimeoutStopSec")) continue;
        QString value = line.section(QLatin1Char('='), 1).trimmed();
        if (value.endsWith(QLatin1Char('s'))) value.chop(1);
        bool number = false;
        timeout = std::chrono::seconds(value.toInt(&number));
        ASSERT_TRUE(number) << line.toStdString();
    }
    ASSERT_TRUE(timeout.has_value()) << "the service manager's default applies";
    EXPECT_GE(*timeout, AppDelegate::stopSecretStoreBudget + 10s);
    EXPECT_LE(*timeout, 30s);
}

// At a stop the service manager signals the agent alone. The NSS tool that
// the agent's end leaves to finish on its own (an NSS database is never
// changed halfway) is neither signalled with it, as the default
// KillMode=control-group does, nor killed once the agent has ended, as
// KillMode=mixed does. systemd's own parser takes the value.
TEST(AgentUnit, AStopSignalsTheAgentAloneAndLeavesWhatItStartedToFinish) {
    QString mode = QStringLiteral("control-group");  // systemd's default; the last assignment counts
    const QString unit = agentUnit();
    for (const QString& line : unit.split(QLatin1Char('\n')))
        if (line.section(QLatin1Char('='), 0, 0).trimmed() == QLatin1String("KillMode")) mode = line.section(QLatin1Char('='), 1).trimmed();
    EXPECT_EQ(mode, QStringLiteral("process"));

    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const testsupport::ScratchDir folder;
    platform::SystemdAgentService service(platform::CommandRunner::system(), QStringLiteral("ro.mirovance.korvalith.helper"),
                                          QStringLiteral(KORVALITH_BINARY));
    writeAll(folder.file(serviceUnit), unit.toUtf8());
    writeAll(folder.file(socketUnit), service.socketUnitText().value_or(QString()).toUtf8());
    const auto verify = [&] {
        return platform::CommandRunner::system().run(
            analyze, {QStringLiteral("verify"), QStringLiteral("--user"), QStringLiteral("--man=no"), folder.file(serviceUnit),
                      folder.file(socketUnit)},
            std::chrono::seconds(30));
    };
    platform::CommandResult verified = verify();
    ASSERT_TRUE(verified.finished());
    EXPECT_EQ(verified.exitCode, 0) << verified.standardError.toStdString();
    EXPECT_FALSE(verified.standardError.contains("kill mode")) << verified.standardError.toStdString();

    // The check can fail: a value systemd does not know is named.
    writeAll(folder.file(serviceUnit), unit.toUtf8() + "KillMode=proces\n");
    verified = verify();
    EXPECT_TRUE(verified.standardError.contains("Failed to parse kill mode")) << verified.standardError.toStdString();
}

struct UnreachableCase {
    const char* name;
    const char* display;  // DISPLAY; null: not set; "mute": an X server that accepts and never answers
    const char* wayland;  // WAYLAND_DISPLAY; null: not set; "wayland-mute": a compositor that accepts and never answers
    const char* why;      // the reason in the log; "{X}" stands for DISPLAY's value
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class UnreachableDisplay : public Program, public ::testing::WithParamInterface<UnreachableCase> {
protected:
    void SetUp() override {
        const UnreachableCase& c = GetParam();
        if (c.display && QByteArray(c.display) == "mute") {
            muteX.emplace();
            ASSERT_TRUE(muteX->display()) << "no X display number free for the mute server";
            display = QString::fromLatin1(*muteX->display());
        } else if (c.display) {
            display = QString::fromLatin1(c.display);
        }
        if (c.wayland && QByteArray(c.wayland) == "wayland-mute") {
            muteCompositor.emplace(QFile::encodeName(scratch.file(QStringLiteral("runtime/wayland-mute"))));
            ASSERT_TRUE(muteCompositor->listening());
        }
    }
    // The agent's environment with only these displays named, and Qt left to choose.
    QProcessEnvironment agentEnvironment() const {
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
        if (GetParam().wayland) env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString::fromLatin1(GetParam().wayland));
        return env;
    }
    QString noDisplayLine() const {
        return QStringLiteral("[ERROR] KorvalithHelper nu poate porni fără ecran (%1) — ies")
            .arg(QString::fromUtf8(GetParam().why).replace(QStringLiteral("{X}"), display));
    }

    QString display;
    std::optional<testsupport::MuteXDisplay> muteX;
    std::optional<testsupport::MuteSocket> muteCompositor;
};

// A display that is named but nobody serves (a log-out left it to the
// service manager), or one that accepts and never answers: the agent takes
// the road without a display and ends with a status its unit does not
// restart on.
TEST_P(UnreachableDisplay, TheAgentSaysWhyAndEndsWithoutARestart) {
    QProcess agent;
    startAgent(agent, agentEnvironment());

    ASSERT_TRUE(endsWithSuccess(agent));
    EXPECT_FALSE(unitRestartsAfter(agentUnit(), agent.exitStatus(), agent.exitCode()));
    EXPECT_TRUE(logLines().contains(noDisplayLine())) << logLines().join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc"))));
}

// Started by the socket for a request: the request is answered with the
// reason, and the agent ends the same way.
TEST_P(UnreachableDisplay, AWaitingRequestGetsTheReason) {
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate")).isEmpty())
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    QProcess launcher;
    const QByteArray said = startSocketActivated(
        launcher, {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "LC_ALL", "DISPLAY",
                   "WAYLAND_DISPLAY"},
        agentEnvironment());
    ASSERT_EQ(launcher.state(), QProcess::Running) << said.toStdString();

    const std::optional<SigningClientError> error = signAsTheModule();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorDescription(),
              "Korvalith cannot show its signature window: it was started without access to your desktop. "
              "Sign again once you are logged in to the desktop.");
    ASSERT_TRUE(launcher.waitForFinished(30000)) << "the agent did not end";
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(unitRestartsAfter(agentUnit(), launcher.exitStatus(), launcher.exitCode()));
    EXPECT_TRUE(logLines().contains(noDisplayLine())) << logLines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Displays, UnreachableDisplay,
    ::testing::Values(UnreachableCase{"X11", ":987", nullptr, "DISPLAY=:987 nu răspunde"},
                      UnreachableCase{"Wayland", nullptr, "wayland-gone", "WAYLAND_DISPLAY=wayland-gone nu răspunde"},
                      UnreachableCase{"X11Mute", "mute", nullptr, "DISPLAY={X} nu răspunde"},
                      UnreachableCase{"WaylandMute", nullptr, "wayland-mute", "WAYLAND_DISPLAY=wayland-mute nu răspunde"},
                      UnreachableCase{"WaylandMuteBesideAGoneX11", ":987", "wayland-mute",
                                      "WAYLAND_DISPLAY=wayland-mute și DISPLAY=:987 nu răspund"}),
    [](const auto& info) { return std::string(info.param.name); });

// The X server named does not answer, and the Wayland server does but offers
// no surfaces, while Qt is left to choose: Qt's Wayland plugin would start on
// it and crash the agent. It takes the road without a display instead.
TEST_F(Program, ADisplayQtCannotReachIsNeverACrash) {
    const testsupport::AnsweringCompositor compositor(scratch.file(QStringLiteral("runtime/wayland-test")),
                                                      testsupport::AnsweringCompositor::Surfaces::none);
    ASSERT_TRUE(compositor.serving());
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":987"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-test"));
    QProcess agent;
    startAgent(agent, env);

    ASSERT_TRUE(endsWithSuccess(agent));
    EXPECT_TRUE(logLines().contains(QStringLiteral("[ERROR] KorvalithHelper nu poate porni fără ecran (DISPLAY=:987 nu "
                                                   "răspunde; WAYLAND_DISPLAY=wayland-test răspunde, dar nu oferă "
                                                   "wl_compositor) — ies")))
        << logLines().join(u'\n').toStdString();
}

// A stop (SIGTERM) while the agent without a display waits for requests: it
// ends cleanly and takes away the socket file it made.
TEST_F(Program, AStopEndsTheAgentWithoutADisplayAndRemovesItsSocket) {
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    const QString socket = scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc"));
    QProcess agent;
    startAgent(agent, env);
    ASSERT_TRUE(testsupport::spinUntil([&] { return QFile::exists(socket) || agent.state() == QProcess::NotRunning; }));
    ASSERT_EQ(agent.state(), QProcess::Running);

    // Held still, so the stop arrives before its own quiet end.
    const pid_t pid = pid_t(agent.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    ASSERT_TRUE(endsWithSuccess(agent));
    EXPECT_FALSE(QFile::exists(socket));
}

// --- a stop while the start-up waits on the keyring -------------------------------

// A run that ended without its cleanup, a stored session, and the login
// keyring locked, as a log-in without its password leaves it: the start-up
// asks for the keyring's password. A stop (SIGTERM) while the prompt shows
// ends the agent at once, with success and without deciding anything; the
// next start decides.
TEST_F(Program, AStopWhileTheKeyringAsksForItsPasswordAtTheStartEndsTheAgent) {
    const QString missing = testsupport::Desktop::missingTools();
    ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " missing: run scripts/install-deps";
    testsupport::Desktop desktop;
    ASSERT_EQ(desktop.start(), QString());
    // The bus starts the keyring's prompter on the user's display.
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("DISPLAY"), desktop.display());
    testsupport::PrivateSessionBus bus;
    ASSERT_EQ(bus.start(testsupport::PrivateSessionBus::Activation::standard, env), QString());
    env = bus.on(env);
    ASSERT_EQ(bus.startKeyring(env), QString());
    const QByteArray session = R"({"email":"ana.popescu@example.test","credentialID":"cred-ana-1"})";
    QProcess store;
    store.setProcessEnvironment(env);
    store.start(QStringLiteral("secret-tool"),
                {QStringLiteral("store"), QStringLiteral("--label=Korvalith"), QStringLiteral("service"),
                 QString::fromLatin1(RemoteSessionStore::kService), QStringLiteral("account"),
                 QString::fromLatin1(RemoteSessionStore::kAccount)});
    store.write(session);
    store.closeWriteChannel();
    ASSERT_TRUE(store.waitForFinished(30000));
    ASSERT_EQ(store.exitCode(), 0) << store.readAllStandardError().toStdString();
    ASSERT_TRUE(bus.stopKeyring());
    ASSERT_EQ(bus.startKeyring(env, testsupport::PrivateSessionBus::Unlocked::no), QString());
    const QString marker = scratch.file(QStringLiteral("data/Korvalith/.session-active"));
    const QString certificate = scratch.file(QStringLiteral("data/Korvalith/certificate/ana-popescu.cer"));
    QDir().mkpath(QFileInfo(certificate).absolutePath());
    writeAll(marker, "");
    writeAll(certificate, "the certificate");
    const QString socket = scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc"));

    QProcess agent;
    startAgent(agent, env);
    QString prompt;
    testsupport::spinUntil([&] {
        prompt = desktop.windowsTitled(QStringLiteral("Unlock Login Keyring")).value(0);
        return !prompt.isEmpty() || agent.state() == QProcess::NotRunning;
    }, std::chrono::seconds(30));
    ASSERT_FALSE(prompt.isEmpty()) << "the keyring did not ask for its password: " << logLines().join(u'\n').toStdString();

    const qint64 pid = agent.processId();
    QElapsedTimer took;
    took.start();
    ::kill(pid_t(pid), SIGTERM);
    const bool ended = agent.waitForFinished(10000);
    const qint64 tookMs = took.elapsed();
    if (!ended) {
        agent.kill();
        agent.waitForFinished(10000);
    }
    ASSERT_TRUE(ended) << "still running " << tookMs << " ms after SIGTERM";
    EXPECT_LT(tookMs, 3000);
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0) << agent.readAllStandardError().toStdString();
    const QStringList lines = logLines();
    EXPECT_EQ(lines.filter(QStringLiteral("KorvalithHelper")),
              (QStringList{QStringLiteral("[INFO] KorvalithHelper pornit (PID %1)").arg(pid),
                           QStringLiteral("[INFO] KorvalithHelper oprit înainte de finalizarea pornirii")}))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Sesiune")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(socket));
    EXPECT_TRUE(QFile::exists(marker));
    EXPECT_EQ(readAll(certificate), QByteArray("the certificate"));

    // Unlocked, the keyring still holds the session.
    ASSERT_EQ(bus.unlockLoginKeyring(), QString());
    const testsupport::ToolRun stored = testsupport::runTool(
        QStringLiteral("secret-tool"),
        {QStringLiteral("lookup"), QStringLiteral("service"), QString::fromLatin1(RemoteSessionStore::kService),
         QStringLiteral("account"), QString::fromLatin1(RemoteSessionStore::kAccount)},
        env);
    EXPECT_EQ(stored.output.toUtf8(), session);
}

// --- odd NSS databases and a stop -------------------------------------------------

namespace {

// An install of the program and its token module below a prefix of the
// test's own: the program registers the module it finds beside itself.
class InstalledProgram : public Program {
protected:
    void SetUp() override {
        QDir().mkpath(prefix + QStringLiteral("/bin"));
        const QString module = prefix + QLatin1Char('/') + QStringLiteral(KORVALITH_MODULE_INSTALL_PATH);
        QDir().mkpath(QFileInfo(module).absolutePath());
        ASSERT_TRUE(QFile::copy(QStringLiteral(KORVALITH_BINARY), program()));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KORVALITH_PKCS11_MODULE), module));
        // The user's shared NSS database, as NSS's tools make it.
        QDir().mkpath(nssdb());
        const testsupport::ToolRun made = testsupport::runTool(
            QStringLiteral("certutil"), {QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("sql:") + nssdb(),
                                         QStringLiteral("--empty-password")});
        ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    }

    QString program() const { return prefix + QStringLiteral("/bin/Korvalith"); }
    QString nssdb() const { return scratch.file(QStringLiteral(".pki/nssdb")); }
    QString socketPath() const { return scratch.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc")); }

    // The database's files by name and content, odd files by name only.
    QMap<QString, QByteArray> databaseFiles() const {
        QMap<QString, QByteArray> files;
        const QDir folder(nssdb());
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) files.insert(name, readAll(folder.filePath(name)));
        for (const QString& name : folder.entryList(QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
            if (!files.contains(name)) files.insert(name, "(odd)");
        return files;
    }

    // A stand-in for NSS's modutil, first in PATH: `script` runs for each call
    // ($1.. are modutil's arguments); the real one for everything else.
    void replaceModutil(QProcessEnvironment& env, const QByteArray& script) const {
        const QString bin = scratch.file(QStringLiteral("bin"));
        QDir().mkpath(bin);
        writeAll(bin + QStringLiteral("/modutil"), "#!/bin/sh\n" + script);
        QFile::setPermissions(bin + QStringLiteral("/modutil"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    }

    // The stand-in for an NSS tool that hangs, still where the agent left it
    // to finish on its own (its pid in `pidFile`): killed once it is known to
    // be it, a process of this home that sleeps. The pid is pinned first, so
    // that one used again meanwhile by another process is never hit.
    void killHangingStandIn(const QString& pidFile) const {
        const QByteArray pid = readAll(pidFile).trimmed();
        if (pid.isEmpty()) return;
        const int pinned = int(::syscall(SYS_pidfd_open, pid.toInt(), 0));
        if (pinned < 0) return;  // gone already
        const QByteArray command = readAll(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)));
        const QList<QByteArray> variables = readAll(QStringLiteral("/proc/%1/environ").arg(QString::fromLatin1(pid))).split('\0');
        if (command.startsWith(QByteArray("sleep\0", 6)) && variables.contains("HOME=" + scratch.path().toUtf8()))
            ::syscall(SYS_pidfd_send_signal, pinned, SIGKILL, nullptr, 0);
        ::close(pinned);
    }

    // The install's registration step for `prefix`, with the p11-kit
    // registration put in `folder`, as `cmake --install` runs it.
    testsupport::ToolRun runRegistrationStep(const QString& installPrefix, const QString& folder,
                                             const QProcessEnvironment& env) const {
        const QString modulePath = QStringLiteral(KORVALITH_MODULE_INSTALL_PATH);
        return testsupport::runTool(
            QStringLiteral(KORVALITH_CMAKE),
            {QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + installPrefix,
             QStringLiteral("-DKORVALITH_P11KIT_MODULE_CONFIG_DIR=") + folder,
             QStringLiteral("-DKORVALITH_MODULE_DIR=") + modulePath.section(QLatin1Char('/'), 0, -2),
             QStringLiteral("-DKORVALITH_MODULE_FILE=") + modulePath.section(QLatin1Char('/'), -1),
             QStringLiteral("-DKORVALITH_REGISTRATION_TEMPLATE=" KORVALITH_SOURCE_DIR
                            "/resources/ro.mirovance.korvalith.tokenextension.module"),
             QStringLiteral("-DKORVALITH_REGISTRATION_STAGING=") + install.file(QStringLiteral("staging")),
             QStringLiteral("-DKORVALITH_P11KIT_PREFIX=/usr"), QStringLiteral("-DKORVALITH_P11KIT_PACKAGE_MODULES=/usr/share/p11-kit/modules"),
             QStringLiteral("-DKORVALITH_P11KIT_SYSTEM_MODULES=/etc/pkcs11/modules"),
             QStringLiteral("-DKORVALITH_PROGRAM=bin/Korvalith"), QStringLiteral("-DKORVALITH_DATA_DIR=share/korvalith"),
             QStringLiteral("-P"), QStringLiteral(KORVALITH_SOURCE_DIR "/tokenextension/InstallRegistration.cmake")},
            env);
    }

    testsupport::ScratchDir install;
    const QString prefix = install.file(QStringLiteral("opt/korvalith"));
};

struct OddDatabaseCase {
    const char* name;
    const char* fifo;            // a FIFO in the database folder under this name
    const char* nssToolNeverEnds;  // "-list" or "-add": modutil hangs there
};

void PrintTo(const OddDatabaseCase& c, std::ostream* os) { *os << c.name; }

class OddDatabaseAtTheStop : public InstalledProgram, public ::testing::WithParamInterface<OddDatabaseCase> {};

}  // namespace

// The install steps that put the module in the user's NSS databases and take
// it out again end at once, and leave a database with a FIFO in it as it was.
TEST_F(InstalledProgram, TheNssOptionsLeaveADatabaseWithAFifoAloneAndEnd) {
    for (const char* name : {".parentlock", "pkcs11.txt"}) {
        for (const char* option : {"--register-nss", "--unregister-nss"}) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(option);
            const QString odd = nssdb() + QLatin1Char('/') + QLatin1String(name);
            const QByteArray kept = readAll(odd);
            QFile::remove(odd);
            {
                const FifoTrap fifo(odd);
                ASSERT_TRUE(fifo.made());
                const auto before = databaseFiles();
                QProcess korvalith;
                korvalith.setProcessEnvironment(environment());
                korvalith.start(program(), {QString::fromLatin1(option)});
                ASSERT_TRUE(korvalith.waitForFinished(60000));
                EXPECT_EQ(korvalith.exitStatus(), QProcess::NormalExit);
                EXPECT_EQ(korvalith.exitCode(), 0);
                EXPECT_FALSE(fifo.sprung()) << "the FIFO was opened and waited on";
                EXPECT_TRUE(korvalith.readAllStandardOutput().contains(nssdb().toUtf8()));
                EXPECT_EQ(databaseFiles(), before);
            }
            QFile::remove(odd);
            if (!kept.isEmpty() || QLatin1String(name) == QLatin1String("pkcs11.txt")) writeAll(odd, kept);
        }
    }
}

// Installed below a prefix outside the home, with the p11-kit registration in
// a folder the installer chose (-DKORVALITH_P11KIT_MODULE_CONFIG_DIR), one
// that p11-kit does not read by itself: the agent finds its driver there and
// publishes at start-up.
TEST_F(InstalledProgram, TheAgentFindsItsDriverWhereTheInstallPutIt) {
    const QString folder = install.file(QStringLiteral("elsewhere/pkcs11-modules"));
    const QString modulePath = QStringLiteral(KORVALITH_MODULE_INSTALL_PATH);
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("DESTDIR"));
    const testsupport::ToolRun installed = runRegistrationStep(prefix, folder, env);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    ASSERT_TRUE(readAll(folder + QStringLiteral("/ro.mirovance.korvalith.tokenextension.module"))
                    .contains("module: " + (prefix + QLatin1Char('/') + modulePath).toUtf8()));

    QProcess agent;
    startAgent(agent, env, program());
    ASSERT_TRUE(awaitReady(agent)) << agent.readAllStandardError().toStdString();
    ::kill(pid_t(agent.processId()), SIGTERM);
    EXPECT_TRUE(agent.waitForFinished(30000));

    const QStringList drivers = logLines().filter(QStringLiteral("[INFO] CryptoTokenKit driver configurations: "));
    ASSERT_FALSE(drivers.isEmpty()) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(drivers.first().contains(QStringLiteral("\"ro.mirovance.korvalith.tokenextension\""))) << drivers.first().toStdString();
    EXPECT_TRUE(logLines().filter(QStringLiteral("CTK: sincronizare la pornire eșuată")).isEmpty())
        << logLines().join(u'\n').toStdString();
}

// The install puts the module in the installing user's NSS databases and
// prints one line for each, whatever the prefix: the program started next
// would do the same and say so only in its log. A package being staged, or a
// home that is not the installer's own, is left alone.
TEST_F(InstalledProgram, TheInstallSaysWhatItDidWithEachDatabaseOfTheInstallingUser) {
    if (testsupport::sanitizedBuild) GTEST_SKIP() << "NSS's tools cannot load a sanitized module";
    // Firefox's profiles as Debian's firefox-esr lays them out: one it never
    // uses (no database), and its own.
    const QString profiles = scratch.file(QStringLiteral(".mozilla/firefox"));
    for (const char* profile : {"abc.default", "xyz.default-esr"}) QDir().mkpath(profiles + QLatin1Char('/') + QLatin1String(profile));
    writeAll(profiles + QStringLiteral("/profiles.ini"),
             "[Profile1]\nName=default-esr\nIsRelative=1\nPath=xyz.default-esr\n\n"
             "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n");
    const testsupport::ToolRun made = testsupport::runTool(
        QStringLiteral("certutil"), {QStringLiteral("-N"), QStringLiteral("-d"),
                                     QStringLiteral("sql:") + profiles + QStringLiteral("/xyz.default-esr"),
                                     QStringLiteral("--empty-password")});
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    const QStringList said{QStringLiteral("NSS: the Korvalith module was added to ") + nssdb(),
                           QStringLiteral("NSS: the Korvalith module was added to ") + profiles + QStringLiteral("/xyz.default-esr"),
                           QStringLiteral("NSS: the profile ") + profiles +
                               QStringLiteral("/abc.default has no database yet (its application has not used it): the "
                                              "module is added at the first start after that")};

    // Beside the program installed outside the home, one inside it.
    const QString homePrefix = scratch.file(QStringLiteral(".local"));
    QDir().mkpath(homePrefix + QStringLiteral("/bin"));
    const QString homeModule = homePrefix + QLatin1Char('/') + QStringLiteral(KORVALITH_MODULE_INSTALL_PATH);
    QDir().mkpath(QFileInfo(homeModule).absolutePath());
    ASSERT_TRUE(QFile::copy(QStringLiteral(KORVALITH_BINARY), homePrefix + QStringLiteral("/bin/Korvalith")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KORVALITH_PKCS11_MODULE), homeModule));

    struct Row {
        const char* name;
        QString prefix;
        bool staged;
        bool homeOfAnother;  // root installing with another user's HOME
        bool registers;
    } const rows[] = {
        {"StagedPackage", prefix, true, false, false},
        {"HomeOfAnotherUser", homePrefix, false, true, false},
        {"OutsideTheHome", prefix, false, false, true},
        {"InsideTheHome", homePrefix, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.homeOfAnother && ::geteuid() != 0) continue;  // only root acts as another user
        for (const QString& database : {nssdb(), profiles + QStringLiteral("/xyz.default-esr")}) {
            const testsupport::ToolRun out = testsupport::runTool(
                QStringLiteral("modutil"), {QStringLiteral("-dbdir"), QStringLiteral("sql:") + database,
                                            QStringLiteral("-delete"), QStringLiteral("Korvalith"), QStringLiteral("-force")});
            (void)out;  // not there yet, the first time
        }
        const QMap<QString, QByteArray> before = databaseFiles();
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("DESTDIR"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
        if (row.staged) env.insert(QStringLiteral("DESTDIR"), install.file(QStringLiteral("stage")));
        if (row.homeOfAnother) {
            ASSERT_EQ(::chown(QFile::encodeName(scratch.path()).constData(), 65534, 65534), 0);
        }
        const testsupport::ToolRun installed =
            runRegistrationStep(row.prefix, install.file(QStringLiteral("pkcs11-modules")), env);
        if (row.homeOfAnother) {
            ASSERT_EQ(::chown(QFile::encodeName(scratch.path()).constData(), 0, 0), 0);
        }
        ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
        const QStringList lines =
            installed.output.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^NSS: ")));
        if (row.registers) {
            EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()), QSet<QString>(said.begin(), said.end()))
                << installed.output.toStdString();
            EXPECT_EQ(lines.size(), said.size()) << "one line per database";
            EXPECT_TRUE(readAll(nssdb() + QStringLiteral("/pkcs11.txt")).contains("library=" + row.prefix.toUtf8()));
        } else {
            EXPECT_EQ(lines, QStringList()) << installed.output.toStdString();
            EXPECT_EQ(databaseFiles(), before);
            EXPECT_FALSE(readAll(profiles + QStringLiteral("/xyz.default-esr/pkcs11.txt")).contains("Korvalith"));
        }
    }
}

// SIGTERM while the registration beside the agent meets an odd database or an
// NSS tool that does not end: the agent still ends within a few seconds, with
// success and without its socket.
TEST_P(OddDatabaseAtTheStop, TheAgentStillEndsAtOnce) {
    const OddDatabaseCase& c = GetParam();
    QProcessEnvironment env = environment();
    std::optional<FifoTrap> fifo;
    if (c.fifo) {
        const QString odd = nssdb() + QLatin1Char('/') + QLatin1String(c.fifo);
        QFile::remove(odd);
        // Longer than the stop may take.
        fifo.emplace(odd, std::chrono::seconds(30));
        ASSERT_TRUE(fifo->made());
    }
    const QString hanging = scratch.file(QStringLiteral("modutil-hangs"));
    if (c.nssToolNeverEnds) {
        const QByteArray verb = c.nssToolNeverEnds;
        replaceModutil(env, "for word in \"$@\"; do\n"
                            "  if [ \"$word\" = " + verb + " ]; then echo $$ > '" + hanging.toUtf8() + "'; exec sleep 300; fi\n"
                            "done\n"
                            "echo 'ERROR: Module \"Korvalith\" not found in database.' >&2\n"
                            "exit 1\n");
    }
    QProcess agent;
    startAgent(agent, env, program());
    ASSERT_TRUE(awaitReady(agent)) << agent.readAllStandardError().toStdString();
    if (c.nssToolNeverEnds) {
        ASSERT_TRUE(testsupport::spinUntil([&] { return QFile::exists(hanging); })) << "modutil was not asked";
    }

    QElapsedTimer took;
    took.start();
    ::kill(pid_t(agent.processId()), SIGTERM);
    const bool ended = agent.waitForFinished(10000);
    if (!ended) agent.kill();
    agent.waitForFinished(10000);
    killHangingStandIn(hanging);

    ASSERT_TRUE(ended) << "still running " << took.elapsed() << " ms after SIGTERM";
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0) << agent.readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(socketPath()));
    EXPECT_EQ(logLines().filter(QStringLiteral("KorvalithHelper oprit")).size(), 1) << logLines().join(u'\n').toStdString();
    if (fifo) {
        EXPECT_FALSE(fifo->sprung()) << "the FIFO was opened and waited on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, OddDatabaseAtTheStop,
    ::testing::Values(OddDatabaseCase{"AFifoAsTheApplicationsLock", ".parentlock", nullptr},
                      OddDatabaseCase{"AFifoAsTheModuleList", "pkcs11.txt", nullptr},
                      OddDatabaseCase{"ALookThatNeverEnds", nullptr, "-list"},
                      OddDatabaseCase{"AChangeThatNeverEnds", nullptr, "-add"}),
    [](const auto& info) { return std::string(info.param.name); });

#include "ProgramTests.moc"
