/*
 * Checks that SystemdAgentService registers an agent by writing a service unit and a socket unit
 * under the XDG config home's systemd/user folder, then asking systemctl to reload and enable the
 * socket, and that it undoes this in reverse order on unregister. The fixture points
 * XDG_CONFIG_HOME at a scratch directory and drives a FakeSystemctl, so each test can read back
 * the written files and the exact command lines sent. Failure cases require that no unit files
 * survive a refused step. The last suites check execStartPath quoting, then have the real
 * systemd-analyze parse the units when it is installed.
 */
#include "platform/process/CommandRunner.h"
#include "platform/servicemanagement/SystemdAgentService.h"
#include "platform/servicemanagement/SystemdUnits.h"
#include "tests/bootstrap/BootstrapSupport.h"
#include "tests/fakes/FakeSystemctl.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using bootstrap_test::ScopedEnv;
using platform::ManagedService;
using platform::SystemdAgentService;
using Status = ManagedService::Status;

namespace {

const QString label = QStringLiteral("ro.mirovance.korvalith.helper");
// Both unit names are the label plus a suffix, and the tests expect the service to write exactly
// these two names.
const QString service = QStringLiteral("ro.mirovance.korvalith.helper.service");
const QString socket = QStringLiteral("ro.mirovance.korvalith.helper.socket");

class AgentService : public ::testing::Test {
protected:
    // Members are built in declaration order, so scratch exists before config_ reads its path, and
    // XDG_CONFIG_HOME is already set when agent is built.
    AgentService() : config_("XDG_CONFIG_HOME", scratch.path().toUtf8()) {}

    QString unitFile(const QString& unit) const { return scratch.file(QStringLiteral("systemd/user/")) + unit; }
    // Returns the text after the first matching "key=" line, e.g. "ExecStart=x" with key ExecStart
    // gives mid(10), which is "x". A key with no line gives an empty string, so the comparison
    // fails instead of the test crashing.
    QString line(const QString& unit, const QString& key) const {
        for (const QString& l : QString::fromUtf8(testsupport::readAll(unitFile(unit))).split(QLatin1Char('\n'))) {
            // Matching on key plus '=' stops a key such as Environment from also matching a longer
            // key that starts with it.
            if (l.startsWith(key + QLatin1Char('='))) return l.mid(key.size() + 1);
        }
        return {};
    }

    testsupport::ScratchDir scratch;
    ScopedEnv config_;
    FakeSystemctl systemctl;
    // The space in this path makes ExecStart depend on quoting.
    SystemdAgentService agent{systemctl, label, QStringLiteral("/opt/Korvalith 2/bin/Korvalith")};
};

}  // namespace

TEST_F(AgentService, RegisterWritesBothUnitsReloadsAndEnablesTheSocket) {
    EXPECT_EQ(agent.status(), Status::notRegistered);
    const auto result = agent.registerService();
    ASSERT_TRUE(result.ok) << result.errorDescription.toStdString();

    // Order matters: the manager must reload the new files before it can enable the socket.
    EXPECT_EQ(systemctl.commandLines(),
              (QStringList{QStringLiteral("daemon-reload"), QStringLiteral("enable --now ") + socket}));
    EXPECT_EQ(line(service, QStringLiteral("ExecStart")), QStringLiteral("\"/opt/Korvalith 2/bin/Korvalith\""));
    EXPECT_EQ(line(service, QStringLiteral("Environment")), QStringLiteral("KORVALITH_AGENT=1"));
    // %t is the user's runtime folder: the same folder the agent's own
    // temporary directory is.
    EXPECT_EQ(line(socket, QStringLiteral("ListenStream")), QStringLiteral("%t/ro.mirovance.korvalith.helper.xpc"));
    EXPECT_EQ(line(socket, QStringLiteral("SocketMode")), QStringLiteral("0600"));
    EXPECT_EQ(agent.status(), Status::enabled);
}

TEST_F(AgentService, UnregisterDisablesAndRemovesTheUnits) {
    ASSERT_TRUE(agent.registerService().ok);
    // Cleared so that only the calls made by unregisterService are compared.
    systemctl.calls.clear();

    EXPECT_TRUE(agent.unregisterService().ok);

    // The reverse of registration: the socket is stopped while its unit still exists, and the
    // reload then drops the removed files.
    EXPECT_EQ(systemctl.commandLines(),
              (QStringList{QStringLiteral("disable --now ") + socket, QStringLiteral("daemon-reload")}));
    EXPECT_FALSE(QFile::exists(unitFile(service)));
    EXPECT_FALSE(QFile::exists(unitFile(socket)));
    EXPECT_FALSE(systemctl.enabled.contains(socket));
    EXPECT_EQ(agent.status(), Status::notRegistered);
}

// With no unit files present, unregistering succeeds without a single systemctl call.
TEST_F(AgentService, UnregisterWithNothingRegisteredAsksNobody) {
    EXPECT_TRUE(agent.unregisterService().ok);
    EXPECT_TRUE(systemctl.calls.empty());
}

struct FailureCase {
    const char* name;
    const char* failingVerb;  // empty: no manager at all
    QString description;
};

// Makes gtest print the case name rather than the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedRegistration : public AgentService, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRegistration, LeavesNoUnitFilesAndSaysWhy) {
    // A named verb is made to fail in the fake; an empty one instead simulates a user manager that
    // is not running.
    if (*GetParam().failingVerb) systemctl.failures.insert(QString::fromLatin1(GetParam().failingVerb), 1);
    else systemctl.managerRunning = false;

    const auto result = agent.registerService();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorDescription, GetParam().description);
    // Even when enable fails after the reload has already succeeded, neither unit file may be left
    // behind.
    EXPECT_FALSE(QFile::exists(unitFile(service)));
    EXPECT_FALSE(QFile::exists(unitFile(socket)));
    EXPECT_EQ(agent.status(), Status::notRegistered);
}

// Each message is "systemctl --user", the arguments, then the manager's error. With no manager,
// daemon-reload is the first call to fail.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedRegistration,
    ::testing::Values(
        FailureCase{"NoUserManager", "",
                    QStringLiteral("systemctl --user daemon-reload: Failed to connect to bus: No medium found")},
        FailureCase{"ReloadRefused", "daemon-reload",
                    QStringLiteral("systemctl --user daemon-reload: Failed to daemon-reload: Access denied")},
        FailureCase{"EnableRefused", "enable",
                    QStringLiteral("systemctl --user enable --now ro.mirovance.korvalith.helper.socket: "
                                   "Failed to enable: Access denied")}),
    [](const auto& info) { return std::string(info.param.name); });

// Enabled needs all three: the socket enabled, the manager running and the service file present.
// Taking away any one of them gives notRegistered.
TEST_F(AgentService, StatusFollowsTheManager) {
    ASSERT_TRUE(agent.registerService().ok);
    EXPECT_EQ(agent.status(), Status::enabled);
    systemctl.enabled.remove(socket);
    EXPECT_EQ(agent.status(), Status::notRegistered);
    systemctl.enabled.insert(socket);
    systemctl.managerRunning = false;
    EXPECT_EQ(agent.status(), Status::notRegistered);
    systemctl.managerRunning = true;
    QFile::remove(unitFile(service));
    EXPECT_EQ(agent.status(), Status::notRegistered);
}

// Another label yields notFound, and registering it fails without any systemctl call.
TEST_F(AgentService, ALabelTheProgramHasNoUnitsForIsNotFound) {
    SystemdAgentService other(systemctl, QStringLiteral("ro.mirovance.korvalith.other"), QStringLiteral("/opt/k/bin/Korvalith"));
    EXPECT_EQ(other.status(), Status::notFound);
    EXPECT_FALSE(other.registerService().ok);
    EXPECT_TRUE(systemctl.calls.empty());
}

struct ExecCase {
    const char* name;
    QString path;
    std::optional<QString> execStart;
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecStartPath : public ::testing::TestWithParam<ExecCase> {};

// nullopt means the path is refused outright.
TEST_P(ExecStartPath, QuotesWhatSystemdTakesAndRefusesWhatItCannot) {
    EXPECT_EQ(platform::systemd::execStartPath(GetParam().path), GetParam().execStart);
}

// '%' is doubled because systemd reads %x as a specifier, while '$' is kept as written. Relative
// paths, quotes, backslashes and newlines are refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExecStartPath,
    ::testing::Values(
        ExecCase{"Plain", QStringLiteral("/usr/bin/Korvalith"), QStringLiteral("\"/usr/bin/Korvalith\"")},
        ExecCase{"Spaces", QStringLiteral("/home/ana/My Apps/Korvalith"), QStringLiteral("\"/home/ana/My Apps/Korvalith\"")},
        ExecCase{"PercentIsDoubled", QStringLiteral("/opt/100%/Korvalith"), QStringLiteral("\"/opt/100%%/Korvalith\"")},
        ExecCase{"DollarStays", QStringLiteral("/opt/$HOME/Korvalith"), QStringLiteral("\"/opt/$HOME/Korvalith\"")},
        ExecCase{"NonAscii", QStringLiteral("/home/ștefan/Korvalith"), QStringLiteral("\"/home/ștefan/Korvalith\"")},
        ExecCase{"Relative", QStringLiteral("bin/Korvalith"), std::nullopt},
        ExecCase{"DoubleQuote", QStringLiteral("/opt/a\"b/Korvalith"), std::nullopt},
        ExecCase{"SingleQuote", QStringLiteral("/opt/a'b/Korvalith"), std::nullopt},
        ExecCase{"Backslash", QStringLiteral("/opt/a\\b/Korvalith"), std::nullopt},
        ExecCase{"Newline", QStringLiteral("/opt/a\nb/Korvalith"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusal comes first: no unit file is written and systemctl is never called. The message quotes
// the path as given.
TEST_F(AgentService, PathSystemdCannotRunIsRefusedBeforeAnythingIsWritten) {
    SystemdAgentService quoted(systemctl, label, QStringLiteral("/opt/a\"b/Korvalith"));
    const auto result = quoted.registerService();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorDescription, QStringLiteral("systemd cannot run an executable at this path: /opt/a\"b/Korvalith"));
    EXPECT_FALSE(QFile::exists(unitFile(service)));
    EXPECT_TRUE(systemctl.calls.empty());
}

// systemd's own parser reads the units we write: the executable it finds is
// exactly the one we named, for every path it accepts at all.
class UnitsReadBySystemd : public AgentService, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnitsReadBySystemd, NameTheExactExecutable) {
    // Without systemd-analyze on the machine, the test skips rather than fails.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const QString folder = scratch.file(QString::fromUtf8(GetParam()));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString executable = folder + QStringLiteral("/Korvalith");
    // Copying /bin/true gives verify a real executable at the odd path.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), executable));
    SystemdAgentService named(systemctl, label, executable);
    ASSERT_TRUE(named.registerService().ok);

    const auto verify = [&] {
        // verify parses both written units as user units; --man=no skips the man page checks, and
        // the 30s limit bounds the run.
        return platform::CommandRunner::system().run(
            analyze, {QStringLiteral("verify"), QStringLiteral("--user"), QStringLiteral("--man=no"), unitFile(service), unitFile(socket)},
            30s);
    };
    platform::CommandResult result = verify();
    // A run that did not finish has no meaningful exit code, so that is checked first.
    ASSERT_TRUE(result.finished());
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();

    // And the check can fail: without the executable systemd names the path it read.
    QFile::remove(executable);
    // With the executable gone, verify must fail and name the exact path it parsed. This proves
    // the earlier pass was not vacuous.
    result = verify();
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(QString::fromUtf8(result.standardError).contains(QStringLiteral("Command ") + executable + QStringLiteral(" is not executable")))
        << result.standardError.toStdString();
}

// The folder names hold specifier, variable, separator, brace and non-ASCII characters that
// systemd could otherwise rewrite. "100%" must be written as "100%%" to reach the same folder.
INSTANTIATE_TEST_SUITE_P(Folders, UnitsReadBySystemd,
                         ::testing::Values("plain", "with space", "100%", "%h", "$HOME", "${HOME}", "semi;colon",
                                           "ștefan {x}"));
