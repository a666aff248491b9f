/*
 * Tests the cleanup left behind by a predecessor program: it copies its preferences once, stops
 * its service only when that service runs, deletes its secret-store items with a cap per launch
 * and one shared deadline, removes its data and log folders only inside the home without following
 * links, and offers once to move its desktop entries to the Trash. Each test gets a scratch home
 * with the XDG variables pointed into it, plus fakes for the service manager, the workspace and
 * the secret store. Results are read from captured log lines, fake counters and the files left on
 * disk. A few tests build their own cleanup over a systemctl-backed service manager or the system
 * workspace.
 */
#include "agent/core/LegacyCleanup.h"
#include "agent/foundation/Localizer.h"
#include "platform/launchctl/Launchctl.h"
#include "platform/settings/Preferences.h"
#include "platform/workspace/Workspace.h"
#include "tests/fakes/FakeLaunchctl.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/FakeSystemctl.h"
#include "tests/fakes/FakeWorkspace.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testsupport::ScopedEnv;
using testsupport::ScratchDir;

namespace {

// The predecessor's preference suite, read by the copy and used as the key under which the fake
// workspace lists its desktop entries.
const QString suiteName = QStringLiteral("ro.mirovance.vqz");
// Prefix every cleanup log line carries; the expected lines below spell it out in full.
const QString logPrefix = QStringLiteral("Tesmerin (vechi): ");

// Parent folders are made first. A failed assertion here ends only this helper, not the calling
// test, as gtest does for fatal failures in helpers.
void makeFile(const QString& path, const QByteArray& content = "x") {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    testsupport::writeAll(path, content);
}

// A symbolic link at the given path, pointing at target; the target need not exist, as the
// dangling-link test relies on.
void makeLink(const QString& target, const QString& link) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(link).absolutePath()));
    ASSERT_TRUE(QFile::link(target, link));
}

// exists() follows links, so a dangling link reports false; isSymLink() counts the link itself as
// present.
bool present(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Returns the first visible message box among the top-level widgets, or null when none is open;
// tests assume at most one alert at a time.
QMessageBox* openAlert() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible()) return box;
    }
    return nullptr;
}

// Matches the exact button text; null if no button has it or if the match is not a push button.
QPushButton* button(QMessageBox* box, const QString& text) {
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == text) return qobject_cast<QPushButton*>(candidate);
    }
    return nullptr;
}

// A home of its own for every test: preferences, folders and desktop entries
// start empty whatever ran before.
class LegacyCleanupTest : public ::testing::Test {
protected:
    // Members are built in declaration order: logFile_ is read before any variable changes, and
    // scratch comes before the ScopedEnv members, whose values call path() and so need scratch to
    // exist already.
    LegacyCleanupTest()
        : logFile_(LogUtils::logFilePath()),
          home_("HOME", scratch.path().toUtf8()),
          config_("XDG_CONFIG_HOME", path(".config").toUtf8()),
          data_("XDG_DATA_HOME", path(".local/share").toUtf8()),
          state_("XDG_STATE_HOME", path(".local/state").toUtf8()),
          configDirs_("XDG_CONFIG_DIRS", path("etc/xdg").toUtf8()) {}

    // Alerts left open by the trash-offer tests are closed, and the pending deferred deletions are
    // then delivered so no widget survives into the next test.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(widget)) widget->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Joins a path relative to this test's scratch home, which is also HOME while the fixture
    // lives.
    QString path(const char* relative) const { return scratch.path() + u'/' + QString::fromUtf8(relative); }

    // Writes keys into the predecessor's suite and syncs, so the suite's file is on disk before
    // the cleanup reads it.
    void writeSuite(const QVariantMap& values) {
        const auto suite = platform::preferenceSuite(suiteName);
        for (auto it = values.begin(); it != values.end(); ++it) suite->setValue(it.key(), it.value());
        suite->sync();
    }

    // A key that is absent reads as false, so an unset flag and one set to false cannot be told
    // apart here.
    static bool preference(const QString& key) { return platform::preferences()->value(key).toBool(); }

    // The log stays where the process first put it, outside this home.
    std::string logFile_;
    ScratchDir outside;  // made before HOME moves, so it lies outside the home
    ScratchDir scratch;
    ScopedEnv home_;
    ScopedEnv config_;
    ScopedEnv data_;
    ScopedEnv state_;
    ScopedEnv configDirs_;
    // The fixture's own cleanup uses these two fakes; cleanup is declared after them so they exist
    // when it is built.
    FakeLaunchctl launchctl;
    FakeWorkspace workspace;
    FakeSecretStore secrets;
    // Declared after secrets, so it is built after the fake it is given and destroyed before it.
    ScopedSecretStore installedSecrets{secrets};
    LegacyCleanup cleanup{{&launchctl, &workspace}};
};

// --- preferences carried over ------------------------------------------------

struct CopyCase {
    const char* name;
    // Written only when not empty, so the empty case tests a suite that does not exist at all.
    QVariantMap suite;      // empty: no suite file at all
    QVariantMap ownBefore;  // the new keys already set
    QVariantMap ownAfter;   // the new keys afterwards (absent: not set)
    friend std::ostream& operator<<(std::ostream& os, const CopyCase& c) { return os << c.name; }
};

class PreferenceCopy : public LegacyCleanupTest, public ::testing::WithParamInterface<CopyCase> {};

// For both of the program's own keys, presence and value must match ownAfter exactly, so a key
// copied when it should not be fails just as a missing copy does.
TEST_P(PreferenceCopy, CarriesOverWhatTheUserHasNotSetAgain) {
    const CopyCase& c = GetParam();
    if (!c.suite.isEmpty()) writeSuite(c.suite);
    for (auto it = c.ownBefore.begin(); it != c.ownBefore.end(); ++it) platform::preferences()->setValue(it.key(), it.value());

    // The copied-flag must be set in every case, including a missing suite, so the copy is never
    // attempted again.
    cleanup.copyLegacyPreferencesOnce();

    EXPECT_TRUE(preference(LegacyCleanup::prefsCopiedKey));
    const auto own = platform::preferences();
    for (const char* key : {"KorvalithLanguageOverride", "KorvalithSuppressWelcome"}) {
        SCOPED_TRACE(key);
        const QString name = QString::fromLatin1(key);
        EXPECT_EQ(own->contains(name), c.ownAfter.contains(name));
        EXPECT_EQ(own->value(name).toString(), c.ownAfter.value(name).toString());
    }
}

// Cases: a key missing on our side is copied; one we already set is kept while the other key is
// still copied; a stored false counts as set; a predecessor key with no counterpart is not copied;
// no suite copies nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferenceCopy,
    ::testing::Values(
        CopyCase{"LanguageFromThePredecessor",
                 {{"TesmerinLanguageOverride", "ro"}},
                 {},
                 {{"KorvalithLanguageOverride", "ro"}}},
        CopyCase{"OwnLanguageKept",
                 {{"TesmerinLanguageOverride", "ro"}, {"TesmerinSuppressWelcome", true}},
                 {{"KorvalithLanguageOverride", "en"}},
                 {{"KorvalithLanguageOverride", "en"}, {"KorvalithSuppressWelcome", true}}},
        CopyCase{"OwnFalseCountsAsSet",
                 {{"TesmerinSuppressWelcome", true}},
                 {{"KorvalithSuppressWelcome", false}},
                 {{"KorvalithSuppressWelcome", false}}},
        CopyCase{"OtherPredecessorKeysStay", {{"TesmerinRememberPIN", true}}, {}, {}},
        CopyCase{"NoSuite", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The override is cleared first, so the language can become Romanian only through the copied
// preference.
TEST_F(LegacyCleanupTest, TheCopiedLanguageIsTheInterfaceLanguage) {
    Localizer::shared().setLanguageOverride(std::nullopt);
    writeSuite({{"TesmerinLanguageOverride", "ro"}});
    cleanup.copyLegacyPreferencesOnce();
    EXPECT_EQ(Localizer::shared().currentLanguage(), AppLanguage::romanian);
}

// After the first copy our language key is removed and the suite is changed; the second call must
// still copy nothing, because the copied-flag alone decides.
TEST_F(LegacyCleanupTest, ASecondLaunchNeverCopiesAgain) {
    writeSuite({{"TesmerinLanguageOverride", "ro"}});
    cleanup.copyLegacyPreferencesOnce();
    platform::preferences()->remove(QStringLiteral("KorvalithLanguageOverride"));
    writeSuite({{"TesmerinLanguageOverride", "en"}, {"TesmerinSuppressWelcome", true}});

    cleanup.copyLegacyPreferencesOnce();

    EXPECT_FALSE(platform::preferences()->contains(QStringLiteral("KorvalithLanguageOverride")));
    EXPECT_FALSE(platform::preferences()->contains(QStringLiteral("KorvalithSuppressWelcome")));
}

// The flag is set even though reading failed, so a broken suite is not read again at every launch.
TEST_F(LegacyCleanupTest, AnUnreadableSuiteCopiesNothingAndIsNotRetried) {
    // A folder where the suite's file should be cannot be read as one.
    ASSERT_TRUE(QDir().mkpath(path(".config/ro.mirovance/ro.mirovance.vqz.conf")));
    cleanup.copyLegacyPreferencesOnce();
    EXPECT_TRUE(preference(LegacyCleanup::prefsCopiedKey));
    EXPECT_FALSE(platform::preferences()->contains(QStringLiteral("KorvalithLanguageOverride")));
}

// --- the predecessor's service ----------------------------------------------

struct AgentCase {
    const char* name;
    // The service manager's answer to the status query made before any stop.
    FakeLaunchctl::Run print;
    bool stopped;
    friend std::ostream& operator<<(std::ostream& os, const AgentCase& c) { return os << c.name; }
};

class LegacyAgent : public LegacyCleanupTest, public ::testing::WithParamInterface<AgentCase> {};

TEST_P(LegacyAgent, OnlyARunningServiceIsStopped) {
    // One queued answer for the status query; bootouts counts the stop requests that followed.
    launchctl.printAnswers = {GetParam().print};
    LogCapture log;
    cleanup.runEveryLaunch();
    EXPECT_EQ(launchctl.bootouts, GetParam().stopped ? 1 : 0);
    EXPECT_EQ(log.count(QStringLiteral("INFO Tesmerin (vechi): LaunchAgent oprit")), GetParam().stopped ? 1 : 0);
}

// The state line must read exactly "state = running" after trimming, on any line; a word that
// merely ends in "state", a failed query even with running text, and a manager that could not be
// launched all leave the service alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyAgent,
    ::testing::Values(
        AgentCase{"Running", FakeLaunchctl::printed("state = running\npid = 812\n"), true},
        AgentCase{"RunningWithoutPid", FakeLaunchctl::printed("state = running\n"), true},
        AgentCase{"RunningIndented", FakeLaunchctl::printed("pid = 812\n\t state = running \n"), true},
        AgentCase{"RunningOnlyInsideALine", FakeLaunchctl::printed("substate = running\n"), false},
        // The service manager also answers for a unit it does not know.
        AgentCase{"NotRunning", FakeLaunchctl::printed("state = not running\n"), false},
        AgentCase{"NoAnswer", FakeLaunchctl::printed(""), false},
        AgentCase{"PrintFailed", FakeLaunchctl::Run{true, {}, 1, "state = running\n"}, false},
        AgentCase{"CannotLaunch", FakeLaunchctl::Run{false, QStringLiteral("no systemctl"), 0, {}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stop is requested and logged once even when the stop command itself exits with status 1.
TEST_F(LegacyCleanupTest, AStoppedServiceIsStoppedEvenIfTheStopFails) {
    launchctl.printAnswers = {FakeLaunchctl::printed("state = running\n")};
    launchctl.bootoutAnswer = FakeLaunchctl::Run{true, {}, 1, {}};
    LogCapture log;
    cleanup.runEveryLaunch();
    EXPECT_EQ(launchctl.bootouts, 1);
    EXPECT_EQ(log.count(QStringLiteral("INFO Tesmerin (vechi): LaunchAgent oprit")), 1);
}

// --- secret items -------------------------------------------------------------

TEST_F(LegacyCleanupTest, EveryPredecessorItemGoesInOrderAndOursStay) {
    // Every predecessor item is stored once, plus one of ours and one under a predecessor account
    // name but an unrelated service; only exact service and account pairs from the list may go.
    for (const auto& item : LegacyCleanup::secretItems)
        secrets.items[{QString::fromLatin1(item.service), QString::fromLatin1(item.account)}] = "old";
    const FakeSecretStore::Key ours{QStringLiteral("ro.mirovance.korvalith.helper.credentials"), QStringLiteral("korvalith-user")};
    const FakeSecretStore::Key sameAccountOtherService{QStringLiteral("ro.mirovance.helper.other"), QStringLiteral("tesmerin-user")};
    secrets.items[ours] = "mine";
    secrets.items[sameAccountOtherService] = "unrelated";
    LogCapture log;

    cleanup.runEveryLaunch();

    // One line per deleted pair, in the order of LegacyCleanup::secretItems; that order is part of
    // what is checked.
    EXPECT_EQ(log.lines(),
              QStringList({
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.credentials/tesmerin-user"),
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.credentials/tesmerin-last-username"),
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.credentials/tesmerin-account-password"),
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.credentials/tesmerin-user-biometric-flag"),
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.remote-session/tesmerin-session"),
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.persistent-otp/tesmerin-user"),
                  QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.history-device-key/tesmerin-history"),
              }));
    // Only the two unrelated items remain out of nine stored.
    EXPECT_EQ(secrets.items.size(), 2u);
    EXPECT_EQ(secrets.items.count(ours), 1u);
    EXPECT_EQ(secrets.items.count(sameAccountOtherService), 1u);
}

struct DeletionCase {
    const char* name;
    int copies;
    int deleted;
    // A search finding nothing ends a row. Worked: three copies take three deletions and a fourth,
    // empty search, so four; twelve copies stop at ten deletions with no eleventh search, so ten.
    int searches;  // removeOne calls: no search after the tenth deletion
    friend std::ostream& operator<<(std::ostream& os, const DeletionCase& c) { return os << c.name; }
};

class KeychainDeletion : public LegacyCleanupTest, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(KeychainDeletion, TakesAtMostTenItemsOfOnePairPerLaunch) {
    const DeletionCase& c = GetParam();
    const QString service = QStringLiteral("ro.mirovance.helper.credentials");
    const QString account = QStringLiteral("tesmerin-user");
    // The first copy is the item itself; extraCopies adds the rest, so copies of 12 means one item
    // and 11 extra.
    if (c.copies > 0) secrets.items[{service, account}] = "old";
    if (c.copies > 1) secrets.extraCopies[{service, account}] = c.copies - 1;

    // Calls the deletion for one pair directly, without the rest of the launch work.
    EXPECT_EQ(cleanup.deleteLegacyKeychainItems(service, account).deleted, c.deleted);
    EXPECT_EQ(secrets.removeOneCalls, c.searches);
    // Whatever was over the cap stays in the store for the next launch.
    EXPECT_EQ(secrets.copies(service, account), c.copies - c.deleted);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeychainDeletion,
                         ::testing::Values(DeletionCase{"None", 0, 0, 1}, DeletionCase{"One", 1, 1, 2},
                                           DeletionCase{"Three", 3, 3, 4}, DeletionCase{"Ten", 10, 10, 10},
                                           DeletionCase{"Twelve", 12, 10, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// One item and 11 extra copies make 12: the first launch deletes 10 and leaves 2, the second
// deletes those 2, the third finds nothing.
TEST_F(LegacyCleanupTest, MoreThanTenItemsGoOverTwoLaunches) {
    const FakeSecretStore::Key key{QStringLiteral("ro.mirovance.helper.remote-session"), QStringLiteral("tesmerin-session")};
    secrets.items[key] = "old";
    secrets.extraCopies[key] = 11;
    const QString deletedLine =
        QStringLiteral("INFO Tesmerin (vechi): element keychain șters — ro.mirovance.helper.remote-session/tesmerin-session");

    LogCapture first;
    cleanup.runEveryLaunch();
    EXPECT_EQ(secrets.copies(key.first, key.second), 2);
    // One log line per pair per launch, however many copies that launch deleted.
    EXPECT_EQ(first.count(deletedLine), 1);

    LogCapture second;
    cleanup.runEveryLaunch();
    EXPECT_EQ(secrets.copies(key.first, key.second), 0);
    EXPECT_EQ(second.count(deletedLine), 1);

    LogCapture third;
    cleanup.runEveryLaunch();
    // With nothing left the launch writes no line at all.
    EXPECT_EQ(third.lines(), QStringList());
}

// Only one pair exists; its removal fails, so the store keeps it and the error line carries the
// status the fake reports.
TEST_F(LegacyCleanupTest, AFailedDeletionIsLoggedWithItsStatusAndEndsTheRow) {
    const FakeSecretStore::Key key{QStringLiteral("ro.mirovance.helper.credentials"), QStringLiteral("tesmerin-last-username")};
    secrets.items[key] = "old";
    // The fake's failure setting; the expected log line shows status 2 being reported.
    secrets.failRemovals = 2;
    LogCapture log;

    cleanup.runEveryLaunch();

    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("ERROR Tesmerin (vechi): ștergere keychain eșuată — "
                                                      "ro.mirovance.helper.credentials/tesmerin-last-username, OSStatus 2")});
    EXPECT_EQ(secrets.items.count(key), 1u);
    // One search for each of the seven rows: the failing row was not retried.
    EXPECT_EQ(secrets.removeOneCalls, 7);
}

// A keyring that is locked or does not answer: the cleanup asks nobody for
// its password, deletes nothing, says so in one line and leaves the items for
// a later launch; all its calls end by one deadline.
struct KeyringStateCase {
    const char* name;
    // A locked keyring: every row is tried, and one informational line is written.
    bool locked;
    // Message of a store that does not answer; empty means it answers.
    QString unanswered;
    QStringList lines;
    int removals;  // removeOne calls
    friend std::ostream& operator<<(std::ostream& os, const KeyringStateCase& c) { return os << c.name; }
};

class KeyringState : public LegacyCleanupTest, public ::testing::WithParamInterface<KeyringStateCase> {};

// Three stored items must all survive, no password prompt may be raised, and every secret-store
// call must carry a deadline.
TEST_P(KeyringState, WaitsOnNobodyAndSaysSoOnce) {
    const KeyringStateCase& c = GetParam();
    const std::vector<FakeSecretStore::Key> stored{
        {QStringLiteral("ro.mirovance.helper.credentials"), QStringLiteral("tesmerin-user")},
        {QStringLiteral("ro.mirovance.helper.remote-session"), QStringLiteral("tesmerin-session")},
        {QStringLiteral("ro.mirovance.helper.history-device-key"), QStringLiteral("tesmerin-history")}};
    for (const auto& key : stored) secrets.items[key] = "old";
    secrets.locked = c.locked;
    secrets.unanswered = c.unanswered;
    LogCapture log;

    cleanup.runEveryLaunch();
    // No call may have had longer than the budget from the moment it began.
    const qint64 latest = QDeadlineTimer(LegacyCleanup::secretStoreBudget).deadline();

    // latest is taken after the run, so it is later than any deadline a call could have set at its
    // start; a deadline past it would exceed the budget.
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(secrets.prompts, 0);
    EXPECT_EQ(secrets.items.size(), stored.size());
    EXPECT_EQ(secrets.removeOneCalls, c.removals);
    // Empty would mean no call reached the store, which would make the checks below pass without
    // testing anything.
    ASSERT_FALSE(secrets.deadlines.empty());
    for (const std::optional<qint64>& deadline : secrets.deadlines) {
        ASSERT_TRUE(deadline) << "a call without a budget";
        EXPECT_LE(*deadline, latest);
        // Every deadline equal to the first means the calls drew on one budget for the whole
        // launch rather than one each.
        EXPECT_EQ(deadline, secrets.deadlines.front()) << "the calls did not share one deadline";
    }
}

// Locked tries all seven rows and logs once; silent stops after its first call, because every
// later row would wait on the same store.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyringState,
    ::testing::Values(
        // Every row is tried: an item of another keyring may be open.
        KeyringStateCase{"Locked",
                         true,
                         {},
                         {QStringLiteral("INFO Tesmerin (vechi): keychain blocat — elementele rămân până la o pornire cu "
                                         "keychain-ul deschis")},
                         7},
        // The other rows would meet the same silent store.
        KeyringStateCase{"Silent",
                         false,
                         QStringLiteral("no answer in time: search failed"),
                         {QStringLiteral("ERROR Tesmerin (vechi): keychain-ul nu răspunde (no answer in time: search "
                                         "failed) — elementele rămân până la o pornire următoare")},
                         1}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop from another thread while the cleanup waits on the keyring ends it
// at once and without a word; the rest waits for a later launch.
TEST_F(LegacyCleanupTest, AStopEndsItAtOnce) {
    // Every predecessor item plus a data folder: after the stop, neither the remaining rows nor
    // the folder removal may run.
    for (const auto& item : LegacyCleanup::secretItems)
        secrets.items[{QString::fromLatin1(item.service), QString::fromLatin1(item.account)}] = "old";
    makeFile(path(".local/share/TesmerinVQZ/data"));
    // Atomics, because these flags are written on the cleanup's thread and read on the test's.
    std::atomic<bool> waiting{false};
    std::atomic<bool> sawTheStop{false};
    // Runs inside the first removal call and waits up to ten seconds for the stop request, so a
    // stop that was not passed through would show as a slow run.
    secrets.whileRemoving = [&] {
        waiting = true;
        // A keyring that never answers, until the call is stopped.
        const QDeadlineTimer patience(10000);
        while (!platform::SecretStoreStop::requested() && !patience.hasExpired()) QThread::msleep(5);
        // Records whether the call ended because of the stop and not because its patience ran out.
        sawTheStop = platform::SecretStoreStop::requested();
    };
    std::stop_source stop;
    LogCapture log;
    QElapsedTimer took;

    // The cleanup runs on its own thread with the stop token, so the test thread can request the
    // stop while the cleanup is blocked.
    std::thread beside([&] { cleanup.runEveryLaunch(stop.get_token()); });
    const bool started = testsupport::spinUntil([&] { return waiting.load(); });
    // Timing starts only once the removal call is waiting, so it measures the time from the
    // request to the end of the cleanup.
    took.start();
    stop.request_stop();
    beside.join();

    ASSERT_TRUE(started);
    // Well under the ten seconds the fake would otherwise wait.
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_TRUE(sawTheStop.load());
    // A single removal call: the stop ended the cleanup before the second row.
    EXPECT_EQ(secrets.removeOneCalls, 1);
    EXPECT_EQ(secrets.items.size(), LegacyCleanup::secretItems.size());
    EXPECT_TRUE(present(path(".local/share/TesmerinVQZ/data")));
    EXPECT_EQ(log.lines(), QStringList());
}

// --- folders ------------------------------------------------------------------

const QString supportLine = QStringLiteral("INFO Tesmerin (vechi): șters ~/Library/Application Support/TesmerinVQZ");
// The two lines use the folder names shown to the user, not the XDG paths actually removed: share
// maps to the support line, state to the logs line.
const QString logsLine = QStringLiteral("INFO Tesmerin (vechi): șters ~/Library/Logs/TesmerinVQZ");

// Hidden files and nested folders go along with the two folders; a folder of our own and a sibling
// whose name only begins the same stay.
TEST_F(LegacyCleanupTest, BothFoldersGoWithWhatTheyHoldAndNothingBeside) {
    makeFile(path(".local/share/TesmerinVQZ/certificate/Ion Popescu.cer"));
    makeFile(path(".local/share/TesmerinVQZ/.hidden"));
    makeFile(path(".local/state/TesmerinVQZ/helper.log"));
    makeFile(path(".local/share/Korvalith/credentials-cache.json"));
    makeFile(path(".local/state/TesmerinVQZ-other/keep"));
    LogCapture log;

    cleanup.runEveryLaunch();

    EXPECT_EQ(log.lines(), QStringList({supportLine, logsLine}));
    EXPECT_FALSE(present(path(".local/share/TesmerinVQZ")));
    EXPECT_FALSE(present(path(".local/state/TesmerinVQZ")));
    EXPECT_TRUE(present(path(".local/share/Korvalith/credentials-cache.json")));
    EXPECT_TRUE(present(path(".local/state/TesmerinVQZ-other/keep")));

    // A second launch finds both folders gone and logs nothing, so an absent folder writes no
    // line.
    LogCapture again;
    cleanup.runEveryLaunch();
    EXPECT_EQ(again.lines(), QStringList());
}

// A plain file at the folder's path is removed and logged like a folder.
TEST_F(LegacyCleanupTest, AFileInPlaceOfAFolderGoesToo) {
    makeFile(path(".local/state/TesmerinVQZ"));
    LogCapture log;
    cleanup.runEveryLaunch();
    EXPECT_EQ(log.lines(), QStringList{logsLine});
    EXPECT_FALSE(present(path(".local/state/TesmerinVQZ")));
}

TEST_F(LegacyCleanupTest, LinksAreRemovedNeverFollowed) {
    // Guards the premise of the test: if outside lay inside the home, the links would not point
    // out of it.
    ASSERT_FALSE(outside.path().startsWith(scratch.path() + u'/'));
    makeFile(outside.file(QStringLiteral("precious/data")));
    makeFile(outside.file(QStringLiteral("other/data")));
    // The folder itself is a link out of the home; a link inside the other one points out too.
    makeLink(outside.file(QStringLiteral("precious")), path(".local/share/TesmerinVQZ"));
    makeLink(outside.file(QStringLiteral("other")), path(".local/state/TesmerinVQZ/link"));
    LogCapture log;

    // The link standing in for the data folder and the link inside the state folder are both
    // removed as links; their targets keep their contents.
    cleanup.runEveryLaunch();

    EXPECT_EQ(log.lines(), QStringList({supportLine, logsLine}));
    EXPECT_FALSE(present(path(".local/share/TesmerinVQZ")));
    EXPECT_FALSE(present(path(".local/state/TesmerinVQZ")));
    EXPECT_TRUE(present(outside.file(QStringLiteral("precious/data"))));
    EXPECT_TRUE(present(outside.file(QStringLiteral("other/data"))));
}

// A link to nothing is still an entry at the folder's path and goes with a line.
TEST_F(LegacyCleanupTest, ADanglingLinkGoes) {
    makeLink(path("nowhere"), path(".local/state/TesmerinVQZ"));
    LogCapture log;
    cleanup.runEveryLaunch();
    EXPECT_EQ(log.lines(), QStringList{logsLine});
    EXPECT_FALSE(present(path(".local/state/TesmerinVQZ")));
}

// lstat, so a link's own mode is read and not its target's; 07777 keeps the permission, setuid,
// setgid and sticky bits; 0 also stands for a path that cannot be read.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Folders the unprivileged child must pass through, opened to it for one scope.
class Passable {
public:
    // Each folder's mode is saved before execute permission is added for owner, group and others,
    // letting another user pass through without reading it.
    explicit Passable(const QStringList& folders) {
        for (const QString& folder : folders) {
            saved_.append({folder, modeOf(folder)});
            ::chmod(QFile::encodeName(folder).constData(), modeOf(folder) | 0111);
        }
    }
    // Restores every saved mode on leaving the scope, including the home's parent, which is shared
    // with other tests.
    ~Passable() {
        for (const auto& [folder, mode] : saved_) ::chmod(QFile::encodeName(folder).constData(), mode);
    }

private:
    QList<QPair<QString, mode_t>> saved_;
};

// An entry this process cannot remove: for a user, inside a read-only folder;
// for root, a file marked immutable, as nothing else stops root. False when
// neither can be had here.
class Unremovable {
public:
    // For a normal user, a folder without write permission keeps its entries; root ignores that,
    // so for root the file is made immutable instead, which only the immutable flag stops.
    explicit Unremovable(const QString& file) : file_(file), folder_(QFileInfo(file).absolutePath()) {
        if (::geteuid() != 0) {
            made_ = ::chmod(QFile::encodeName(folder_).constData(), 0555) == 0;
            return;
        }
        // Setting the flag needs a filesystem that supports it; where it cannot be set, made_
        // stays false and the calling test skips.
        made_ = setImmutable(true);
    }
    ~Unremovable() { undo(); }
    explicit operator bool() const { return made_; }
    // Puts the folder back to 0755 rather than its earlier mode; made_ goes false, so the
    // destructor does nothing after an explicit undo.
    void undo() {
        if (!made_) return;
        if (::geteuid() != 0) ::chmod(QFile::encodeName(folder_).constData(), 0755);
        else setImmutable(false);
        made_ = false;
    }

private:
    // Reads the file's flags, then sets or clears only the immutable bit and writes them back;
    // false if the file cannot be opened or either call fails.
    bool setImmutable(bool on) const {
        const int fd = ::open(QFile::encodeName(file_).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    QString file_;
    QString folder_;
    bool made_ = false;
};

// Qt's recursive removal, when an entry would not go, made it writable with a
// chmod, which follows a link to whatever it points at.
TEST_F(LegacyCleanupTest, AReadOnlyFolderNeverMakesWhatItLinksToWritable) {
    // A read-only file outside the home that a link inside the read-only folder points at; if the
    // removal ever chmod'ed entries, it would go through the link and make this file writable.
    const QString precious = outside.file(QStringLiteral("precious.txt"));
    const QString folder = path(".local/state/TesmerinVQZ");
    makeFile(precious);
    makeFile(folder + QStringLiteral("/helper.log"));
    makeLink(precious, folder + QStringLiteral("/link"));
    // The child's own files, as a user's would be.
    for (const QString& entry : {precious, folder + QStringLiteral("/helper.log"), folder + QStringLiteral("/link"), folder})
        ASSERT_EQ(::lchown(QFile::encodeName(entry).constData(), testsupport::unprivilegedUid(),
                           testsupport::unprivilegedGid()),
                  0);
    // The file is made read-only and the folder mode 0555, which removes write permission from the
    // folder and so keeps a normal user from removing its entries.
    ASSERT_EQ(::chmod(QFile::encodeName(precious).constData(), 0444), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    // The process's home holds both scratch folders; HOME names this test's now.
    const Passable passable({QFileInfo(scratch.path()).absolutePath(), scratch.path(), path(".local"),
                             path(".local/state"), outside.path()});

    // A user may not empty a read-only folder: it stays, named in the failure.
    const int stayed = testsupport::runUnprivileged([&] {
        // Calls the home-bound removal directly as the unprivileged user, with the state root and
        // the folder name.
        const platform::files::TreeRemoval removal =
            LegacyCleanup::removeInsideHome(path(".local/state"), QStringLiteral("TesmerinVQZ"));
        // Success for the child means the folder existed and the reported failure names an entry
        // inside it, not the folder or something elsewhere.
        return removal.existed && removal.failure.startsWith(folder + u'/') ? 0 : 1;
    });
    EXPECT_EQ(stayed, 0);
    // Both modes unchanged show that the failed removal made nothing writable, through the link or
    // otherwise.
    EXPECT_EQ(modeOf(precious), mode_t(0444));
    EXPECT_EQ(modeOf(folder), mode_t(0555));
    EXPECT_TRUE(present(folder + QStringLiteral("/link")));
    EXPECT_TRUE(present(folder + QStringLiteral("/helper.log")));

    // Root may empty it; what the link pointed at is untouched all the same.
    if (::geteuid() == 0) {
        // Root's removal is the ordinary launch: it empties and removes the folder and still
        // leaves the precious file read-only.
        LogCapture log;
        cleanup.runEveryLaunch();
        EXPECT_EQ(log.lines(), QStringList{logsLine});
        EXPECT_FALSE(present(folder));
        EXPECT_EQ(modeOf(precious), mode_t(0444));
    }
    ::chmod(QFile::encodeName(folder).constData(), 0755);
}

// One entry inside the data folder cannot go: the rest of that folder goes, the error names the
// stuck entry, and the state folder is still removed.
TEST_F(LegacyCleanupTest, WhatCannotBeRemovedStaysIsLoggedAndGoesAtALaterLaunch) {
    const QString folder = path(".local/share/TesmerinVQZ");
    makeFile(folder + QStringLiteral("/stuck/file"));
    makeFile(folder + QStringLiteral("/loose"));
    makeFile(path(".local/state/TesmerinVQZ/helper.log"));
    // Must be built after its file exists; it opens the file for root and locks the parent folder
    // for a user.
    Unremovable stuck(folder + QStringLiteral("/stuck/file"));
    // Without a way to block a removal here, the test cannot show a failure and is skipped instead
    // of passing on nothing.
    if (!stuck) GTEST_SKIP() << "no entry can be made unremovable for this process here";
    LogCapture log;

    cleanup.runEveryLaunch();

    // Exactly one error line and one removal line, with the whole log shown when the count is
    // wrong.
    ASSERT_EQ(log.lines().size(), 2) << log.text().toStdString();
    EXPECT_TRUE(log.lines()[0].startsWith(
        QStringLiteral("ERROR Tesmerin (vechi): ștergere incompletă ~/Library/Application Support/TesmerinVQZ — ") + folder +
        QStringLiteral("/stuck/file: ")))
        << log.lines()[0].toStdString();
    EXPECT_EQ(log.lines()[1], logsLine);  // the other folder still goes
    EXPECT_TRUE(present(folder + QStringLiteral("/stuck/file")));
    // A file beside the stuck folder was still removed, so the removal carries on past a failure.
    EXPECT_FALSE(present(folder + QStringLiteral("/loose")));

    // With the block lifted, the next launch removes the rest of the data folder and logs only the
    // support line, since the state folder went the first time.
    stuck.undo();
    LogCapture later;
    cleanup.runEveryLaunch();
    EXPECT_EQ(later.lines(), QStringList{supportLine});
    EXPECT_FALSE(present(folder));
}

// Each arranges the two folders' roots somewhere the removal must not reach.
struct RefusalCase {
    // Shown in the test name; arrange changes the environment after the files are in place.
    const char* name;
    std::function<void(const QString& home, const QString& outside)> arrange;
    friend std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }
};

class FolderRefusal : public LegacyCleanupTest, public ::testing::WithParamInterface<RefusalCase> {};

// The same folder name exists both outside and inside the home; each arrangement must lead to no
// removal and no log line at all.
TEST_P(FolderRefusal, NothingOutsideTheHomeIsRemoved) {
    makeFile(outside.file(QStringLiteral("TesmerinVQZ/data")));
    makeFile(path(".local/share/TesmerinVQZ/data"));
    makeFile(path(".local/state/TesmerinVQZ/data"));
    // The ScopedEnv members put every variable back after the test, so each arrangement's changes
    // to the environment do not outlast it.
    GetParam().arrange(scratch.path(), outside.path());
    LogCapture log;

    cleanup.runEveryLaunch();

    EXPECT_EQ(log.lines(), QStringList());
    EXPECT_TRUE(present(outside.file(QStringLiteral("TesmerinVQZ/data"))));
    EXPECT_TRUE(present(path(".local/share/TesmerinVQZ/data")));
    EXPECT_TRUE(present(path(".local/state/TesmerinVQZ/data")));
}

// Cases: HOME unset, empty, the root folder, or naming a missing folder; or the data and state
// roots set outside the home, reached through a link inside the home, or climbing out with "..".
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderRefusal,
    ::testing::Values(
        RefusalCase{"NoHome", [](const QString&, const QString&) { qunsetenv("HOME"); }},
        RefusalCase{"EmptyHome", [](const QString&, const QString&) { qputenv("HOME", ""); }},
        RefusalCase{"HomeIsTheRoot", [](const QString&, const QString&) { qputenv("HOME", "/"); }},
        RefusalCase{"HomeMissing",
                    [](const QString& home, const QString&) { qputenv("HOME", (home + "/gone").toUtf8()); }},
        RefusalCase{"RootsOutsideTheHome",
                    [](const QString&, const QString& outside) {
                        qputenv("XDG_DATA_HOME", outside.toUtf8());
                        qputenv("XDG_STATE_HOME", outside.toUtf8());
                    }},
        RefusalCase{"RootsLinkedOutOfTheHome",
                    [](const QString& home, const QString& outside) {
                        // The link lies inside the home but points outside, so a check of the path
                        // text alone would let the removal reach outside.
                        makeLink(outside, home + "/linked");
                        qputenv("XDG_DATA_HOME", (home + "/linked").toUtf8());
                        // The state root ends in a slash, so both spellings of the linked path are
                        // covered.
                        qputenv("XDG_STATE_HOME", (home + "/linked/").toUtf8());
                    }},
        RefusalCase{"RootsClimbingOut",
                    [](const QString& home, const QString& outside) {
                        // The text begins inside the home, but its ".." parts climb to the home's
                        // parent and then into the outside folder.
                        const QString climb = home + "/.local/../../" + QFileInfo(outside).fileName();
                        qputenv("XDG_DATA_HOME", climb.toUtf8());
                        qputenv("XDG_STATE_HOME", climb.toUtf8());
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the offer to move the predecessor to the Trash -----------------------------

class TrashOffer : public LegacyCleanupTest {
protected:
    // English by default so the button texts searched below match; the alert test sets its own
    // language.
    void SetUp() override { Localizer::shared().setLanguageOverride(AppLanguage::english); }

    // Desktop entries that exist, as the workspace lists them.
    QStringList installApplications(int count) {
        // Every entry after the first shares one path under opt/share, so a count of two gives two
        // distinct files and a larger count repeats that second path.
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString entry = path(i == 0 ? ".local/share/applications/ro.mirovance.vqz.desktop"
                                              : "opt/share/applications/ro.mirovance.vqz.desktop");
            makeFile(entry, "[Desktop Entry]\nType=Application\nName=Tesmerin\n");
            paths << entry;
        }
        // Only the workspace's list makes these entries known to the cleanup; files that exist but
        // are not listed are not offered.
        workspace.applications[suiteName] = paths;
        return paths;
    }
};

// Listed order is kept: the missing file and the one reported not writable are dropped, and an
// entry whose writability is unknown stays.
TEST_F(TrashOffer, OnlyEntriesThatExistAndCanBeMovedAreOffered) {
    const QStringList installed = installApplications(2);
    const QString missing = path("gone/ro.mirovance.vqz.desktop");
    const QString readOnly = path("ro/ro.mirovance.vqz.desktop");
    const QString unknown = path("unknown/ro.mirovance.vqz.desktop");
    makeFile(readOnly);
    makeFile(unknown);
    // The order of this list decides the order of the expected result.
    workspace.applications[suiteName] = {missing, installed[0], readOnly, unknown, installed[1]};
    workspace.writable[readOnly] = false;
    workspace.writable[unknown] = std::nullopt;

    EXPECT_EQ(cleanup.installedLegacyApplications(), QStringList({installed[0], unknown, installed[1]}));
}

// With nothing installed no alert appears and the asked-flag stays unset, so a later install is
// still offered.
TEST_F(TrashOffer, NothingInstalledIsAskedAgainLater) {
    cleanup.offerMoveToTrashOnce();
    EXPECT_EQ(openAlert(), nullptr);
    // The flag is not set, which is why the second call below may open an alert.
    EXPECT_FALSE(preference(LegacyCleanup::trashAskedKey));

    installApplications(1);
    cleanup.offerMoveToTrashOnce();
    EXPECT_NE(openAlert(), nullptr);
}

// An entry that cannot be moved is not offered on its own and does not use up the single offer.
TEST_F(TrashOffer, AReadOnlyCopyAloneIsNotOffered) {
    const QStringList installed = installApplications(1);
    workspace.writable[installed[0]] = false;
    cleanup.offerMoveToTrashOnce();
    EXPECT_EQ(openAlert(), nullptr);
    EXPECT_FALSE(preference(LegacyCleanup::trashAskedKey));
}

// Expected alert texts per language; the body is checked as its start, the entries joined by
// newlines, and its end.
struct AlertTexts {
    AppLanguage language;
    const char* title;
    const char* bodyStart;
    const char* bodyEnd;
    const char* confirm;
    const char* keep;
};

// Names the parameter by its language's raw value in gtest output.
void PrintTo(const AlertTexts& c, std::ostream* os) { *os << rawValue(c.language).toStdString(); }

class TrashOfferAlert : public TrashOffer, public ::testing::WithParamInterface<AlertTexts> {};

// The call returns with the alert still open and nothing recycled, so the launch does not block on
// the answer.
TEST_P(TrashOfferAlert, ListsEveryCopyOnItsOwnLineAndDoesNotWait) {
    const AlertTexts& texts = GetParam();
    Localizer::shared().setLanguageOverride(texts.language);
    const QStringList installed = installApplications(2);

    cleanup.offerMoveToTrashOnce();

    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    // Set before the answer: quitting with the alert open does not ask again.
    EXPECT_TRUE(preference(LegacyCleanup::trashAskedKey));
    EXPECT_EQ(alert->text(), QString::fromUtf8(texts.title));
    // Worked: two entries give the start, first path, newline, second path, then the end, so each
    // entry sits on its own line.
    EXPECT_EQ(alert->informativeText(), QString::fromUtf8(texts.bodyStart) + installed[0] + u'\n' + installed[1] +
                                            QString::fromUtf8(texts.bodyEnd));
    const QList<QAbstractButton*> buttons = alert->buttons();
    ASSERT_EQ(buttons.size(), 2);
    QPushButton* confirm = button(alert, QString::fromUtf8(texts.confirm));
    QPushButton* keep = button(alert, QString::fromUtf8(texts.keep));
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(keep, nullptr);
    // Return accepts the move.
    EXPECT_EQ(alert->defaultButton(), confirm);
    // Every label with text must be plain text, so characters in a path cannot be read as
    // rich-text markup.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    EXPECT_TRUE(workspace.recycled.isEmpty());
}

// English and Romanian variants of the same alert, named by language in the test output.
INSTANTIATE_TEST_SUITE_P(
    Languages, TrashOfferAlert,
    ::testing::Values(
        AlertTexts{AppLanguage::english, "The old Tesmerin app is still installed",
                   "Tesmerin is now Korvalith. The old version has been stopped and its data removed, but it starts "
                   "again at your next login while it is installed:\n\n",
                   "\n\nMove it to the Trash?", "Move to Trash", "Keep"},
        AlertTexts{AppLanguage::romanian, "Versiunea veche Tesmerin este încă instalată",
                   "Tesmerin a fost redenumit Korvalith. Versiunea veche a fost oprită și datele ei au fost șterse, dar "
                   "aplicația pornește din nou la următoarea autentificare cât timp este instalată:\n\n",
                   "\n\nO mutați la coș?", "Mută la coș", "Păstrează"}),
    [](const auto& info) { return info.param.language == AppLanguage::english ? "English" : "Romanian"; });

TEST_F(TrashOffer, FileNamesAreNeverReadAsMarkup) {
    // A folder named with markup tags, so a rich-text label would show bold text instead of the
    // path.
    const QString entry = path("<b>bold</b>/ro.mirovance.vqz.desktop");
    makeFile(entry);
    workspace.applications[suiteName] = {entry};
    cleanup.offerMoveToTrashOnce();
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    // The informative label found by the object name Qt gives it inside QMessageBox.
    auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_TRUE(informative->text().contains(entry));
}

TEST_F(TrashOffer, MovingMovesEveryCopyTogetherAndLogsWhereTheyWent) {
    const QStringList installed = installApplications(2);
    cleanup.offerMoveToTrashOnce();
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    LogCapture log;

    button(alert, QStringLiteral("Move to Trash"))->click();

    // Both entries go in one recycle call, as a single list.
    EXPECT_EQ(workspace.recycled, QList<QStringList>{installed});
    // The expected line assumes the fake workspace reports each destination as /trash followed by
    // the original path, quoted and in a bracketed list.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Tesmerin (vechi): mutat la coș — [\"/trash%1\", \"/trash%2\"]")
                                           .arg(installed[0], installed[1])});
    EXPECT_EQ(openAlert(), nullptr);
}

// A failed move is logged with the workspace's message, and the offer is still spent: the next
// call opens nothing.
TEST_F(TrashOffer, AFailedMoveIsLoggedAndNotOfferedAgain) {
    installApplications(1);
    // No destinations and an error message make the fake's recycle fail.
    workspace.recycleAnswer = platform::Workspace::Recycled{{}, QStringLiteral("Permission denied")};
    cleanup.offerMoveToTrashOnce();
    LogCapture log;
    button(openAlert(), QStringLiteral("Move to Trash"))->click();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("ERROR Tesmerin (vechi): mutare la coș eșuată — Permission denied")});

    cleanup.offerMoveToTrashOnce();
    EXPECT_EQ(openAlert(), nullptr);
}

struct KeepCase {
    const char* name;
    std::function<void(QMessageBox*)> answer;
    friend std::ostream& operator<<(std::ostream& os, const KeepCase& c) { return os << c.name; }
};

class TrashOfferKept : public TrashOffer, public ::testing::WithParamInterface<KeepCase> {};

// Each way of declining writes the same single line, recycles nothing, and prevents any later
// offer.
TEST_P(TrashOfferKept, KeepingLogsOnceAndNeverAsksAgain) {
    installApplications(1);
    cleanup.offerMoveToTrashOnce();
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    LogCapture log;

    GetParam().answer(alert);

    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Tesmerin (vechi): utilizatorul a păstrat aplicația veche")});
    EXPECT_TRUE(workspace.recycled.isEmpty());
    // Delivers deferred deletions so the closed alert is destroyed before openAlert looks for a
    // visible one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A fresh cleanup object shows the answer is kept in the preferences, not in the first
    // object's state.
    LegacyCleanup(LegacyCleanup::Environment{&launchctl, &workspace}).offerMoveToTrashOnce();
    EXPECT_EQ(openAlert(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TrashOfferKept,
    ::testing::Values(KeepCase{"KeepButton", [](QMessageBox* alert) { button(alert, QStringLiteral("Keep"))->click(); }},
                      KeepCase{"Escape",
                               [](QMessageBox* alert) {
                                   // Escape is sent directly to the alert, just as the window
                                   // system would deliver it.
                                   QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                                   QCoreApplication::sendEvent(alert, &escape);
                               }},
                      KeepCase{"WindowClosed", [](QMessageBox* alert) { alert->close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Its desktop entries gone, the old program still started at log-in through
// its user service and its autostart entry: accepting switches both off.
class TrashOfferAtLogIn : public TrashOffer {
protected:
    // The old program's service is loaded and enabled next to a socket unit, and an autostart
    // entry would start it at log-in.
    void SetUp() override {
        TrashOffer::SetUp();
        // Two loaded units, so the later size check shows the service was disabled and not
        // unloaded.
        systemctl.loaded = {service, QStringLiteral("ro.mirovance.helper.socket")};
        systemctl.enabled = {service};
        makeFile(autostartEntry, startingEntry);
        installApplications(1);
    }
    // Uses this fixture's launchctl member, which hides the fixture base's fake and runs its
    // commands through the fake systemctl; the base's cleanup object is not used here.
    void answer(const QString& text) {
        LegacyCleanup withSystemd({launchctl.get(), &workspace});
        withSystemd.offerMoveToTrashOnce();
        QMessageBox* alert = openAlert();
        ASSERT_NE(alert, nullptr);
        QPushButton* chosen = button(alert, text);
        ASSERT_NE(chosen, nullptr);
        chosen->click();
    }

    const QString service = QStringLiteral("ro.mirovance.helper.service");
    const QByteArray startingEntry = "[Desktop Entry]\nType=Application\nName=Tesmerin\nExec=/opt/tesmerin/tesmerin\n";
    const QString autostartEntry = path(".config/autostart/ro.mirovance.vqz.desktop");
    FakeSystemctl systemctl;
    // Declared after systemctl, which it is built from.
    std::unique_ptr<platform::Launchctl> launchctl = platform::makeSystemctlLaunchctl(systemctl);
};

TEST_F(TrashOfferAtLogIn, AcceptingDisablesTheServiceAndHidesTheAutostartEntry) {
    LogCapture log;
    answer(QStringLiteral("Move to Trash"));

    EXPECT_EQ(workspace.recycled.size(), 1);
    EXPECT_FALSE(systemctl.enabled.contains(service));
    EXPECT_EQ(systemctl.loaded.size(), 2);  // disabled, not removed
    // Hidden=true is inserted right after the group header; every other line of the entry stays as
    // it was.
    EXPECT_EQ(testsupport::readAll(autostartEntry), QByteArray("[Desktop Entry]\nHidden=true\nType=Application\n"
                                                                "Name=Tesmerin\nExec=/opt/tesmerin/tesmerin\n"));
    // Three lines in order: the move, the service, then the autostart entry with its path.
    ASSERT_EQ(log.lines().size(), 3) << log.text().toStdString();
    EXPECT_TRUE(log.lines()[0].startsWith(QStringLiteral("INFO Tesmerin (vechi): mutat la coș — ")));
    EXPECT_EQ(log.lines()[1], QStringLiteral("INFO Tesmerin (vechi): serviciu dezactivat"));
    EXPECT_EQ(log.lines()[2], QStringLiteral("INFO Tesmerin (vechi): pornire automată dezactivată — ") + autostartEntry);
}

TEST_F(TrashOfferAtLogIn, KeepingLeavesBothAsTheyWere) {
    answer(QStringLiteral("Keep"));
    EXPECT_TRUE(systemctl.enabled.contains(service));
    // No disable command at all: keeping changes neither the service nor the entry.
    EXPECT_EQ(systemctl.count(QStringLiteral("disable")), 0);
    EXPECT_EQ(testsupport::readAll(autostartEntry), startingEntry);
}

TEST_F(TrashOfferAtLogIn, AServiceThatWillNotBeDisabledIsLoggedAndTheEntryStillHidden) {
    // The fake systemctl is told to fail its disable command; the expected line shows the failing
    // command line and its error text.
    systemctl.failures.insert(QStringLiteral("disable"), 1);
    LogCapture log;
    answer(QStringLiteral("Move to Trash"));

    // The service stays enabled, yet the autostart entry is still hidden: one failure does not
    // stop the other step.
    EXPECT_TRUE(systemctl.enabled.contains(service));
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("ERROR Tesmerin (vechi): dezactivare serviciu eșuată — systemctl --user disable "
                       "ro.mirovance.helper.service: Failed to disable: Access denied")))
        << log.text().toStdString();
    EXPECT_TRUE(testsupport::readAll(autostartEntry).contains("\nHidden=true\n"));
}

// With the service not enabled and no autostart entry, neither is touched and only the move line
// is written.
TEST_F(TrashOfferAtLogIn, NothingLeftToSwitchOffWritesNothing) {
    systemctl.enabled.clear();
    QFile::remove(autostartEntry);
    LogCapture log;
    answer(QStringLiteral("Move to Trash"));

    EXPECT_EQ(systemctl.count(QStringLiteral("disable")), 0);
    EXPECT_FALSE(present(autostartEntry));
    EXPECT_EQ(log.lines().size(), 1) << log.text().toStdString();
}

// The real desktop side: entries found in the XDG folders and moved to this home's Trash.
TEST_F(TrashOffer, TheDesktopEntriesGoToTheUsersTrash) {
    // Adds the scratch opt/share to the system data folders, so the second entry is found next to
    // the one under the home's data folder.
    ScopedEnv dataDirs("XDG_DATA_DIRS", path("opt/share").toUtf8());
    const QStringList installed = installApplications(2);
    // The system workspace instead of the fake: lookup, writability checks and the move to the
    // Trash all act on real files.
    LegacyCleanup real({&launchctl, &platform::Workspace::system()});
    // Found in the same order the helper made them: home data folder first, then the system data
    // folder.
    EXPECT_EQ(real.installedLegacyApplications(), installed);

    real.offerMoveToTrashOnce();
    LogCapture log;
    button(openAlert(), QStringLiteral("Move to Trash"))->click();

    for (const QString& entry : installed) EXPECT_FALSE(present(entry)) << entry.toStdString();
    // The Trash under XDG_DATA_HOME: files/ holds the moved entries and info/ one record for each.
    const QString trash = path(".local/share/Trash");
    const QStringList trashed = QDir(trash + QStringLiteral("/files")).entryList(QDir::Files);
    ASSERT_EQ(trashed.size(), 2) << trashed.join(u' ').toStdString();
    QStringList moved;
    // The two files may have been renamed in the Trash, so the expected quoted paths are built
    // from what is actually in files/.
    for (const QString& name : trashed) moved << u'"' + trash + QStringLiteral("/files/") + name + u'"';
    ASSERT_EQ(log.lines().size(), 1);
    const QString line = log.lines().first();
    EXPECT_TRUE(line.startsWith(QStringLiteral("INFO Tesmerin (vechi): mutat la coș — [\""))) << line.toStdString();
    for (const QString& quoted : moved) EXPECT_TRUE(line.contains(quoted)) << line.toStdString();
    // One info record for each moved file, as the freedesktop Trash layout keeps them.
    EXPECT_EQ(QDir(trash + QStringLiteral("/info")).entryList(QDir::Files).size(), 2);
}

}  // namespace
