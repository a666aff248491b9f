// README.md against the program: what the install prints, and its removal
// steps run as written after a real install into a home folder.
#include "agent/core/AppDelegate.h"
#include "agent/core/HelperBootstrap.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/service/RestService.h"
#include "platform/bundle/BundleInfo.h"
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
