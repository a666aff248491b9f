#include "tests/support/QtPrinters.h"
#include "tests/support/LogCapture.h"
#include "tests/publication/ProvisionerFixture.h"

#include "agent/foundation/TokenConfigurationFile.h"
#include "tests/fakes/ManualClock.h"

#include <QScopeGuard>

namespace {

using namespace std::chrono_literals;

QStringList notYetLines(int attempts) {
    QStringList lines;
    for (int attempt = 1; attempt <= attempts; ++attempt)
        lines << QStringLiteral("INFO CTK: driver configuration not yet available (attempt %1) — retrying in 1s")
                     .arg(attempt);
    return lines;
}

QStringList filtered(const QStringList& lines, const QString& prefix) {
    QStringList kept;
    for (const QString& line : lines)
        if (line.startsWith(prefix)) kept << line;
    return kept;
}

class ProvisionWithRetry : public ProvisionerFixture {};

TEST_F(ProvisionWithRetry, ADriverThatNeverComesGivesElevenAttemptsInTenSeconds) {
    ASSERT_FALSE(QFileInfo::exists(tokenconfiguration::path()));
    LogCapture log;
    const auto thrown = runToEnd(TokenProvisioner::provisionWithRetry(10s));

    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), TokenProvisioner::ProvisioningError);
    EXPECT_EQ(clock.fake.sleeps, std::vector<std::chrono::milliseconds>(10, 1s));
    EXPECT_EQ(filtered(log.lines(), QStringLiteral("INFO CryptoTokenKit driver configurations:")).size(), 11);
    EXPECT_EQ(filtered(log.lines(), QStringLiteral("INFO CTK:")), notYetLines(10));
    EXPECT_FALSE(QFile::exists(tokenconfiguration::path()));
}

TEST_F(ProvisionWithRetry, ADriverRegisteredBetweenTheSecondAndThirdAttemptIsTakenOnTheThird) {
    registerDriverAt(1500ms);
    LogCapture log;
    const auto thrown = runToEnd(TokenProvisioner::provisionWithRetry(10s));

    EXPECT_FALSE(thrown);
    EXPECT_EQ(clock.fake.sleeps, std::vector<std::chrono::milliseconds>(2, 1s));
    EXPECT_EQ(filtered(log.lines(), QStringLiteral("INFO CTK:")),
              notYetLines(2) << QStringLiteral("INFO CTK: driver configuration appeared on attempt 3."));
    EXPECT_TRUE(QFile::exists(tokenconfiguration::path()));
}

TEST_F(ProvisionWithRetry, ARegisteredDriverPublishesAtOnceWithoutRetryLines) {
    registerDriver();
    LogCapture log;
    EXPECT_FALSE(runToEnd(TokenProvisioner::provisionWithRetry(10s)));
    EXPECT_TRUE(clock.fake.sleeps.empty());
    EXPECT_TRUE(filtered(log.lines(), QStringLiteral("INFO CTK:")).isEmpty());
}

TEST_F(ProvisionWithRetry, AFailedWriteEndsAtOnceAndIsNeverLoggedAsPublished) {
    registerDriver();
    // A folder where the file goes: the rename fails.
    ASSERT_TRUE(QDir().mkpath(tokenconfiguration::path()));
    ASSERT_TRUE(QFileInfo(tokenconfiguration::path()).isDir());
    LogCapture log;
    const auto thrown = runToEnd(TokenProvisioner::provisionWithRetry(10s));

    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), TokenProvisioner::ConfigurationWriteError);
    EXPECT_TRUE(clock.fake.sleeps.empty());
    EXPECT_TRUE(filtered(log.lines(), QStringLiteral("INFO Published")).isEmpty());
}

class BackgroundResync : public ProvisionerFixture {
protected:
    void waitForTheLoop() {
        ASSERT_TRUE(testsupport::spinUntil([] { return !TokenProvisioner::backgroundResyncActive; }));
    }
};

const QString gaveUp =
    QStringLiteral("ERROR CTK: înregistrarea nu a reușit nici după o oră — renunț la reîncercarea în fundal");
const QString succeeded = QStringLiteral("INFO CTK: înregistrare reușită din bucla de fundal");

TEST_F(BackgroundResync, TriesEveryFifteenSecondsForAnHourThenGivesUpOnce) {
    LogCapture log;
    ASSERT_TRUE(TokenProvisioner::startBackgroundResyncIfIdle());
    EXPECT_TRUE(TokenProvisioner::backgroundResyncActive);
    waitForTheLoop();

    // The deadline is checked before each sleep: attempts at 15 s, 30 s, ... 3600 s.
    EXPECT_EQ(clock.fake.sleeps, std::vector<std::chrono::milliseconds>(240, 15s));
    EXPECT_EQ(filtered(log.lines(), QStringLiteral("INFO CryptoTokenKit driver configurations:")).size(), 240);
    EXPECT_EQ(log.count(gaveUp), 1);
    EXPECT_EQ(log.lines().last(), gaveUp);
}

TEST_F(BackgroundResync, EndsOnTheFirstAttemptThatFindsTheDriver) {
    registerDriverAt(40s);
    LogCapture log;
    ASSERT_TRUE(TokenProvisioner::startBackgroundResyncIfIdle());
    waitForTheLoop();

    EXPECT_EQ(clock.fake.sleeps, std::vector<std::chrono::milliseconds>(3, 15s));
    EXPECT_EQ(log.count(succeeded), 1);
    EXPECT_EQ(log.count(gaveUp), 0);
    EXPECT_TRUE(QFile::exists(tokenconfiguration::path()));
}

TEST_F(BackgroundResync, ASecondStartWhileOneRunsDoesNothingAndALaterStartBeginsANewHour) {
    LogCapture log;
    ASSERT_TRUE(TokenProvisioner::startBackgroundResyncIfIdle());
    EXPECT_FALSE(TokenProvisioner::startBackgroundResyncIfIdle());
    EXPECT_FALSE(TokenProvisioner::startBackgroundResyncIfIdle());
    waitForTheLoop();
    EXPECT_EQ(clock.fake.sleeps.size(), 240u) << "one loop, not two or three";
    EXPECT_EQ(log.count(gaveUp), 1);

    const auto firstEnded = clock.fake.elapsed();
    registerDriverAt(firstEnded + 30min);
    ASSERT_TRUE(TokenProvisioner::startBackgroundResyncIfIdle());
    waitForTheLoop();
    EXPECT_EQ(log.count(succeeded), 1) << "the new loop has its own hour";
    EXPECT_EQ(clock.fake.elapsed() - firstEnded, 30min);
}

// The agent's quit stops the loop: its wait ends at once, no attempt follows,
// and a later start begins a loop of its own.
TEST_F(BackgroundResync, AStopEndsTheLoopAtOnceWithNothingLeftWaiting) {
    ManualClock manual;
    TokenProvisioner::setClock(&manual);
    const auto restore = qScopeGuard([&] { TokenProvisioner::setClock(&clock); });
    const QString attempt = QStringLiteral("INFO CryptoTokenKit driver configurations:");
    LogCapture log;
    ASSERT_TRUE(TokenProvisioner::startBackgroundResyncIfIdle());
    manual.advance(15s);
    ASSERT_EQ(filtered(log.lines(), attempt).size(), 1);
    ASSERT_EQ(manual.pendingSleeps(), 1);

    TokenProvisioner::stopBackgroundResync();
    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive);
    EXPECT_EQ(manual.pendingSleeps(), 0);
    registerDriver();
    manual.advance(2h);
    EXPECT_EQ(filtered(log.lines(), attempt).size(), 1);
    EXPECT_EQ(log.count(succeeded) + log.count(gaveUp), 0);
    EXPECT_FALSE(QFile::exists(tokenconfiguration::path()));

    ASSERT_TRUE(TokenProvisioner::startBackgroundResyncIfIdle());
    manual.advance(15s);
    EXPECT_EQ(log.count(succeeded), 1);
    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive);
    EXPECT_TRUE(QFile::exists(tokenconfiguration::path()));
}

}  // namespace
