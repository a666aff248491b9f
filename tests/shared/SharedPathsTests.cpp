#include "agent/core/SigningXPCService.h"
#include "platform/paths/Paths.h"
#include "shared/KorvalithSigningXPC.h"
#include "shared/SharedPaths.h"
#include "shared/TokenConfiguration.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <map>

namespace {

// Sets the variables of one row for the whole process (Qt reads the real
// environment) and gives the shared rules the same view.
class Environment {
public:
    explicit Environment(std::map<std::string, std::optional<std::string>> values) : values_(std::move(values)) {
        for (const auto& [name, value] : values_) {
            if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
            else saved_[name] = std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> values_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(SharedPaths, CleanPathAgreesWithQt) {
    for (const char* path : {"/", "/a", "//a//b/", "/a/./b/../c/", "/../a", "/..//../b", "/a/b/..", "/a/..",
                             "rel/../..", "./x/", "a//", "../a", "a/../../b", "/x/y/./z/../../w//"}) {
        EXPECT_EQ(QString::fromStdString(sharedpaths::cleanPath(path)), QDir::cleanPath(QString::fromUtf8(path)))
            << path;
    }
}

// The module must find exactly the files the agent writes, whatever the
// environment: each row compares the shared rule with the agent's own.
TEST(SharedPaths, TheModuleComputesTheAgentsPaths) {
    // A folder of this test's own: a repeated run finds no link left by the last one.
    const testsupport::ScratchDir scratch;
    const std::string existingTemp = scratch.file(QStringLiteral("tmp-link")).toStdString();
    ASSERT_TRUE(QDir().mkpath(scratch.file(QStringLiteral("tmp-real"))));
    ASSERT_TRUE(QFile::link(scratch.file(QStringLiteral("tmp-real")), QString::fromStdString(existingTemp)));

    using Row = std::map<std::string, std::optional<std::string>>;
    const Row rows[] = {
        {{"XDG_DATA_HOME", "/data/ana"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
        {{"XDG_DATA_HOME", "/data//ana/./x/../"}, {"XDG_RUNTIME_DIR", "/run/user/1000/"}},
        {{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/ana"}, {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", existingTemp}},
        {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana/"}, {"XDG_RUNTIME_DIR", ""}, {"TMPDIR", std::nullopt}},
        {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
         {"TMPDIR", existingTemp + "/missing"}},
        {{"XDG_DATA_HOME", std::nullopt}, {"HOME", ""}, {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", existingTemp}},
    };
    // Without TMPDIR the agent makes its private folder in /tmp: one this
    // test made goes again.
    const QString inTmp = QStringLiteral("/tmp/korvalith-%1").arg(::geteuid());
    const bool wasInTmp = QFileInfo(inTmp).exists() || QFileInfo(inTmp).isSymLink();
    for (const Row& row : rows) {
        Environment environment(row);
        const auto shared = sharedpaths::processEnvironment();
        EXPECT_EQ(QString::fromStdString(TokenConfiguration::filePath(shared)),
                  platform::paths::applicationSupport() + QStringLiteral("/Korvalith/korvalith.token"));
        // The agent first: it makes the private folder the module only looks
        // for. Where the folder is refused, neither has a socket path.
        const QString agentSocket = SigningXPCService::socketPath();
        EXPECT_EQ(QString::fromStdString(KorvalithSigningXPC::socketPath(shared)), agentSocket);
    }
    if (!wasInTmp) QDir().rmdir(inTmp);
}

// Without XDG_RUNTIME_DIR the module looks for the agent's socket only in a
// folder of the user's own that nobody else may enter, and never makes one.
TEST(SharedPaths, TheModuleTakesOnlyAPrivateFolderOfItsUser) {
    const testsupport::ScratchDir scratch;
    const std::string base = QFileInfo(scratch.path()).canonicalFilePath().toStdString();
    const sharedpaths::Environment environment = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "TMPDIR") return base;
        return std::nullopt;
    };
    const std::string folder = base + "/korvalith-" + std::to_string(::geteuid());
    const auto looked = [&](bool create = false) {
        std::string why;
        const std::string found = sharedpaths::temporary(environment, create, &why);
        return std::pair(found, why);
    };

    EXPECT_EQ(looked().first, "");
    EXPECT_EQ(KorvalithSigningXPC::socketPath(environment), "") << "a socket outside the private folder";
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder))) << "the module made the folder";
    EXPECT_EQ(looked(true).first, folder);
    EXPECT_EQ(looked().first, folder);
    EXPECT_EQ(KorvalithSigningXPC::socketPath(environment), folder + "/ro.mirovance.korvalith.helper.xpc");

    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    EXPECT_EQ(looked(), std::pair(std::string(), folder + " is open to other users"));
    // Refused, the socket has no path at all: not one at the file system's root.
    std::string refusal;
    EXPECT_EQ(KorvalithSigningXPC::socketPath(environment, &refusal), "");
    EXPECT_EQ(refusal, folder + " is open to other users");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
        EXPECT_EQ(looked(true), std::pair(std::string(), folder + " belongs to uid 4242, not to uid 0"));
        EXPECT_EQ(KorvalithSigningXPC::socketPath(environment), "");
    }
}
