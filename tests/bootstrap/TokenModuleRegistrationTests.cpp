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
        QStringLiteral("NSS: modulul Korvalith adăugat în /h/.pki/nssdb"),
        QStringLiteral("NSS: modulul Korvalith înlocuit în /h/.mozilla/firefox/a (altă bibliotecă)"),
        QStringLiteral("NSS: modulul Korvalith era deja în /h/.mozilla/firefox/b"),
        QStringLiteral("NSS: baza /h/.thunderbird/c lăsată neschimbată — in use by a running application")};
    QStringList logged;
    for (const QString& line : said) logged << QStringLiteral("INFO ") + line;
    for (const char* start : {"first", "unchanged"}) {
        SCOPED_TRACE(start);
        LogCapture log;
        EXPECT_EQ(withDatabases().run(), 0);
        EXPECT_EQ(log.lines().mid(0, 4), logged);
    }
    EXPECT_EQ(databases.registered, (QStringList{modulePath, modulePath}));
    // The install step prints the same lines.
    LogCapture log;
    EXPECT_EQ(withDatabases().registerTokenModule(), said);
    EXPECT_EQ(log.lines(), logged);
}

TEST_F(TokenModuleRegistration, AModuleThatIsNotInstalledIsNotRegistered) {
    QFile::remove(modulePath);
    LogCapture log;
    const QStringList said = withDatabases().registerTokenModule();
    EXPECT_TRUE(databases.registered.isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
    // Whoever asked for the registration learns why nothing changed.
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said.front().contains(modulePath)) << said.front().toStdString();
}

TEST_F(TokenModuleRegistration, UnregisteringAsksEveryDatabase) {
    databases.outcomes = {{QStringLiteral("/h/.pki/nssdb"), Result::removed, {}},
                          {QStringLiteral("/h/.mozilla/firefox/a"), Result::absent, {}}};
    LogCapture log;
    const QStringList said = withDatabases().unregisterTokenModule();
    EXPECT_EQ(databases.unregistered, 1);
    EXPECT_EQ(said, (QStringList{QStringLiteral("NSS: modulul Korvalith scos din /h/.pki/nssdb"),
                                 QStringLiteral("NSS: modulul Korvalith nu era în /h/.mozilla/firefox/a")}));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO NSS: modulul Korvalith scos din /h/.pki/nssdb"),
                                        QStringLiteral("INFO NSS: modulul Korvalith nu era în /h/.mozilla/firefox/a")}));
}
