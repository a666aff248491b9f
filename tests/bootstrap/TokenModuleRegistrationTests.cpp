// The bootstrap puts the installed token module in the user's NSS databases
// at every start, on both of its paths, and says what it had to leave alone.
#include "tests/bootstrap/BootstrapHarness.h"
#include "tests/fakes/FakeTokenDatabases.h"

using namespace bootstrap_test;
using Result = platform::nss::Outcome::Result;

namespace {

class TokenModuleRegistration : public BootstrapTest {
protected:
    TokenModuleRegistration() {
        QDir().mkpath(prefix + QStringLiteral("/lib/pkcs11"));
        testsupport::writeAll(modulePath, QByteArray("the module's bytes"));
    }

    HelperBootstrap withDatabases() {
        HelperBootstrap::Environment environment = this->environment();
        environment.tokenDatabases = &databases;
        environment.modulePath = modulePath;
        return HelperBootstrap(environment);
    }

    const QString modulePath = prefix + QStringLiteral("/lib/pkcs11/libkorvalith-pkcs11.so");
    FakeTokenDatabases databases;
};

}  // namespace

TEST_F(TokenModuleRegistration, HappensAtEveryStartAndLogsWhatChangedOrWasLeftAlone) {
    databases.outcomes = {{QStringLiteral("/h/.pki/nssdb"), Result::registered, {}},
                          {QStringLiteral("/h/.mozilla/firefox/a"), Result::replaced, {}},
                          {QStringLiteral("/h/.mozilla/firefox/b"), Result::unchanged, {}},
                          {QStringLiteral("/h/.thunderbird/c"), Result::skipped, QStringLiteral("in use by a running application")}};
    const QStringList said{
        QStringLiteral("INFO NSS: modulul Korvalith adăugat în /h/.pki/nssdb"),
        QStringLiteral("INFO NSS: modulul Korvalith înlocuit în /h/.mozilla/firefox/a (altă bibliotecă)"),
        QStringLiteral("INFO NSS: baza /h/.thunderbird/c lăsată neschimbată — in use by a running application")};
    for (const char* start : {"first", "unchanged"}) {
        SCOPED_TRACE(start);
        LogCapture log;
        EXPECT_EQ(withDatabases().run(), 0);
        EXPECT_EQ(log.lines().mid(0, 3), said);
    }
    EXPECT_EQ(databases.registered, (QStringList{modulePath, modulePath}));
}

TEST_F(TokenModuleRegistration, AModuleThatIsNotInstalledIsNotRegistered) {
    QFile::remove(modulePath);
    LogCapture log;
    withDatabases().registerTokenModule();
    EXPECT_TRUE(databases.registered.isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(TokenModuleRegistration, UnregisteringAsksEveryDatabase) {
    databases.outcomes = {{QStringLiteral("/h/.pki/nssdb"), Result::removed, {}},
                          {QStringLiteral("/h/.mozilla/firefox/a"), Result::absent, {}}};
    LogCapture log;
    withDatabases().unregisterTokenModule();
    EXPECT_EQ(databases.unregistered, 1);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO NSS: modulul Korvalith scos din /h/.pki/nssdb")});
}
