#pragma once

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "agent/foundation/TokenProvisioner.h"
#include "platform/tokens/DriverRegistry.h"
#include "tests/fakes/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// The fake clock with two additions: the test may register the driver at a
// chosen moment, seen by the first attempt after a sleep that reaches it; and
// it may hold every sleep of one length until it lets them go.
class DriverTimelineClock final : public platform::Clock {
public:
    QDateTime now() const override { return fake.now(); }
    std::chrono::steady_clock::time_point monotonic() const override { return fake.monotonic(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        while (held && *held == duration) {
            QTimer poll;
            poll.setSingleShot(true);
            poll.start(1);
            co_await poll;
        }
        co_await fake.sleep(duration);
        if (atElapsed && fake.elapsed() >= *atElapsed && onReached) {
            atElapsed.reset();
            onReached();
        }
    }
    void sleepBlocking(std::chrono::milliseconds duration) override { fake.sleepBlocking(duration); }

    FakeClock fake;
    std::optional<std::chrono::milliseconds> held;
    std::optional<std::chrono::milliseconds> atElapsed;
    std::function<void()> onReached;
};

// Module folders, certificate folder and clock of one test; the process-wide
// settings go back afterwards. Every test of the process shares the data
// folder, so each starts without certificates and without a token
// configuration, whatever an earlier test left.
class ProvisionerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        clearPublication();
        QDir().mkpath(userModules());
        platform::tokens::setModuleFoldersOverride(QStringList{userModules(), systemModules()});
        TokenProvisioner::setClock(&clock);
        TokenProvisioner::backgroundResyncActive = false;
    }
    void TearDown() override {
        // A loop still running would sleep on a clock that is gone.
        EXPECT_FALSE(TokenProvisioner::backgroundResyncActive) << "a background loop outlived its test";
        TokenProvisioner::setClock(nullptr);
        platform::tokens::setModuleFoldersOverride(std::nullopt);
        clearPublication();
    }

    static void clearPublication() {
        const QString configuration = tokenconfiguration::path();
        if (QFileInfo(configuration).isDir()) QDir(configuration).removeRecursively();
        else QFile::remove(configuration);
        QDir(CertificateManager::certificateDir()).removeRecursively();
    }

    static std::optional<TokenConfiguration> published() {
        return TokenConfiguration::readFile(tokenconfiguration::path().toStdString());
    }

    static std::vector<std::string> publishedNames() {
        std::vector<std::string> names;
        if (const auto configuration = published())
            for (const auto& container : configuration->containers) names.push_back(container.objectID);
        return names;
    }

    QString userModules() const { return scratch.file(QStringLiteral("user/pkcs11/modules")); }
    QString systemModules() const { return scratch.file(QStringLiteral("system/modules")); }

    void registerDriver(const QString& identifier = TokenProvisioner::driverIdentifier) {
        testsupport::writeAll(userModules() + u'/' + identifier + QStringLiteral(".module"),
                              "module: libkorvalith-pkcs11.so\n");
    }
    void registerDriverAt(std::chrono::milliseconds elapsed) {
        clock.atElapsed = elapsed;
        clock.onReached = [this] { registerDriver(); };
    }

    testsupport::ScratchDir scratch;
    DriverTimelineClock clock;
};

// Runs a task to its end and hands back what it threw, if anything (QCoro's
// waitFor would never return from a task that throws).
struct Outcome {
    std::exception_ptr thrown;
};

inline QCoro::Task<Outcome> capture(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}

inline std::exception_ptr runToEnd(QCoro::Task<> task) { return QCoro::waitFor(capture(std::move(task))).thrown; }
