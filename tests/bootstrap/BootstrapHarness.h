/*
 * Test fixture for HelperBootstrap on Linux. It gives each test a scratch XDG_CONFIG_HOME and
 * XDG_RUNTIME_DIR, fixes the display and session variables, and writes a small file as the
 * installed executable under prefix/bin. The real launchctl and service-management layers are
 * built over a FakeSystemctl that runs on a FakeClock. environment() gathers these, together with
 * fake notifications and a fake reopen service, and every bootstrap() call builds a new
 * HelperBootstrap from it. Helpers read and write preferences, name unit and autostart paths under
 * the scratch config, and list the fake times of detached start calls.
 */
#pragma once

#include "agent/core/HelperBootstrap.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/launchctl/Launchctl.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "platform/settings/Preferences.h"
#include "tests/bootstrap/BootstrapSupport.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakeDistributedNotificationCenter.h"
#include "tests/fakes/FakeReopenService.h"
#include "tests/fakes/FakeSystemctl.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>
#include <memory>

namespace bootstrap_test {

// Unit names; unitFile() places their files under the scratch config folder.
inline const QString serviceUnit = QStringLiteral("ro.mirovance.korvalith.helper.service");
inline const QString socketUnit = QStringLiteral("ro.mirovance.korvalith.helper.socket");

// A private config and runtime folder, an installed executable, and the real
// systemd, launchctl and autostart layers over the in-memory systemctl.
class BootstrapTest : public ::testing::Test {
protected:
    // Initializers run in declaration order: scratch is declared above the ScopedEnv members, so
    // it exists before mkdir() creates the config and runtime folders inside it.
    BootstrapTest()
        : config_("XDG_CONFIG_HOME", mkdir(QStringLiteral("config"))),
          runtime_("XDG_RUNTIME_DIR", mkdir(QStringLiteral("runtime"))),
          display_("DISPLAY", ":7"),
          wayland_("WAYLAND_DISPLAY", QByteArray()),
          xauthority_("XAUTHORITY", QByteArray()),
          desktop_("XDG_CURRENT_DESKTOP", QByteArray()),
          sessionType_("XDG_SESSION_TYPE", QByteArray()) {
        prefix = scratch.file(QStringLiteral("prefix"));
        executable = prefix + QStringLiteral("/bin/Korvalith");
        QDir().mkpath(prefix + QStringLiteral("/bin"));
        // This content is 17 bytes, the size the fingerprint tests expect.
        testsupport::writeAll(executable, QByteArray("the agent's bytes"));
        // Clears any info-file override so the versions come from the default lookup. The
        // destructor clears it again, so an override set by one test does not carry into the next.
        platform::bundle::setInfoPathOverride(QString());
        // Both layers are built over the same FakeSystemctl, whose recorded calls kickTimes()
        // reads.
        launchctl = platform::makeSystemctlLaunchctl(systemctl);
        services = platform::makeServiceManagement(systemctl, executable);
    }
    ~BootstrapTest() override { platform::bundle::setInfoPathOverride(QString()); }

    HelperBootstrap::Environment environment() {
        // Aggregate order: clock, launchctl, service management, notifications, bundle path,
        // executable path. reopen is not among those and is set separately.
        HelperBootstrap::Environment environment{&clock, launchctl.get(), services.get(), &notifications, prefix, executable};
        environment.reopen = &reopen;
        return environment;
    }
    // Each call builds a new HelperBootstrap from the current members, so a test can change the
    // fakes between calls.
    HelperBootstrap bootstrap() { return HelperBootstrap(environment()); }

    static QVariant preference(const QString& key) { return platform::preferences()->value(key); }
    static void setPreference(const QString& key, const QVariant& value) { platform::preferences()->setValue(key, value); }
    static void removePreference(const QString& key) { platform::preferences()->remove(key); }

    QString unitFile(const QString& unit) const { return scratch.file(QStringLiteral("config/systemd/user/")) + unit; }
    QString autostartEntry() const { return scratch.file(QStringLiteral("config/autostart/ro.mirovance.korvalith.desktop")); }

    // Detached "start" calls, at their fake times.
    std::vector<std::chrono::milliseconds> kickTimes() const {
        std::vector<std::chrono::milliseconds> times;
        for (const auto& call : systemctl.calls) {
            // Only calls that are detached and whose first argument is "start" count, collected in
            // call order with the fake-clock time each was made at.
            if (call.detached && call.arguments.value(0) == QLatin1String("start")) times.push_back(call.at);
        }
        return times;
    }

    testsupport::ScratchDir scratch;

private:
    // Creates scratch/name and returns its path as UTF-8 for a ScopedEnv; it runs inside the
    // constructor's initializers, so it needs scratch built first.
    QByteArray mkdir(const QString& name) {
        QDir().mkpath(scratch.file(name));
        return scratch.file(name).toUtf8();
    }
    ScopedEnv config_, runtime_, display_, wayland_, xauthority_, desktop_, sessionType_;

protected:
    QString prefix;
    QString executable;
    FakeClock clock;
    // Takes the clock's address, so clock must be declared above it.
    FakeSystemctl systemctl{&clock};
    // Declared after systemctl and clock, so these are destroyed before the objects they were made
    // from.
    std::unique_ptr<platform::Launchctl> launchctl;
    std::unique_ptr<platform::ServiceManagement> services;
    FakeDistributedNotificationCenter notifications;
    FakeReopenService reopen;
};

}  // namespace bootstrap_test
