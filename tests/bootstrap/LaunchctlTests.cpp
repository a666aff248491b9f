#include "platform/launchctl/Launchctl.h"
#include "platform/servicemanagement/SystemdAgentService.h"
#include "tests/bootstrap/BootstrapSupport.h"
#include "tests/fakes/FakeSystemctl.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using bootstrap_test::ScopedEnv;
using platform::Launchctl;

namespace {

const QString label = QStringLiteral("ro.mirovance.korvalith.helper");

class SystemctlLaunchctl : public ::testing::Test {
protected:
    SystemctlLaunchctl() : config_("XDG_CONFIG_HOME", scratch.path().toUtf8()) {}

    void registerAgent() {
        platform::SystemdAgentService agent(systemctl, label, QStringLiteral("/opt/k/bin/Korvalith"));
        ASSERT_TRUE(agent.registerService().ok);
        systemctl.calls.clear();
    }

    testsupport::ScratchDir scratch;
    ScopedEnv config_;
    FakeSystemctl systemctl;
    std::unique_ptr<Launchctl> launchctl = platform::makeSystemctlLaunchctl(systemctl);
};

}  // namespace

TEST_F(SystemctlLaunchctl, KickstartStartsTheServiceWithoutWaiting) {
    registerAgent();
    const Launchctl::Run run = launchctl->kickstart(label);
    EXPECT_TRUE(run.launched);
    ASSERT_EQ(systemctl.calls.size(), 1u);
    EXPECT_TRUE(systemctl.calls[0].detached);
    EXPECT_EQ(systemctl.commandLines(), QStringList{QStringLiteral("start --no-block ro.mirovance.korvalith.helper.service")});
    EXPECT_TRUE(systemctl.running.contains(QStringLiteral("ro.mirovance.korvalith.helper.service")));

    systemctl.cannotLaunch = true;
    const Launchctl::Run failed = launchctl->kickstart(label);
    EXPECT_FALSE(failed.launched);
    EXPECT_EQ(failed.launchError, QStringLiteral("systemctl: No such file or directory"));
}

TEST_F(SystemctlLaunchctl, PrintSaysRunningAndThePidOnlyWhileTheAgentRuns) {
    registerAgent();
    EXPECT_EQ(launchctl->print(label).standardOutput, QByteArray("state = not running\n"));
    launchctl->kickstart(label);
    const Launchctl::Run run = launchctl->print(label);
    EXPECT_TRUE(run.launched);
    EXPECT_EQ(run.standardOutput, QByteArray("state = running\npid = 4242\n"));
    EXPECT_EQ(systemctl.commandLines().constLast(),
              QStringLiteral("show --property=ActiveState,MainPID ro.mirovance.korvalith.helper.service"));
}

TEST_F(SystemctlLaunchctl, PrintWithoutAManagerSaysNothing) {
    systemctl.managerRunning = false;
    const Launchctl::Run run = launchctl->print(label);
    EXPECT_TRUE(run.standardOutput.isEmpty());
}

TEST_F(SystemctlLaunchctl, BootoutStopsServiceAndSocket) {
    registerAgent();
    launchctl->kickstart(label);
    systemctl.calls.clear();

    const Launchctl::Run run = launchctl->bootout(label);

    EXPECT_TRUE(run.launched);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(systemctl.commandLines(),
              QStringList{QStringLiteral("stop ro.mirovance.korvalith.helper.service ro.mirovance.korvalith.helper.socket")});
    EXPECT_TRUE(systemctl.running.isEmpty());
}

TEST_F(SystemctlLaunchctl, BootoutOfNothingLoadedReportsWhatLaunchctlWould) {
    EXPECT_EQ(launchctl->bootout(label).exitStatus, Launchctl::notLoadedStatus);
    systemctl.managerRunning = false;
    EXPECT_EQ(launchctl->bootout(label).exitStatus, 1);
}

TEST_F(SystemctlLaunchctl, BootoutThatHangsIsAFailedLaunch) {
    registerAgent();
    systemctl.stopHangs = true;
    const Launchctl::Run run = launchctl->bootout(label);
    EXPECT_FALSE(run.launched);
    EXPECT_TRUE(run.launchError.startsWith(QStringLiteral("systemctl --user stop ro.mirovance.korvalith.helper.service")));
}

TEST_F(SystemctlLaunchctl, ImportsOnlyVariablesThatAreSet) {
    ScopedEnv display("DISPLAY", ":1");
    ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
    EXPECT_TRUE(launchctl->importEnvironment({QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY")}));
    EXPECT_EQ(systemctl.commandLines(), QStringList{QStringLiteral("import-environment DISPLAY")});
    EXPECT_EQ(systemctl.importedEnvironment.value(QStringLiteral("DISPLAY")), QStringLiteral(":1"));
}

TEST_F(SystemctlLaunchctl, NothingToImportAsksNothing) {
    // Without names systemctl would copy this process's whole environment.
    ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
    EXPECT_TRUE(launchctl->importEnvironment({QStringLiteral("WAYLAND_DISPLAY")}));
    EXPECT_TRUE(systemctl.calls.empty());
}

// Each unit on its own: systemctl refuses a whole list when one of them does
// not exist, and only what is set to start is disabled.
TEST_F(SystemctlLaunchctl, DisableSwitchesOffWhatIsSetToStartAndOnlyThat) {
    const QString service = QStringLiteral("ro.mirovance.korvalith.helper.service");
    const QString socket = QStringLiteral("ro.mirovance.korvalith.helper.socket");
    const struct {
        const char* name;
        QSet<QString> loaded;
        QSet<QString> enabled;
        int status;
        QStringList disabled;
    } rows[] = {
        {"both", {service, socket}, {service, socket}, 0, {service, socket}},
        {"serviceWithoutSocket", {service}, {service}, 0, {service}},
        {"socketOnly", {service, socket}, {socket}, 0, {socket}},
        {"noneEnabled", {service, socket}, {}, Launchctl::notLoadedStatus, {}},
        {"noUnits", {}, {}, Launchctl::notLoadedStatus, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        systemctl.calls.clear();
        systemctl.loaded = row.loaded;
        systemctl.enabled = row.enabled;
        const Launchctl::Run run = launchctl->disable(label);
        EXPECT_TRUE(run.launched);
        EXPECT_EQ(run.exitStatus, row.status);
        EXPECT_TRUE(systemctl.enabled.isEmpty());
        QStringList disables;
        for (const QString& line : systemctl.commandLines())
            if (line.startsWith(QLatin1String("disable "))) disables << line.mid(8);
        EXPECT_EQ(disables, row.disabled);
    }
}

TEST_F(SystemctlLaunchctl, ADisableThatFailsSaysWhy) {
    systemctl.loaded = {QStringLiteral("ro.mirovance.korvalith.helper.service")};
    systemctl.enabled = systemctl.loaded;
    systemctl.failures.insert(QStringLiteral("disable"), 1);
    const Launchctl::Run run = launchctl->disable(label);
    EXPECT_TRUE(run.launched);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.launchError, QStringLiteral("systemctl --user disable ro.mirovance.korvalith.helper.service: "
                                              "Failed to disable: Access denied"));
}
