// README.md against the program: what the install prints, and its removal
// steps run as written after a real install into a home folder.
#include "agent/core/AppDelegate.h"
#include "agent/core/HelperBootstrap.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/service/RestService.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/nss/TokenDatabases.h"
#include "platform/paths/Paths.h"
#include "platform/secrets/LibsecretStore.h"
#include "platform/servicemanagement/AutostartLoginItem.h"
#include "platform/servicemanagement/SystemdUnits.h"
#include "platform/settings/Preferences.h"
#include "shared/TokenConfiguration.h"
#include "tests/support/Readme.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using testsupport::ScopedEnv;
using testsupport::ScratchDir;

const QString readmePath = QStringLiteral(KORVALITH_SOURCE_DIR "/README.md");
const QString buildDir = QStringLiteral(KORVALITH_BUILD_DIR);

// A stand-in that only writes down how it was called.
void recordingProgram(const QString& path, const QString& calls) {
    testsupport::writeAll(path, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> '%1'\n")
                                    .arg(calls)
                                    .toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Every file and folder below `root`, relative to it.
QStringList everythingBelow(const QString& root) {
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
}

}  // namespace

// The install into a home folder (what ./scripts/run makes) prints where each
// file went and what it did with the NSS database; the files the agent makes
// as it runs are laid down where the program keeps them; then the steps
// under "Removing Korvalith" run as written. Nothing of Korvalith is left but
// the NSS database itself, which the README says stays.
TEST(Readme, TheRemovalStepsLeaveNothingOfAUserInstallBehind) {
    if (testsupport::sanitizedBuild) GTEST_SKIP() << "NSS's tools cannot load a sanitized module";
    const QStringList blocks = testsupport::readme::codeBlocks(readmePath, QStringLiteral("## Removing Korvalith"));
    ASSERT_FALSE(blocks.isEmpty());
    const QString removal = blocks.front();

    ScratchDir scratch;
    const QString home = scratch.file(QStringLiteral("home"));
    const QString clone = scratch.file(QStringLiteral("clone"));
    const QString bin = scratch.file(QStringLiteral("bin"));
    const QString calls = scratch.file(QStringLiteral("calls"));
    const QString manifest = clone + QStringLiteral("/build/run/install_manifest.txt");
    for (const QString& folder : {home, bin, clone + QStringLiteral("/build/run")}) ASSERT_TRUE(QDir().mkpath(folder));
    recordingProgram(bin + QStringLiteral("/systemctl"), calls);
    recordingProgram(bin + QStringLiteral("/secret-tool"), calls);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "DESTDIR", "LC_ALL", "LC_MESSAGES"})
        environment.remove(QString::fromLatin1(variable));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("ro_RO.UTF-8"));
    environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));

    // Installed as ./scripts/run does; the manifest of this install is kept
    // where the README's clone has it (in a mount namespace of its own, so
    // installs of other tests write theirs beside it). A user other than root
    // makes one inside a user namespace of its own, where it is root.
    const QString privateMounts = ::geteuid() == 0 ? QStringLiteral("-m") : QStringLiteral("-rm");
    if (const testsupport::ToolRun allowed = testsupport::runTool(QStringLiteral("unshare"), {privateMounts, QStringLiteral("true")});
        allowed.exitCode != 0)
        GTEST_SKIP() << "this system gives this user no mount namespace of its own: " << allowed.output.toStdString();
    testsupport::writeAll(manifest, {});
    const testsupport::ToolRun installed = testsupport::runTool(
        QStringLiteral("unshare"),
        {privateMounts, QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("set -e\n"
                        "[ -e \"$1/install_manifest.txt\" ] || : > \"$1/install_manifest.txt\"\n"
                        "mount --bind \"$2\" \"$1/install_manifest.txt\"\n"
                        "exec \"$3\" --install \"$1\" --prefix \"$4\"\n"),
         QStringLiteral("sh"), buildDir, manifest, QStringLiteral(KORVALITH_CMAKE), home + QStringLiteral("/.local")},
        environment);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    // What went where, and what happened to the NSS database, in the
    // interface language.
    for (const QString& line :
         {QStringLiteral("-- Installing: ") + home + QStringLiteral("/.local/bin/Korvalith"),
          QStringLiteral("-- Installing: ") + home + QStringLiteral("/.local/lib/pkcs11/libkorvalith-pkcs11.so"),
          QStringLiteral("-- Installing: ") + home +
              QStringLiteral("/.config/pkcs11/modules/ro.mirovance.korvalith.tokenextension.module"),
          QStringLiteral("NSS: the Korvalith module was added to ") + home + QStringLiteral("/.pki/nssdb")})
        EXPECT_TRUE(installed.output.split(QLatin1Char('\n')).contains(line)) << line.toStdString() << "\n"
                                                                             << installed.output.toStdString();

    // What the agent writes as it runs, where the program's own paths put it
    // for this home.
    {
        const ScopedEnv homeVariable("HOME", QFile::encodeName(home));
        const ScopedEnv config("XDG_CONFIG_HOME", QByteArray());
        const ScopedEnv data("XDG_DATA_HOME", QByteArray());
        const ScopedEnv state("XDG_STATE_HOME", QByteArray());
        ASSERT_EQ(QDir::homePath(), home);
        platform::preferences()->setValue(QStringLiteral("KorvalithSuppressWelcome"), true);
        ASSERT_TRUE(QDir().mkpath(CertificateManager::certificateDir()));
        const QString unitFolder = platform::systemd::userUnitFolder();
        ASSERT_TRUE(QDir().mkpath(unitFolder));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(platform::AutostartLoginItem::entryPath()).absolutePath()));
        for (const QString& file :
             {AppDelegate::sessionMarkerURL(), CertificateManager::certificateDir() + QStringLiteral("/certificate.der"),
              QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment())),
              unitFolder + QLatin1Char('/') + platform::systemd::serviceUnit(HelperBootstrap::helperLabel),
              unitFolder + QLatin1Char('/') + platform::systemd::socketUnit(HelperBootstrap::helperLabel),
              platform::AutostartLoginItem::entryPath(), platform::paths::logs() + QStringLiteral("/Korvalith/helper.log.1")})
            testsupport::writeAll(file, QByteArray("the agent's"));
    }
    ASSERT_TRUE(QFile::exists(home + QStringLiteral("/.local/state/Korvalith/helper.log")))
        << "the install's registration logs";

    // The steps, as written, from the clone.
    const testsupport::ToolRun steps =
        testsupport::runTool(QStringLiteral("bash"), {QStringLiteral("-c"), removal}, environment, clone);
    const QString& said = steps.output;
    EXPECT_EQ(steps.exitCode, 0) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("NSS: the Korvalith module was taken out of ") + home +
                              QStringLiteral("/.pki/nssdb")))
        << said.toStdString();

    // Only the NSS database stays, without the module.
    EXPECT_EQ(everythingBelow(home).filter(QRegularExpression(QStringLiteral("korvalith|ro\\.mirovance"),
                                                              QRegularExpression::CaseInsensitiveOption)),
              QStringList())
        << everythingBelow(home).join(QLatin1Char('\n')).toStdString();
    QStringList files;
    for (const QString& entry : everythingBelow(home))
        if (QFileInfo(home + QLatin1Char('/') + entry).isFile()) files << entry;
    EXPECT_EQ(files, (QStringList{QStringLiteral(".pki/nssdb/cert9.db"), QStringLiteral(".pki/nssdb/key4.db"),
                                  QStringLiteral(".pki/nssdb/pkcs11.txt")}));
    EXPECT_FALSE(testsupport::readAll(home + QStringLiteral("/.pki/nssdb/pkcs11.txt")).contains("Korvalith"));

    // The service manager and the keyring got the agent's own names.
    const QStringList expected{
        QStringLiteral("systemctl --user disable --now ") + platform::systemd::socketUnit(HelperBootstrap::helperLabel),
        QStringLiteral("systemctl --user stop ") + platform::systemd::serviceUnit(HelperBootstrap::helperLabel),
        QStringLiteral("systemctl --user daemon-reload"),
        QStringLiteral("secret-tool clear xdg:schema ") + QString::fromLatin1(platform::LibsecretStore::schemaName())};
    EXPECT_EQ(QString::fromUtf8(testsupport::readAll(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
}

// "Starting to use it" says what the installed Info.json holds and what an
// address left empty means: the service the program then talks to.
TEST(Readme, SaysWhatTheInstalledInfoJsonHoldsAndWhereItsEmptyAddressesLead) {
    const QString infoPath = QStringLiteral(KORVALITH_SOURCE_DIR "/resources/Info.json");
    const QJsonObject info = QJsonDocument::fromJson(testsupport::readAll(infoPath)).object();
    const QString readme = QString::fromUtf8(testsupport::readAll(readmePath)).simplified();
    const auto value = [&](const char* key) { return info.value(QLatin1String(key)).toString(); };

    EXPECT_EQ(value("KorvalithApiBaseURL"), QString());
    EXPECT_EQ(value("KorvalithAuthURL"), QString());
    EXPECT_FALSE(value("KorvalithOAuthClientID").isEmpty());
    for (const char* key : {"KorvalithOAuthClientID", "KorvalithOAuthClientSecret", "KorvalithAPIToken"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(readme.contains(QStringLiteral("`") + value(key) + QStringLiteral("`")));
    }

    // Read by the program, the empty addresses are the built-in service's, and
    // the placeholder is no secret.
    platform::bundle::setInfoPathOverride(infoPath);
    const auto configuration = RestService::Configuration::fromBundle();
    platform::bundle::setInfoPathOverride({});
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->clientID, value("KorvalithOAuthClientID"));
    EXPECT_EQ(configuration->clientSecret, QString());
    for (const QUrl& address : {configuration->baseURL, configuration->authURL}) {
        SCOPED_TRACE(address.toString().toStdString());
        EXPECT_TRUE(readme.contains(QStringLiteral("`") + address.toString() + QStringLiteral("`")));
    }
}

// "Each address is a whole `https://` URL": the README's example is one the
// program takes, its wrong one is refused by its key, and so is a file with
// a comma after its last value, which names no service at all.
TEST(Readme, SaysThatAnAddressIsAWholeHttpsUrl) {
    const QString readme = QString::fromUtf8(testsupport::readAll(readmePath)).simplified();
    const QString good = QStringLiteral("https://cloudsign.example.ro");
    const QString bad = QStringLiteral("cloudsign.example.ro");
    ASSERT_TRUE(readme.contains(QStringLiteral("Each address is a whole `https://` URL, such as `%1`, not `%2`").arg(good, bad)));
    ASSERT_TRUE(readme.contains(QStringLiteral("a comma after its last value is enough")));
    ASSERT_TRUE(readme.contains(QStringLiteral("with no user name or password in it, and written as text: a number, "
                                               "`null` or `true` is a wrong address, not an empty one")));

    ScratchDir scratch;
    const QString path = scratch.file(QStringLiteral("Info.json"));
    const auto read = [&](const QByteArray& content) {
        testsupport::writeAll(path, content);
        platform::bundle::setInfoPathOverride(path);
        const RestService::Configuration configuration = RestService::Configuration::readBundle();
        platform::bundle::setInfoPathOverride({});
        return configuration;
    };
    for (const char* key : {"KorvalithApiBaseURL", "KorvalithAuthURL"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(read(QJsonDocument(QJsonObject{{QLatin1String(key), good}}).toJson()).problem, std::nullopt);
        const auto refused = read(QJsonDocument(QJsonObject{{QLatin1String(key), bad}}).toJson()).problem;
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->wrongKeys, QStringList{QLatin1String(key)});
        for (const QJsonValue& wrong : {QJsonValue(QStringLiteral("https://ana:s3cret@cloudsign.example.ro")),
                                        QJsonValue(5), QJsonValue(QJsonValue::Null), QJsonValue(true)}) {
            const auto problem = read(QJsonDocument(QJsonObject{{QLatin1String(key), wrong}}).toJson()).problem;
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->wrongKeys, QStringList{QLatin1String(key)});
        }
    }
    const auto slip = read("{\"KorvalithApiBaseURL\": \"" + good.toUtf8() + "\",}");
    ASSERT_TRUE(slip.problem);
    EXPECT_EQ(slip.problem->unreadableFile, path);
}

// The Firefox and Thunderbird profile folders the README names, with
// `$XDG_CONFIG_HOME` set elsewhere or not: the program reads a profile
// listed in each of them.
TEST(Readme, TheProfileFoldersItNamesAreTheOnesTheProgramReads) {
    const QString readme = QString::fromUtf8(testsupport::readAll(readmePath)).simplified();
    QStringList named;
    static const QRegularExpression folder(QStringLiteral("`((?:~|\\$XDG_CONFIG_HOME)/[^`]*(?:firefox|thunderbird|icedove))`"));
    for (auto match = folder.globalMatch(readme); match.hasNext();) named << match.next().captured(1);
    named.removeDuplicates();
    for (const char* expected : {"~/.mozilla/firefox", "$XDG_CONFIG_HOME/mozilla/firefox", "~/.config/mozilla/firefox",
                                 "~/.thunderbird", "~/.icedove", "~/.mozilla-thunderbird"})
        EXPECT_TRUE(named.contains(QLatin1String(expected))) << expected << " is not named";

    for (const QString& each : named) {
        SCOPED_TRACE(each.toStdString());
        ScratchDir scratch;
        const QString home = scratch.file(QStringLiteral("home"));
        const bool elsewhere = each.startsWith(QLatin1String("$XDG_CONFIG_HOME"));
        const QString configHome = elsewhere ? scratch.file(QStringLiteral("config")) : home + QStringLiteral("/.config");
        QString root = each;
        root.replace(QStringLiteral("$XDG_CONFIG_HOME"), configHome).replace(QStringLiteral("~"), home);
        ASSERT_TRUE(QDir().mkpath(root));
        testsupport::writeAll(root + QStringLiteral("/profiles.ini"), "[Profile0]\nIsRelative=1\nPath=p.default\n");
        QStringList read;
        for (const platform::nss::Database& database : platform::nss::databasesOf(home, configHome))
            read << database.directory;
        EXPECT_TRUE(read.contains(root + QStringLiteral("/p.default"))) << read.join(u' ').toStdString();
    }
}

// "Firefox decides where its profiles go": the real firefox-esr makes a
// profile for each kind of user where the README says, and the program reads
// it there.
TEST(Readme, FirefoxMakesAProfileWhereItSaysAndTheProgramReadsItThere) {
    const QString firefox = QStandardPaths::findExecutable(QStringLiteral("firefox-esr"));
    ASSERT_FALSE(firefox.isEmpty()) << "firefox-esr is one of scripts/deps";
    const QString readme = QString::fromUtf8(testsupport::readAll(readmePath)).simplified();
    ASSERT_TRUE(readme.contains(QStringLiteral(
        "keeps them there for a user who already has a `~/.mozilla/firefox` folder, and puts them in "
        "`$XDG_CONFIG_HOME/mozilla/firefox` (default `~/.config/mozilla/firefox`) for a user who has none (a "
        "`~/.mozilla` without `firefox` in it counts as none)")));

    struct Row {
        const char* name;
        const char* made;        // below the home, before Firefox runs
        bool configElsewhere;    // $XDG_CONFIG_HOME outside the home
        const char* profiles;    // where the README says they go: below the home, or "$XDG_CONFIG_HOME/..."
    } const rows[] = {
        {"NewUser", nullptr, false, ".config/mozilla/firefox"},
        {"EmptyMozillaFolder", ".mozilla", false, ".config/mozilla/firefox"},
        {"OldFolder", ".mozilla/firefox", false, ".mozilla/firefox"},
        {"ConfigElsewhere", nullptr, true, "$XDG_CONFIG_HOME/mozilla/firefox"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        const QString home = scratch.file(QStringLiteral("home"));
        const QString configHome = row.configElsewhere ? scratch.file(QStringLiteral("config")) : home + QStringLiteral("/.config");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        if (row.configElsewhere) environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        else environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        // Firefox itself crashed at times on a machine busy on every core (its
        // crash handler wrote a dump); that says nothing of where it puts
        // profiles, so a crashed run is made again, from a fresh home.
        testsupport::ToolRun made{-1, {}};
        for (int attempt = 0; attempt < 3; ++attempt) {
            QDir(home).removeRecursively();
            if (row.configElsewhere) QDir(configHome).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(row.made ? home + QLatin1Char('/') + QLatin1String(row.made) : home));
            made = testsupport::runTool(
                firefox, {QStringLiteral("--headless"), QStringLiteral("--createprofile"), QStringLiteral("korvalith-probe")},
                environment);
            if (made.exitCode == 0 || !made.output.contains(QStringLiteral("ExceptionHandler::GenerateDump"))) break;
        }
        ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();

        QString root = QLatin1String(row.profiles);
        root = root.startsWith(QLatin1Char('$')) ? root.replace(QStringLiteral("$XDG_CONFIG_HOME"), configHome)
                                                 : home + QLatin1Char('/') + root;
        const QStringList profiles = QDir(root).entryList({QStringLiteral("*.korvalith-probe")}, QDir::Dirs);
        ASSERT_EQ(profiles.size(), 1) << "no profile in " << root.toStdString();
        QStringList read;
        for (const platform::nss::Database& database : platform::nss::databasesOf(home, configHome))
            read << database.directory;
        EXPECT_TRUE(read.contains(root + QLatin1Char('/') + profiles.first())) << read.join(u' ').toStdString();
    }
}
