#include "platform/bundle/BundleInfo.h"
#include "platform/files/AtomicFile.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::readAll;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;

namespace {

TEST(Paths, FollowTheXdgVariablesWithTheirDefaults) {
    ScopedEnv home("HOME", "/home/ana");
    {
        ScopedEnv data("XDG_DATA_HOME", "");
        ScopedEnv state("XDG_STATE_HOME", "relative/ignored");
        ScopedEnv config("XDG_CONFIG_HOME", "");
        EXPECT_EQ(platform::paths::applicationSupport(), QStringLiteral("/home/ana/.local/share"));
        EXPECT_EQ(platform::paths::logs(), QStringLiteral("/home/ana/.local/state"));
        EXPECT_EQ(platform::paths::config(), QStringLiteral("/home/ana/.config"));
    }
    ScopedEnv data("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(platform::paths::applicationSupport(), QStringLiteral("/srv/data"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(platform::paths::temporary(), QStringLiteral("/run/user/1000"));
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(platform::paths::temporary(), QDir::tempPath());
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(AtomicFile, CreatesWithTheGivenModeWhateverTheUmask) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("credentials-cache.json"));
    const mode_t previous = ::umask(0);
    ASSERT_TRUE(platform::files::writeAtomically(path, "{}", 0600));
    ::umask(previous);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readAll(path), QByteArray("{}"));
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("a.cer"));
    ASSERT_TRUE(platform::files::writeAtomically(path, QByteArray(5000, 'x'), 0644));
    ASSERT_TRUE(platform::files::writeAtomically(path, "short", 0600));
    EXPECT_EQ(readAll(path), QByteArray("short"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.cer")});
}

TEST(AtomicFile, AFailureReportsAndLeavesNothingBehind) {
    ScratchDir dir;
    QString error;
    EXPECT_FALSE(platform::files::writeAtomically(dir.file(QStringLiteral("missing/x")), "x", 0600, &error));
    EXPECT_FALSE(error.isEmpty());

    // A rename onto a folder fails even for root: what was there stays, no temporary is left.
    const QString occupied = dir.file(QStringLiteral("occupied"));
    ASSERT_TRUE(QDir().mkpath(occupied + QStringLiteral("/inside")));
    error.clear();
    EXPECT_FALSE(platform::files::writeAtomically(occupied, "new", 0600, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(QFileInfo(occupied + QStringLiteral("/inside")).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("occupied")});
}

TEST(BundleInfo, CompiledInDefaultsAndAnOverrideFile) {
    platform::bundle::setInfoPathOverride(QString());
    EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithOAuthClientID")), QStringLiteral("jnezmxym-atgxplu"));
    EXPECT_FALSE(platform::bundle::string(QStringLiteral("CFBundleVersion")).isEmpty());

    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("Info.json"));
    testsupport::writeAll(path, R"({"CFBundleVersion":"42","KorvalithApiBaseURL":"http://127.0.0.1:1"})");
    platform::bundle::setInfoPathOverride(path);
    EXPECT_EQ(platform::bundle::string(QStringLiteral("CFBundleVersion")), QStringLiteral("42"));
    EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithApiBaseURL")), QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithOAuthClientID")), QString());
    platform::bundle::setInfoPathOverride(QString());
}

}  // namespace
