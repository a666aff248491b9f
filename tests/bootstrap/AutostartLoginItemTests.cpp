/*
 * Tests the autostart login item. Registering writes a desktop entry under
 * XDG_CONFIG_HOME/autostart that starts a given executable, and status() reads such an entry back.
 * disableAutostartEntry hides another program's entry by writing the user's copy with Hidden=true.
 * The LoginItem fixture points XDG_CONFIG_HOME at a scratch folder, so entryPath() and the user's
 * entries land there, and SwitchOff adds system entries through XDG_CONFIG_DIRS. Parameterized
 * suites cover which entries count as enabled, how execValue quotes and escapes a path, and
 * whether GLib's gio starts the named executable from folders with awkward names. FIFOs placed
 * where an entry should be check that reading and writing never wait on them.
 */
#include "platform/process/CommandRunner.h"
#include "platform/servicemanagement/AutostartLoginItem.h"
#include "tests/bootstrap/BootstrapSupport.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using bootstrap_test::ScopedEnv;
using platform::AutostartLoginItem;
using Status = platform::ManagedService::Status;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// Each test gets its own scratch folder as XDG_CONFIG_HOME, and an item for an install path that
// need not exist, since only the entry's text is checked.
class LoginItem : public ::testing::Test {
protected:
    // scratch is declared before config_, so it is already constructed when its path is read here;
    // swapping the two declarations would read an unconstructed folder.
    LoginItem() : config_("XDG_CONFIG_HOME", scratch.path().toUtf8()) {}

    testsupport::ScratchDir scratch;
    ScopedEnv config_;
    AutostartLoginItem item{QStringLiteral("/opt/Korvalith/bin/Korvalith")};
};

}  // namespace

TEST_F(LoginItem, RegisterWritesAnAutostartEntryForThisExecutable) {
    EXPECT_EQ(item.status(), Status::notRegistered);
    ASSERT_TRUE(item.registerService().ok);
    // entryPath() is static and follows the environment at the time of the call: with
    // XDG_CONFIG_HOME at the scratch folder it resolves to scratch/autostart/<id>.desktop.
    EXPECT_EQ(AutostartLoginItem::entryPath(), scratch.file(QStringLiteral("autostart/ro.mirovance.korvalith.desktop")));
    const QString entry = QString::fromUtf8(readAll(AutostartLoginItem::entryPath()));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));
    // The Exec value is the item's path in double quotes, as execValue formats it.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"/opt/Korvalith/bin/Korvalith\"\n")));
    // The status reads enabled only once the file exists and its Exec names this item's
    // executable.
    EXPECT_EQ(item.status(), Status::enabled);

    ASSERT_TRUE(item.unregisterService().ok);
    EXPECT_FALSE(QFile::exists(AutostartLoginItem::entryPath()));
    EXPECT_EQ(item.status(), Status::notRegistered);
    // A second unregister finds no file and still reports ok, so unregistering can be repeated.
    EXPECT_TRUE(item.unregisterService().ok);  // nothing left to remove is fine
}

// A FIFO in the entry's place is no entry, and reading it does not wait; a
// registration replaces it.
TEST_F(LoginItem, AFifoInTheEntrysPlaceIsNotRegisteredAndDoesNotHold) {
    // Only the folder is made here, so the FIFO then sits exactly where the entry would go.
    QDir().mkpath(scratch.file(QStringLiteral("autostart")));
    const FifoTrap fifo(AutostartLoginItem::entryPath());
    ASSERT_TRUE(fifo.made());
    EXPECT_EQ(item.status(), Status::notRegistered);
    // sprung() staying false means the status check did not open the FIFO in a way that waits for
    // a writer.
    EXPECT_FALSE(fifo.sprung()) << "the status waited for a writer";
    // Registering over the FIFO succeeds and the status then reads enabled, so a real entry took
    // the FIFO's place.
    ASSERT_TRUE(item.registerService().ok);
    EXPECT_EQ(item.status(), Status::enabled);
}

// One hand-written entry: the lines appended after Exec, the Exec value, and the status that entry
// must give.
struct EntryCase {
    const char* name;
    QString extraLines;
    QString exec;
    Status status;
};

// Labels the case by name in gtest output instead of dumping its fields.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryStatus : public LoginItem, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryStatus, CountsAsEnabledOnlyWhenItWouldStartThisExecutable) {
    QDir().mkpath(scratch.file(QStringLiteral("autostart")));
    // The text is always the [Desktop Entry] header, Type, Name, Exec and then extraLines, so
    // extra keys fall into the main group unless a case opens another group first.
    writeAll(AutostartLoginItem::entryPath(),
             (QStringLiteral("[Desktop Entry]\nType=Application\nName=Korvalith\nExec=") + GetParam().exec +
              QStringLiteral("\n") + GetParam().extraLines)
                 .toUtf8());
    EXPECT_EQ(item.status(), GetParam().status);
}

// Hidden=true or X-GNOME-Autostart-enabled=false in the main group switches the entry off, and an
// Exec naming another path is not this item's. A Hidden key under [Desktop Action x] belongs to
// that group and leaves the entry enabled.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryStatus,
    ::testing::Values(
        EntryCase{"Ours", QString(), QStringLiteral("\"/opt/Korvalith/bin/Korvalith\""), Status::enabled},
        EntryCase{"Hidden", QStringLiteral("Hidden=true\n"), QStringLiteral("\"/opt/Korvalith/bin/Korvalith\""), Status::notRegistered},
        EntryCase{"SwitchedOff", QStringLiteral("X-GNOME-Autostart-enabled=false\n"),
                  QStringLiteral("\"/opt/Korvalith/bin/Korvalith\""), Status::notRegistered},
        EntryCase{"AnotherInstall", QString(), QStringLiteral("\"/usr/local/bin/Korvalith\""), Status::notRegistered},
        EntryCase{"KeysOfAnotherGroupDoNotCount", QStringLiteral("[Desktop Action x]\nHidden=true\n"),
                  QStringLiteral("\"/opt/Korvalith/bin/Korvalith\""), Status::enabled}),
    [](const auto& info) { return std::string(info.param.name); });

// The path to format and its expected Exec value; nullopt means execValue refuses the path.
struct DesktopExecCase {
    const char* name;
    QString path;
    std::optional<QString> exec;
};

void PrintTo(const DesktopExecCase& c, std::ostream* os) { *os << c.name; }

class ExecValue : public ::testing::TestWithParam<DesktopExecCase> {};

// Quoting first, then the file's own string escapes: a backslash inside the
// quotes ends up as four (GLib also accepts less, stricter readers do not).
TEST_P(ExecValue, QuotesThenEscapesTheString) {
    EXPECT_EQ(AutostartLoginItem::execValue(GetParam().path), GetParam().exec);
}

// Worked: in /opt/a\b/K quoting doubles the backslash, then string escaping doubles each of those,
// giving four. A double quote becomes backslash-quote, and that backslash doubles, leaving two
// before the quote; $ and backtick end the same way. A newline is not quoted but becomes the two
// characters \n. A path containing % or a relative path gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExecValue,
    ::testing::Values(DesktopExecCase{"Plain", QStringLiteral("/opt/k/Korvalith"), QStringLiteral("\"/opt/k/Korvalith\"")},
                      DesktopExecCase{"Space", QStringLiteral("/opt/my k/Korvalith"), QStringLiteral("\"/opt/my k/Korvalith\"")},
                      DesktopExecCase{"Quote", QStringLiteral("/opt/a\"b/K"), QStringLiteral("\"/opt/a\\\\\"b/K\"")},
                      DesktopExecCase{"Backslash", QStringLiteral("/opt/a\\b/K"), QStringLiteral("\"/opt/a\\\\\\\\b/K\"")},
                      DesktopExecCase{"DollarAndBacktick", QStringLiteral("/opt/$a`b/K"), QStringLiteral("\"/opt/\\\\$a\\\\`b/K\"")},
                      DesktopExecCase{"Newline", QStringLiteral("/opt/a\nb/K"), QStringLiteral("\"/opt/a\\nb/K\"")},
                      DesktopExecCase{"Percent", QStringLiteral("/opt/100%/Korvalith"), std::nullopt},
                      DesktopExecCase{"Relative", QStringLiteral("bin/Korvalith"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// GLib's desktop-entry loader (the one GNOME's autostart uses) reads the
// entry and starts exactly the executable we named.
class EntryReadByGlib : public LoginItem, public ::testing::WithParamInterface<const char*> {};

TEST_P(EntryReadByGlib, StartsTheNamedExecutable) {
    // The test is skipped, not failed, when gio is not on PATH.
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty()) GTEST_SKIP() << "gio is not installed";
    // Each folder name holds a character that matters to a shell or to Exec parsing (space, $,
    // backtick, quotes, backslash, semicolon, non-ASCII letters), so the path has to survive
    // quoting and escaping unchanged.
    const QString folder = scratch.file(QStringLiteral("apps/") + QString::fromUtf8(GetParam()));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString executable = folder + QStringLiteral("/Korvalith");
    const QString marker = scratch.file(QStringLiteral("started"));
    // The executable is a shell script that writes $0, the path it was started by, into the
    // marker; the marker's path sits in single quotes inside the script.
    writeAll(executable, ("#!/bin/sh\nprintf '%s' \"$0\" > '" + marker + "'\n").toUtf8());
    // Owner read, write and execute, which is enough for gio to run the script.
    QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A second item for the script's path; it writes to the same entryPath() as the fixture's
    // item.
    AutostartLoginItem named(executable);
    ASSERT_TRUE(named.registerService().ok);

    // gio launch reads the entry file and starts its Exec line; the 30 s limit bounds a gio that
    // hangs.
    const auto result = platform::CommandRunner::system().run(gio, {QStringLiteral("launch"), AutostartLoginItem::entryPath()}, 30s);
    ASSERT_TRUE(result.finished());
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    // The child may still be writing after gio exits, so the test polls until the marker exists
    // and is not empty.
    ASSERT_TRUE(testsupport::spinUntil([&] { return QFile::exists(marker) && !readAll(marker).isEmpty(); }));
    // Equal only if GLib, after unescaping and unquoting Exec, started exactly this path.
    EXPECT_EQ(QString::fromUtf8(readAll(marker)), executable);
}

INSTANTIATE_TEST_SUITE_P(Folders, EntryReadByGlib,
                         ::testing::Values("plain", "with space", "dollar$HOME", "back`tick`", "double\"quote",
                                           "single'quote", "back\\slash", "semi;colon", "ștefan"));

// --- another program's autostart entry switched off ---------------------------

namespace {

// Another program's entry; the cases below build both their inputs and their expected outputs from
// it.
const QByteArray oldEntry = "[Desktop Entry]\nType=Application\nName=Tesmerin\nExec=/opt/tesmerin/tesmerin\n";

struct SwitchOffCase {
    const char* name;
    // A null QByteArray means no file at all, which is not the same as an empty file.
    QByteArray user;    // the user's entry; null: none
    QByteArray system;  // the system's; null: none
    QByteArray after;   // the user's entry afterwards; null: none
    // The value expected in the outcome's changed flag.
    bool changed;
};

void PrintTo(const SwitchOffCase& c, std::ostream* os) { *os << c.name; }

class SwitchOff : public LoginItem, public ::testing::WithParamInterface<SwitchOffCase> {
protected:
    // The user's entry lies under XDG_CONFIG_HOME/autostart, and the system's under the xdg folder
    // named on XDG_CONFIG_DIRS.
    QString userEntry() const { return scratch.file(QStringLiteral("autostart/ro.mirovance.vqz.desktop")); }
    QString systemEntry() const { return scratch.file(QStringLiteral("xdg/autostart/ro.mirovance.vqz.desktop")); }

    // Initialized after the LoginItem base, so scratch already exists. The list names the scratch
    // xdg folder followed by a relative entry, and every expectation has to hold with that
    // relative entry present.
    ScopedEnv configDirs_{"XDG_CONFIG_DIRS", (scratch.file(QStringLiteral("xdg")) + QStringLiteral(":relative")).toUtf8()};
};

}  // namespace

TEST_P(SwitchOff, HidesTheEntryTheDesktopWouldStart) {
    const SwitchOffCase& c = GetParam();
    // Files are written only for non-null inputs, and each autostart folder is made first because
    // writeAll is given a path inside it.
    if (!c.user.isNull()) {
        QDir().mkpath(scratch.file(QStringLiteral("autostart")));
        writeAll(userEntry(), c.user);
    }
    if (!c.system.isNull()) {
        QDir().mkpath(scratch.file(QStringLiteral("xdg/autostart")));
        writeAll(systemEntry(), c.system);
    }

    const platform::AutostartDisabled outcome = platform::disableAutostartEntry(QStringLiteral("ro.mirovance.vqz"));

    EXPECT_EQ(outcome.changed, c.changed);
    EXPECT_EQ(outcome.error, QString());
    // The reported path is the user's entry in every case, even when nothing existed or nothing
    // changed.
    EXPECT_EQ(outcome.path, userEntry());
    // The user's file exists exactly when an after text is expected, and then it must match that
    // text byte for byte; a missing file must read as null.
    EXPECT_EQ(QFile::exists(userEntry()), !c.after.isNull());
    EXPECT_EQ(readAll(userEntry()), c.after);
    if (!c.system.isNull()) {
        EXPECT_EQ(readAll(systemEntry()), c.system);  // never touched
    }
}

// A user's entry gets Hidden=true right after its [Desktop Entry] header and keeps every other
// line. An existing Hidden=false in that group turns true in place, while the action group's copy
// stays as it was. A system-only entry is copied to the user's folder with Hidden=true. An already
// hidden user entry, or a file with no [Desktop Entry] group, is left alone and changed stays
// false, and with no entry nothing is created.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchOff,
    ::testing::Values(
        SwitchOffCase{"UsersOwnEntryKeepsTheRest", oldEntry, {},
                      "[Desktop Entry]\nHidden=true\nType=Application\nName=Tesmerin\nExec=/opt/tesmerin/tesmerin\n", true},
        SwitchOffCase{"HiddenFalseTurnsTrue", oldEntry + "Hidden=false\n[Desktop Action new]\nHidden=false\n", {},
                      oldEntry + "Hidden=true\n[Desktop Action new]\nHidden=false\n", true},
        SwitchOffCase{"SystemEntryCoveredByTheUsers", {}, oldEntry,
                      "[Desktop Entry]\nHidden=true\nType=Application\nName=Tesmerin\nExec=/opt/tesmerin/tesmerin\n", true},
        SwitchOffCase{"UsersEntryOverridesTheSystems", oldEntry + "Hidden=true\n", oldEntry, oldEntry + "Hidden=true\n",
                      false},
        SwitchOffCase{"NotAnEntryStartsNothing", "[Other]\nExec=x\n", {}, "[Other]\nExec=x\n", false},
        SwitchOffCase{"NoEntry", {}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A link in the user's folder is replaced, never written through.
TEST_F(LoginItem, AnEntryLinkedFromElsewhereIsReplacedNotWrittenThrough) {
    // XDG_CONFIG_DIRS names a folder that is never made, so only the user's entry matters here.
    ScopedEnv configDirs("XDG_CONFIG_DIRS", scratch.file(QStringLiteral("none")).toUtf8());
    const QString target = scratch.file(QStringLiteral("elsewhere.desktop"));
    writeAll(target, oldEntry);
    QDir().mkpath(scratch.file(QStringLiteral("autostart")));
    const QString entry = scratch.file(QStringLiteral("autostart/ro.mirovance.vqz.desktop"));
    // The user's entry is a symlink to a file outside the autostart folder.
    ASSERT_TRUE(QFile::link(target, entry));

    EXPECT_TRUE(platform::disableAutostartEntry(QStringLiteral("ro.mirovance.vqz")).changed);

    // Afterwards the entry is a regular file holding Hidden=true, while the link's old target
    // still has its original bytes.
    EXPECT_FALSE(QFileInfo(entry).isSymLink());
    EXPECT_TRUE(readAll(entry).contains("\nHidden=true\n"));
    EXPECT_EQ(readAll(target), oldEntry);
}

// A FIFO in the user's place of the entry is never opened the blocking way:
// the Trash offer's answer would hang the agent. Nothing is written over it.
TEST_F(LoginItem, AFifoInTheOtherProgramsEntrysPlaceIsReportedAndDoesNotHold) {
    ScopedEnv configDirs("XDG_CONFIG_DIRS", scratch.file(QStringLiteral("none")).toUtf8());
    QDir().mkpath(scratch.file(QStringLiteral("autostart")));
    const QString entry = scratch.file(QStringLiteral("autostart/ro.mirovance.vqz.desktop"));
    const FifoTrap fifo(entry);
    ASSERT_TRUE(fifo.made());

    const platform::AutostartDisabled outcome = platform::disableAutostartEntry(QStringLiteral("ro.mirovance.vqz"));

    EXPECT_FALSE(fifo.sprung()) << "the entry was opened and waited on";
    EXPECT_FALSE(outcome.changed);
    // The error begins with the entry's path, and changed stays false.
    EXPECT_TRUE(outcome.error.startsWith(entry)) << outcome.error.toStdString();
    // isFile() is false: the FIFO is still there and no regular file was put in its place.
    EXPECT_FALSE(QFileInfo(entry).isFile()) << "the FIFO was replaced";
}
