// Which NSS databases the user has: the shared one and the profiles that
// Firefox and Thunderbird list in their profiles.ini.
#include "platform/nss/TokenDatabases.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>

using platform::nss::databasesOf;
using platform::nss::profilesIn;

// Each row feeds profilesIn a profiles.ini text with /root as its base folder. Only [ProfileN]
// sections with a nonempty Path yield a folder. IsRelative=0 keeps the path as written, while a
// section that says nothing about IsRelative is still joined to /root. The result follows the
// order of the file, not the section numbers: Profile1 comes before Profile0 in the first row.
TEST(ProfilesIni, ListsEveryProfileSectionsFolder) {
    struct Row {
        const char* name;
        QByteArray ini;
        QStringList expected;
    };
    // An Install section carries a Default key naming a profile folder but adds nothing. The third
    // row shows that CRLF line ends, lines starting with ; or #, and spaces around a key and its
    // value are all tolerated, while the space inside the value is kept.
    const Row rows[] = {
        {"RelativeAndAbsolute",
         "[General]\nStartWithLastProfile=1\n\n[Profile1]\nName=work\nIsRelative=0\nPath=/data/ff/work\n\n"
         "[Profile0]\nName=default\nIsRelative=1\nPath=ab12.default-release\nDefault=1\n",
         {QStringLiteral("/data/ff/work"), QStringLiteral("/root/ab12.default-release")}},
        {"InstallSectionsAreNoProfiles",
         "[Install4F96D1932A9F858E]\nDefault=ab12.default-release\nLocked=1\n[Profile0]\nPath=ab12.default-release\n",
         {QStringLiteral("/root/ab12.default-release")}},
        {"WindowsLineEndsCommentsAndBlanks",
         "; made by hand\r\n[Profile0]\r\n  Path = x y.default \r\nIsRelative=1\r\n# end\r\n",
         {QStringLiteral("/root/x y.default")}},
        {"RelativeWithoutTheFlag", "[Profile0]\nPath=Profiles/q.default\n", {QStringLiteral("/root/Profiles/q.default")}},
        {"NoPathNoProfile", "[Profile0]\nName=broken\n[Profile1]\nPath=\n", {}},
        {"NotAnIniFile", QByteArray("\x7f" "ELF\x02\x01\x01", 7), {}},
    };
    for (const Row& row : rows) {
        // All rows share one EXPECT_EQ, so the trace is what names the failing row in the output.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(profilesIn(row.ini, QStringLiteral("/root")), row.expected);
    }
}

// Five profile roots are written under a scratch home. The expected order is the shared
// ~/.pki/nssdb, then the old firefox root, .thunderbird, .icedove, .mozilla-thunderbird and the
// config root. That is neither the order written nor alphabetical, so the roots are searched in a
// fixed sequence. a.default is listed twice in its own file and once more by an absolute path from
// the config root, yet it appears only once, at its first place.
TEST(ProfilesIni, TheSharedDatabaseComesFirstThenEachProfileOnce) {
    testsupport::ScratchDir home;
    // Paths given to the helper are relative to the scratch home; it creates the root folder
    // before writing profiles.ini into it.
    auto ini = [&](const QString& root, const QByteArray& content) {
        QDir().mkpath(home.file(root));
        testsupport::writeAll(home.file(root + QStringLiteral("/profiles.ini")), content);
    };
    ini(QStringLiteral(".mozilla/firefox"), "[Profile0]\nIsRelative=1\nPath=a.default\n[Profile1]\nIsRelative=1\nPath=a.default\n");
    ini(QStringLiteral(".thunderbird"), "[Profile0]\nIsRelative=1\nPath=t.default\n");
    ini(QStringLiteral(".mozilla-thunderbird"), "[Profile0]\nIsRelative=1\nPath=old.default\n");
    ini(QStringLiteral(".icedove"), "[Profile0]\nIsRelative=1\nPath=i.default\n");
    // The same profile listed again from the new root, by an absolute path.
    ini(QStringLiteral(".config/mozilla/firefox"),
        "[Profile0]\nIsRelative=1\nPath=x.default\n[Profile1]\nIsRelative=0\nPath=" +
            home.file(QStringLiteral(".mozilla/firefox/a.default")).toUtf8() + "\n");

    // This folder is passed as the config home, so the new layout's root is
    // .config/mozilla/firefox below it.
    const QString config = home.file(QStringLiteral(".config"));
    QStringList folders;
    // Only the folders are compared here; the shared flag is checked on its own below.
    for (const auto& database : databasesOf(home.path(), config)) folders << database.directory;
    EXPECT_EQ(folders, (QStringList{home.file(QStringLiteral(".pki/nssdb")), home.file(QStringLiteral(".mozilla/firefox/a.default")),
                                    home.file(QStringLiteral(".thunderbird/t.default")), home.file(QStringLiteral(".icedove/i.default")),
                                    home.file(QStringLiteral(".mozilla-thunderbird/old.default")),
                                    home.file(QStringLiteral(".config/mozilla/firefox/x.default"))}));
    // The first entry is the shared database and the last, a profile, is not shared.
    EXPECT_TRUE(databasesOf(home.path(), config).front().shared);
    EXPECT_FALSE(databasesOf(home.path(), config).back().shared);
}

// Firefox keeps ~/.mozilla/firefox for the users who have it and starts
// everyone else below $XDG_CONFIG_HOME (default ~/.config).
TEST(ProfilesIni, FirefoxProfilesAreFoundInTheOldAndTheNewLayout) {
    // configHome is also relative to the scratch folder, and each root gets the same one-profile
    // profiles.ini.
    struct Row {
        const char* name;
        QStringList roots;  // below the scratch folder, each with one profile
        const char* configHome;
    };
    // In NewElsewhere nothing exists below home/.config, so the new root is found only through the
    // given config home. Both expects the old root before the new one.
    const Row rows[] = {
        {"OldOnly", {QStringLiteral("home/.mozilla/firefox")}, "home/.config"},
        {"NewDefault", {QStringLiteral("home/.config/mozilla/firefox")}, "home/.config"},
        {"NewElsewhere", {QStringLiteral("xdg/mozilla/firefox")}, "xdg"},
        {"Both", {QStringLiteral("home/.mozilla/firefox"), QStringLiteral("xdg/mozilla/firefox")}, "xdg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ScratchDir scratch;
        // The shared database is expected first in every row, ahead of any profile.
        QStringList expected{scratch.file(QStringLiteral("home/.pki/nssdb"))};
        for (const QString& root : row.roots) {
            QDir().mkpath(scratch.file(root));
            testsupport::writeAll(scratch.file(root + QStringLiteral("/profiles.ini")),
                                  "[Profile0]\nName=default-release\nIsRelative=1\nPath=p.default-release\n");
            expected << scratch.file(root + QStringLiteral("/p.default-release"));
        }
        QStringList folders;
        // Home is always scratch/home. OldOnly still passes home/.config as the config home, and
        // that folder holds no profiles.ini.
        for (const auto& database :
             databasesOf(scratch.file(QStringLiteral("home")), scratch.file(QString::fromLatin1(row.configHome))))
            folders << database.directory;
        EXPECT_EQ(folders, expected);
    }
}

// The registration runs at every start; a FIFO where profiles.ini belongs
// must not hold it (and the agent's quit, which waits for it).
TEST(ProfilesIni, AFifoInItsPlaceIsSkippedWithoutWaiting) {
    testsupport::ScratchDir scratch;
    const QString root = scratch.file(QStringLiteral("home/.mozilla/firefox"));
    ASSERT_TRUE(QDir().mkpath(root));
    // FifoTrap puts a named pipe where profiles.ini would be; reading from it would block until a
    // writer appears.
    const FifoTrap fifo(root + QStringLiteral("/profiles.ini"));
    ASSERT_TRUE(fifo.made());

    QStringList folders;
    for (const auto& database : databasesOf(scratch.file(QStringLiteral("home")), scratch.file(QStringLiteral("xdg"))))
        folders << database.directory;

    // The message shows that sprung() reports the pipe being opened and waited on.
    EXPECT_FALSE(fifo.sprung()) << "profiles.ini was opened and waited on";
    // With the pipe skipped, the result is just the shared database, the same as having no
    // profiles.ini at all.
    EXPECT_EQ(folders, QStringList{scratch.file(QStringLiteral("home/.pki/nssdb"))});
}
