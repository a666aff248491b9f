/*
 * Tests platform::applicationFolders and platform::Workspace against XDG variables set for each
 * test. ApplicationFolders runs one body over FoldersCase rows and expects the data home's
 * applications folder first. The XDG_DATA_DIRS entries then follow, each with "/applications"
 * appended. DesktopWorkspace points HOME, XDG_DATA_HOME and XDG_DATA_DIRS into a fresh ScratchDir
 * for each test. It then checks how desktop entries are found by identifier, whether a location is
 * writable, and how files are moved into the user's trash.
 */
#include "platform/workspace/Workspace.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using testsupport::ScopedEnv;
using testsupport::ScratchDir;

namespace {

// One row: the XDG_DATA_DIRS value, and the folders expected after the data home's applications
// folder; name labels the generated test.
struct FoldersCase {
    const char* name;
    QByteArray dataDirs;  // null: not set
    QStringList expectedAfterDataHome;
    // Lets gtest print the case name in test names and failure messages.
    friend std::ostream& operator<<(std::ostream& os, const FoldersCase& c) { return os << c.name; }
};

class ApplicationFolders : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(ApplicationFolders, TheUsersFolderFirstThenTheSystemsOnceEach) {
    ScopedEnv dataHome("XDG_DATA_HOME", "/home/ana/.local/share");
    ScopedEnv dataDirs("XDG_DATA_DIRS", GetParam().dataDirs);
    EXPECT_EQ(platform::applicationFolders(),
              QStringList{QStringLiteral("/home/ana/.local/share/applications")} + GetParam().expectedAfterDataHome);
}

// Expected when XDG_DATA_DIRS is unset or empty: /usr/local/share comes before /usr/share.
const QStringList defaultFolders{QStringLiteral("/usr/local/share/applications"), QStringLiteral("/usr/share/applications")};

// "Listed" shows a trailing slash does not double before "applications". The last row shows what
// is dropped: the relative "share", the empty entry, "/opt/a/" repeating "/opt/a", and an entry
// equal to the data home. Only /opt/a/applications is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationFolders,
    ::testing::Values(FoldersCase{"Unset", {}, defaultFolders}, FoldersCase{"Empty", "", defaultFolders},
                      FoldersCase{"Listed", "/opt/a:/opt/b/", {"/opt/a/applications", "/opt/b/applications"}},
                      FoldersCase{"RelativeEmptyAndRepeatedSkipped",
                                  "share:/opt/a::/opt/a/:/home/ana/.local/share",
                                  {"/opt/a/applications"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Parent folders are made first. ASSERT_TRUE in a void helper returns only from the helper, so the
// calling test goes on after a failed mkpath.
void makeFile(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    testsupport::writeAll(path, "[Desktop Entry]\n");
}

class DesktopWorkspace : public ::testing::Test {
protected:
    // Members are built in declaration order, so scratch exists before the environment members
    // read its path. XDG_DATA_DIRS lists opt before usr.
    DesktopWorkspace()
        : home_("HOME", scratch.path().toUtf8()),
          data_("XDG_DATA_HOME", (scratch.path() + QStringLiteral("/data")).toUtf8()),
          dirs_("XDG_DATA_DIRS", (scratch.path() + QStringLiteral("/opt:") + scratch.path() + QStringLiteral("/usr")).toUtf8()) {}

    // Joins a path relative to the scratch folder, such as "data/applications/a.desktop".
    QString path(const QString& relative) const { return scratch.path() + u'/' + relative; }

    ScratchDir scratch;
    ScopedEnv home_;
    ScopedEnv data_;
    ScopedEnv dirs_;
    platform::Workspace& workspace = platform::Workspace::system();
};

// Only an exact "<id>.desktop" directly inside an applications folder matches. The .bak copy, the
// vendor subfolder entry and the longer near name are ignored. Results follow lookup order: data
// home first, then usr, with nothing from opt.
TEST_F(DesktopWorkspace, FindsTheEntryByItsExactNameInLookupOrder) {
    makeFile(path(QStringLiteral("usr/applications/ro.mirovance.vqz.desktop")));
    makeFile(path(QStringLiteral("data/applications/ro.mirovance.vqz.desktop")));
    makeFile(path(QStringLiteral("opt/applications/ro.mirovance.vqz.desktop.bak")));
    makeFile(path(QStringLiteral("opt/applications/vendor/ro.mirovance.vqz.desktop")));
    makeFile(path(QStringLiteral("opt/applications/ro.mirovance.vqzz.desktop")));

    EXPECT_EQ(workspace.applicationsWithIdentifier(QStringLiteral("ro.mirovance.vqz")),
              QStringList({path(QStringLiteral("data/applications/ro.mirovance.vqz.desktop")),
                           path(QStringLiteral("usr/applications/ro.mirovance.vqz.desktop"))}));
    EXPECT_EQ(workspace.applicationsWithIdentifier(QStringLiteral("ro.mirovance.other")), QStringList());
}

// isInWritableLocation gives an optional: true for a file under the user's data folder, and
// nullopt for a path that does not exist.
TEST_F(DesktopWorkspace, AFolderOfOurOwnIsWritableAndAMissingOneCannotBeTold) {
    makeFile(path(QStringLiteral("data/applications/a.desktop")));
    EXPECT_EQ(workspace.isInWritableLocation(path(QStringLiteral("data/applications/a.desktop"))), true);
    EXPECT_EQ(workspace.isInWritableLocation(path(QStringLiteral("gone/a.desktop"))), std::nullopt);
}

TEST_F(DesktopWorkspace, RecyclingMovesEachIntoTheUsersTrashAndGoesOnPastAFailure) {
    const QString first = path(QStringLiteral("data/applications/ro.mirovance.vqz.desktop"));
    const QString second = path(QStringLiteral("opt/applications/ro.mirovance.vqz.desktop"));
    makeFile(first);
    makeFile(second);

    const platform::Workspace::Recycled recycled =
        workspace.recycle({first, path(QStringLiteral("gone/ro.mirovance.vqz.desktop")), second});

    // The missing middle path leaves an error but does not stop the third file from being moved.
    EXPECT_FALSE(recycled.error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(second));
    ASSERT_EQ(recycled.newLocations.size(), 2);
    for (const QString& moved : recycled.newLocations) {
        // Both files land in the data home's Trash/files, even the one from opt, under distinct
        // names although their file names are the same.
        EXPECT_TRUE(moved.startsWith(path(QStringLiteral("data/Trash/files/")))) << moved.toStdString();
        EXPECT_TRUE(QFileInfo::exists(moved)) << moved.toStdString();
    }
    EXPECT_NE(recycled.newLocations[0], recycled.newLocations[1]);
    // Trash/info holds one entry for each moved file.
    EXPECT_EQ(QDir(path(QStringLiteral("data/Trash/info"))).entryList(QDir::Files).size(), 2);
}

}  // namespace
