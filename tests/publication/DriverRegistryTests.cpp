/*
 * Tests the p11-kit driver registry helpers in platform::tokens, and the error
 * TokenProvisioner::provision throws when its own driver is not registered. ProvisionerFixture
 * supplies the user and system module folders and registerDriver. The tests write .module files
 * there and read the identifiers back. MissingDriver runs one body over three registries and
 * checks the error's driver list, its message and the single log line. A last test checks that the
 * message follows the interface language override.
 */
#include "tests/support/QtPrinters.h"
#include "tests/support/LogCapture.h"
#include "tests/publication/ProvisionerFixture.h"

namespace {

using testsupport::writeAll;

class DriverRegistry : public ProvisionerFixture {};

// An identifier is a regular file's name without its ".module" ending, listed in name order within
// each folder. The user folder comes before the system folder, and a name already found is not
// repeated. Here "zeta", written first, is still listed after "Alpha" and "opensc".
TEST_F(DriverRegistry, IdentifiersAreModuleFileNamesFolderByFolderEachOnce) {
    QDir().mkpath(systemModules());
    writeAll(userModules() + QStringLiteral("/zeta.module"), "");
    writeAll(userModules() + QStringLiteral("/Alpha.module"), "");
    writeAll(userModules() + QStringLiteral("/opensc.module"), "");
    writeAll(userModules() + QStringLiteral("/notes.module.bak"), "");   // not a registration
    writeAll(userModules() + QStringLiteral("/SHOUT.MODULE"), "");       // p11-kit's ending is case-sensitive
    writeAll(userModules() + QStringLiteral("/.module"), "");            // no name
    QDir().mkpath(userModules() + QStringLiteral("/folder.module"));    // not a file
    writeAll(systemModules() + QStringLiteral("/p11-kit-trust.module"), "");
    writeAll(systemModules() + QStringLiteral("/opensc.module"), "");    // hidden by the user's

    EXPECT_EQ(platform::tokens::driverIdentifiers(),
              (QStringList{QStringLiteral("Alpha"), QStringLiteral("opensc"), QStringLiteral("zeta"),
                           QStringLiteral("p11-kit-trust")}));
}

// A folder that does not exist yields an empty list, not an error.
TEST_F(DriverRegistry, MissingFoldersGiveNoDrivers) {
    platform::tokens::setModuleFoldersOverride(QStringList{scratch.file(QStringLiteral("absent"))});
    EXPECT_TRUE(platform::tokens::driverIdentifiers().isEmpty());
}

// Uses no fixture, so it reads the real environment: the user folder under XDG_CONFIG_HOME, then
// the two fixed system folders.
TEST(DriverRegistryDefaults, UserFolderFollowsTheConfigRootThenTheSystemFolders) {
    EXPECT_EQ(platform::tokens::moduleFolders(),
              (QStringList{qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/pkcs11/modules"),
                           QStringLiteral("/usr/share/p11-kit/modules"), QStringLiteral("/etc/pkcs11/modules")}));
}

// Without our driver, publication and removal name the drivers that are there.
struct MissingDriverCase {
    // name labels the generated test, logLine is the single line provision must log, and
    // description is the full error message.
    const char* name;
    // Drivers registered before provisioning; the error must report exactly this list, in this
    // order.
    QStringList registered;
    const char* logLine;
    const char* description;
};

// Names the case in gtest output instead of printing the struct's raw bytes.
void PrintTo(const MissingDriverCase& c, std::ostream* os) { *os << c.name; }

class MissingDriver : public DriverRegistry, public ::testing::WithParamInterface<MissingDriverCase> {};

// If provision returns normally, FAIL() records the failure. An exception of any other type
// escapes the catch, and gtest reports it.
TEST_P(MissingDriver, ProvisionThrowsWithTheRegisteredDrivers) {
    for (const QString& identifier : GetParam().registered) registerDriver(identifier);
    // Started only after the drivers are registered, so the one expected line comes from
    // provision.
    LogCapture log;

    try {
        TokenProvisioner::provision();
        FAIL() << "published without the driver";
    } catch (const TokenProvisioner::ProvisioningError& error) {
        EXPECT_EQ(error.reportedDrivers(), GetParam().registered);
        EXPECT_EQ(error.errorDescription(), QString::fromUtf8(GetParam().description));
    }
    // Exactly one line, listing the registered identifiers in quotes, or [] when there are none.
    EXPECT_EQ(log.lines(), QStringList{QString::fromUtf8(GetParam().logLine)});
}

// ANearName shows that an identifier which merely begins with the expected identifier does not
// count as the driver.
INSTANTIATE_TEST_SUITE_P(
    Registries, MissingDriver,
    ::testing::Values(
        MissingDriverCase{"None", {}, "INFO CryptoTokenKit driver configurations: []",
                          "p11-kit has no driver configuration for 'ro.mirovance.korvalith.tokenextension' "
                          "(registered drivers: none). The PKCS#11 token is registered only when Korvalith is "
                          "installed. Install the app again, open it once, then try again."},
        MissingDriverCase{"Others",
                          {QStringLiteral("opensc"), QStringLiteral("p11-kit-trust")},
                          "INFO CryptoTokenKit driver configurations: [\"opensc\", \"p11-kit-trust\"]",
                          "p11-kit has no driver configuration for 'ro.mirovance.korvalith.tokenextension' "
                          "(registered drivers: opensc, p11-kit-trust). The PKCS#11 token is registered only when "
                          "Korvalith is installed. Install the app again, open it once, then try again."},
        MissingDriverCase{"ANearName",
                          {QStringLiteral("ro.mirovance.korvalith.tokenextension.old")},
                          "INFO CryptoTokenKit driver configurations: [\"ro.mirovance.korvalith.tokenextension.old\"]",
                          "p11-kit has no driver configuration for 'ro.mirovance.korvalith.tokenextension' "
                          "(registered drivers: ro.mirovance.korvalith.tokenextension.old). The PKCS#11 token is "
                          "registered only when Korvalith is installed. Install the app again, open it once, then "
                          "try again."}),
    [](const auto& info) { return std::string(info.param.name); });

// With no drivers reported and Romanian selected, the message says none are registered in
// Romanian. The error is built directly, without calling provision.
TEST_F(DriverRegistry, TheDescriptionFollowsTheInterfaceLanguage) {
    Localizer::shared().setLanguageOverride(AppLanguage::romanian);
    const TokenProvisioner::ProvisioningError error({});
    EXPECT_EQ(error.errorDescription(),
              QStringLiteral("p11-kit nu are o configurație de driver pentru "
                             "'ro.mirovance.korvalith.tokenextension' (drivere înregistrate: niciunul). Tokenul "
                             "PKCS#11 se înregistrează doar dacă Korvalith este instalat. Instalați din nou "
                             "aplicația, deschideți-o o dată, apoi reîncercați."));
}

}  // namespace
