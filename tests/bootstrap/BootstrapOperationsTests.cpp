/*
 * Tests HelperBootstrap's operations. The bundle fingerprint joins the install path, the
 * executable's size and modification time, and two version strings, and formatSeconds gives the
 * shortest text for a time that reads back exactly. Further cases cover reading a running pid from
 * launchctl print output, which bootout and kickstart outcomes get logged, and the login-item
 * migration and start-at-login switch. BootstrapTest cases use the real layers over FakeSystemctl.
 * ScriptedLaunchctl and FakeServiceManagement supply scripted answers for cases the real layers do
 * not produce. Log lines are compared through LogCapture.
 */
#include "tests/bootstrap/BootstrapHarness.h"
#include "tests/fakes/FakeLaunchctl.h"
#include "tests/fakes/FakeServiceManagement.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <charconv>
#include <functional>

using namespace std::chrono_literals;
using namespace bootstrap_test;
using testsupport::readAll;
using testsupport::writeAll;

// --- the fingerprint --------------------------------------------------------

namespace {

// Sets the modification time from UTC milliseconds. The file is opened read-write because
// setFileTime acts on an open file, and an ASSERT failing here returns only from this helper, not
// from the calling test.
void setModified(const QString& path, qint64 msecsSinceEpoch) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC), QFileDevice::FileModificationTime));
}

// Writes the JSON info file into the scratch folder and returns its path for setInfoPathOverride.
QString writeInfo(const testsupport::ScratchDir& dir, const QJsonObject& info) {
    const QString path = dir.file(QStringLiteral("Info.json"));
    writeAll(path, QJsonDocument(info).toJson());
    return path;
}

}  // namespace

TEST_F(BootstrapTest, FingerprintJoinsPathSizeTimeAndVersions) {
    setModified(executable, 1734350400000);
    // Worked: 1734350400000 ms gives the time text 1734350400.0 and the 17-byte executable gives
    // the size 17. With no override the versions are 1.0.0 and 100, and all the fields are joined
    // by |.
    EXPECT_EQ(bootstrap().bundleFingerprint(), prefix + QStringLiteral("|17|1734350400.0|1.0.0|100"));
    setModified(executable, 1734350400250);
    // 250 ms later the time's fraction reads .25, the shortest text that reads back.
    EXPECT_EQ(bootstrap().bundleFingerprint(), prefix + QStringLiteral("|17|1734350400.25|1.0.0|100"));
}

TEST_F(BootstrapTest, FingerprintHasEmptyVersionsWhenTheyAreMissingOrNotText) {
    setModified(executable, 1734350400000);
    // The build key holds a number instead of text and the short version key is missing, so both
    // version fields come out empty.
    platform::bundle::setInfoPathOverride(writeInfo(scratch, {{QStringLiteral("CFBundleVersion"), 101}}));
    EXPECT_EQ(bootstrap().bundleFingerprint(), prefix + QStringLiteral("|17|1734350400.0||"));
}

TEST_F(BootstrapTest, NoFingerprintWithoutAReadableExecutable) {
    QFile::remove(executable);
    EXPECT_EQ(bootstrap().bundleFingerprint(), std::nullopt);
    HelperBootstrap::Environment noPath = environment();
    // An empty executable path also gives no fingerprint.
    noPath.executablePath.clear();
    EXPECT_EQ(HelperBootstrap(noPath).bundleFingerprint(), std::nullopt);
}

struct BundleChange {
    const char* name;
    std::function<void(BootstrapTest&, HelperBootstrap::Environment&)> apply;
};

void PrintTo(const BundleChange& c, std::ostream* os) { *os << c.name; }

class FingerprintChange : public BootstrapTest, public ::testing::WithParamInterface<BundleChange> {
public:
    // Public accessors, so the parameter lambdas, which only get a BootstrapTest&, can cast to
    // this class and reach the protected folder and executable.
    QString& executablePath() { return executable; }
    testsupport::ScratchDir& folder() { return scratch; }
};

TEST_P(FingerprintChange, GivesANewFingerprint) {
    setModified(executable, 1734350400000);
    const auto before = bootstrap().bundleFingerprint();
    ASSERT_TRUE(before);
    HelperBootstrap::Environment changed = environment();
    // apply changes either the files on disk or this copy of the Environment, and the second
    // bootstrap is built from the copy.
    GetParam().apply(*this, changed);
    const auto after = HelperBootstrap(changed).bundleFingerprint();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FingerprintChange,
    ::testing::Values(
        BundleChange{"Touched",
                     [](BootstrapTest&, HelperBootstrap::Environment& e) { setModified(e.executablePath, 1734350401000); }},
        BundleChange{"Rebuilt",
                     [](BootstrapTest&, HelperBootstrap::Environment& e) {
                         // The modification time is the same as before, but the file is now 21
                         // bytes instead of 17, so only the size differs.
                         writeAll(e.executablePath, QByteArray("another build's bytes"));
                         setModified(e.executablePath, 1734350400000);
                     }},
        BundleChange{"Moved",
                     [](BootstrapTest& t, HelperBootstrap::Environment& e) {
                         // The cast holds because every parameter runs inside a FingerprintChange
                         // test.
                         auto& test = static_cast<FingerprintChange&>(t);
                         const QString moved = test.folder().file(QStringLiteral("elsewhere"));
                         QDir().mkpath(moved + QStringLiteral("/bin"));
                         ASSERT_TRUE(QFile::rename(e.executablePath, moved + QStringLiteral("/bin/Korvalith")));
                         // Both paths move together; the install path leads the fingerprint, as
                         // the first test shows.
                         e.bundlePath = moved;
                         e.executablePath = moved + QStringLiteral("/bin/Korvalith");
                     }},
        BundleChange{"NewBuildNumber",
                     [](BootstrapTest& t, HelperBootstrap::Environment&) {
                         // Only the build field changes, from 100 to 101; the fixture's destructor
                         // clears this override afterwards.
                         platform::bundle::setInfoPathOverride(writeInfo(
                             static_cast<FingerprintChange&>(t).folder(),
                             {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")},
                              {QStringLiteral("CFBundleVersion"), QStringLiteral("101")}}));
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecondsCase {
    double seconds;
    const char* text;
};

void PrintTo(const SecondsCase& c, std::ostream* os) { *os << c.text; }

class SecondsText : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsText, IsTheShortestTextThatReadsBack) {
    const QString text = HelperBootstrap::formatSeconds(GetParam().seconds);
    EXPECT_EQ(text, QString::fromLatin1(GetParam().text));
    double back = 0;
    const QByteArray bytes = text.toLatin1();
    // from_chars reads the text back into a double, and the equality below shows that the shortest
    // text loses nothing.
    std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), back);
    EXPECT_EQ(back, GetParam().seconds);
}

// 0.30000000000000004 keeps all its digits because 0.3 would read back as a different double;
// whole numbers still get a trailing .0.
INSTANTIATE_TEST_SUITE_P(Values, SecondsText,
                         ::testing::Values(SecondsCase{0.0, "0.0"}, SecondsCase{1734350400.0, "1734350400.0"},
                                           SecondsCase{1734350400.5, "1734350400.5"},
                                           SecondsCase{1734350400.123, "1734350400.123"},
                                           SecondsCase{1734350400.1234567, "1734350400.1234567"},
                                           SecondsCase{0.1, "0.1"}, SecondsCase{0.30000000000000004, "0.30000000000000004"}),
                         [](const auto& info) {
                             // "1734350400.5" is named "Seconds1734350400_5".
                             return "Seconds" + QString::fromLatin1(info.param.text).replace(u'.', u'_').toStdString();
                         });

// --- what launchctl print says ----------------------------------------------

struct PrintCase {
    const char* name;
    QByteArray output;
    bool launched;
    std::optional<qint32> pid;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

// A bootstrap whose only collaborator that matters is a scripted launchctl.
struct ScriptedLaunchctl {
    FakeLaunchctl launchctl;
    FakeServiceManagement services;
    FakeDistributedNotificationCenter notifications;
    FakeClock clock;
    // Both paths are empty because the cases built on this struct only ask for runningPID and
    // bootout.
    HelperBootstrap bootstrap() {
        return HelperBootstrap({&clock, &launchctl, &services, &notifications, QString(), QString()});
    }
};

class RunningPid : public ::testing::TestWithParam<PrintCase> {};

TEST_P(RunningPid, ComesOnlyFromARunningAgentsFirstParsablePidLine) {
    ScriptedLaunchctl fakes;
    // A single scripted print answer, with the Run fields in the order this file uses them:
    // launched flag, error text, exit code, output.
    fakes.launchctl.printAnswers = {platform::Launchctl::Run{GetParam().launched, {}, 0, GetParam().output}};
    EXPECT_EQ(fakes.bootstrap().runningPID(), GetParam().pid);
}

// A pid counts only after a line that, with spaces and tabs trimmed, is exactly "state = running",
// so "substate = running" does not count. Pid lines need the space after the equals sign. "abc"
// and 2147483648, one past the qint32 maximum, are skipped, so 7 wins over the later 8, and signs
// are accepted. Output that is not valid UTF-8, or a print that never launched, gives no pid.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RunningPid,
    ::testing::Values(
        PrintCase{"Running", "state = running\npid = 42\n", true, 42},
        PrintCase{"PidWithoutRunningState", "pid = 42\n", true, std::nullopt},
        PrintCase{"NotRunningState", "state = not running\npid = 42\n", true, std::nullopt},
        PrintCase{"RunningOnlyInsideALine", "substate = running\npid = 42\n", true, std::nullopt},
        PrintCase{"SpacesAndTabsAround", "\tstate = running\n \t pid = 42\t \n", true, 42},
        PrintCase{"FirstParsableLineWins", "state = running\npid = abc\npid = 2147483648\npid = 7\npid = 8\n", true, 7},
        PrintCase{"SignedValues", "state = running\npid = -5\n", true, -5},
        PrintCase{"PlusSign", "state = running\npid = +5\n", true, 5},
        PrintCase{"NoSpaceAfterEquals", "state = running\npid =42\n", true, std::nullopt},
        PrintCase{"NotUtf8", "state = running\npid = 42\n\xff", true, std::nullopt},
        PrintCase{"LaunchFailed", "state = running\npid = 42\n", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- launchctl failures are logged and never stop anything ---------------------

struct BootoutCase {
    const char* name;
    platform::Launchctl::Run answer;
    QStringList lines;
};

void PrintTo(const BootoutCase& c, std::ostream* os) { *os << c.name; }

class Bootout : public ::testing::TestWithParam<BootoutCase> {};

TEST_P(Bootout, LogsOnlyUnexpectedOutcomes) {
    ScriptedLaunchctl fakes;
    fakes.launchctl.bootoutAnswer = GetParam().answer;
    LogCapture log;
    fakes.bootstrap().bootout();
    EXPECT_EQ(log.lines(), GetParam().lines);
}

// Exit codes 0 and 3 are silent, any other code is logged at INFO with its number, and a run that
// got no answer is logged at ERROR with its error text.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Bootout,
    ::testing::Values(BootoutCase{"Stopped", {true, {}, 0, {}}, {}},
                      BootoutCase{"NothingLoaded", {true, {}, 3, {}}, {}},
                      BootoutCase{"OtherStatus", {true, {}, 1, {}}, {QStringLiteral("INFO LaunchAgent bootout → cod 1")}},
                      BootoutCase{"NoAnswerInTime",
                                  {false, QStringLiteral("systemctl --user stop x: no answer within 15000 ms"), 0, {}},
                                  {QStringLiteral("ERROR LaunchAgent: bootout eșuat — systemctl --user stop x: no "
                                                  "answer within 15000 ms")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapTest, KickstartThatCannotBeLaunchedIsLogged) {
    // cannotLaunch makes the fake fail to start the command; kickstart logs the failure at ERROR
    // and returns normally.
    systemctl.cannotLaunch = true;
    LogCapture log;
    bootstrap().kickstart();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("ERROR LaunchAgent: kickstart eșuat — systemctl: No such file or directory")});
}

// --- the login item ---------------------------------------------------------

TEST_F(BootstrapTest, LoginItemIsMigratedOnceAndNeverAgain) {
    LogCapture log;
    // The first call registers the real autostart entry and stores the migrated key in
    // preferences.
    bootstrap().migrateLoginItemOnce();
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    EXPECT_TRUE(preference(HelperBootstrap::loginItemMigratedKey).toBool());

    QFile::remove(autostartEntry());  // the user switched it off afterwards
    // The stored key stops a second registration even though the entry is gone, so only one log
    // line appears.
    bootstrap().migrateLoginItemOnce();
    EXPECT_FALSE(QFile::exists(autostartEntry()));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Login item: migrare — înregistrat implicit la prima pornire")});
}

TEST_F(BootstrapTest, EnabledLoginItemIsLeftAsItIs) {
    FakeServiceManagement fake;
    // The fake already reads enabled, so the migration registers nothing and logs nothing, yet it
    // still sets the key.
    fake.loginItemState.status = FakeServiceManagement::Status::enabled;
    HelperBootstrap::Environment withFake = environment();
    withFake.serviceManagement = &fake;
    LogCapture log;
    HelperBootstrap(withFake).migrateLoginItemOnce();
    EXPECT_EQ(fake.loginItemState.registers, 0);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(preference(HelperBootstrap::loginItemMigratedKey).toBool());
}

TEST_F(BootstrapTest, FailedMigrationIsLoggedAndNotRetried) {
    // A file where the autostart folder should be: nothing can be written there.
    writeAll(scratch.file(QStringLiteral("config/autostart")), "not a folder");
    LogCapture log;
    bootstrap().migrateLoginItemOnce();
    // Both calls run, but the key stored after the failure keeps the second call from trying
    // again, so the error appears only once.
    bootstrap().migrateLoginItemOnce();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("ERROR Login item: migrare eșuată — cannot create ") +
                                       scratch.file(QStringLiteral("config/autostart"))});
    EXPECT_TRUE(preference(HelperBootstrap::loginItemMigratedKey).toBool());
}

TEST_F(BootstrapTest, StartAtLoginSwitchesTheAutostartEntry) {
    LogCapture log;
    EXPECT_TRUE(bootstrap().setStartAtLogin(true));
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    // Disabling returns true from a successful unregister, not from the status; the log shows
    // status 1 after enabling and 0 after disabling.
    EXPECT_TRUE(bootstrap().setStartAtLogin(false));  // true although the status is no longer enabled
    EXPECT_FALSE(QFile::exists(autostartEntry()));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO Login item activat (status=1)"),
                                        QStringLiteral("INFO Login item dezactivat (status=0)")}));
}

TEST_F(BootstrapTest, StartAtLoginIsFalseUnlessTheItemEndsUpEnabled) {
    FakeServiceManagement fake;
    // Registering succeeds but leaves the fake at requiresApproval, logged as status 2, so
    // setStartAtLogin returns false.
    fake.loginItemState.statusAfterRegister = FakeServiceManagement::Status::requiresApproval;
    HelperBootstrap::Environment withFake = environment();
    withFake.serviceManagement = &fake;
    LogCapture log;
    EXPECT_FALSE(HelperBootstrap(withFake).setStartAtLogin(true));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Login item activat (status=2)")});
}

TEST_F(BootstrapTest, StartAtLoginFailureIsLogged) {
    // The same blocking file as in the migration test: the change fails, returns false and logs
    // the path it could not create.
    writeAll(scratch.file(QStringLiteral("config/autostart")), "not a folder");
    LogCapture log;
    EXPECT_FALSE(bootstrap().setStartAtLogin(true));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("ERROR Login item: schimbare eșuată — cannot create ") +
                                       scratch.file(QStringLiteral("config/autostart"))});
}
