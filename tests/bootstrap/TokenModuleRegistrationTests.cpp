// The bootstrap puts the installed token module in the user's NSS databases
// at every start, on both of its paths, and says what it had to leave alone.
#include "tests/bootstrap/BootstrapHarness.h"
#include "agent/foundation/Localizer.h"
#include "tests/fakes/FakeTokenDatabases.h"

using namespace bootstrap_test;
using platform::nss::Outcome;
using Result = Outcome::Result;
using Kind = Outcome::Reason::Kind;

namespace {

// Each test starts with a module file at modulePath under the harness's prefix, so registration
// finds the module installed; the one test that needs it missing removes the file itself.
class TokenModuleRegistration : public BootstrapTest {
protected:
    TokenModuleRegistration() {
        // The lib/pkcs11 folder is made first so that the module file written next has a folder to
        // go in.
        QDir().mkpath(prefix + QStringLiteral("/lib/pkcs11"));
        testsupport::writeAll(modulePath, QByteArray("the module's bytes"));
    }

    // Each call builds a new HelperBootstrap from the harness environment with the fake databases
    // and the module path put in. A test can therefore run several starts against the one
    // FakeTokenDatabases, which keeps its records across them.
    HelperBootstrap withDatabases() {
        HelperBootstrap::Environment environment = this->environment();
        environment.tokenDatabases = &databases;
        environment.modulePath = modulePath;
        return HelperBootstrap(environment);
    }

    const QString modulePath = prefix + QStringLiteral("/lib/pkcs11/libkorvalith-pkcs11.so");
    // The same object serves every bootstrap a test builds: tests set its outcomes before a run
    // and read registered or unregistered afterwards.
    FakeTokenDatabases databases;
};

}  // namespace

TEST_F(TokenModuleRegistration, HappensAtEveryStartAndLogsWhatChangedOrWasLeftAlone) {
    // One database for each registration result, so each wording is checked once: registered,
    // replaced, unchanged, and skipped because another program is using it. The same list answers
    // both starts below.
    databases.outcomes = {{QStringLiteral("/h/.pki/nssdb"), Result::registered, {}},
                          {QStringLiteral("/h/.mozilla/firefox/a"), Result::replaced, {}},
                          {QStringLiteral("/h/.mozilla/firefox/b"), Result::unchanged, {}},
                          {QStringLiteral("/h/.thunderbird/c"), Result::skipped, {Kind::inUse, {}}}};
    // The log always reads in Romanian, with the INFO prefix, whatever the interface language; the
    // later part of this test relies on that.
    const QStringList logged{
        QStringLiteral("INFO NSS: modulul Korvalith adăugat în /h/.pki/nssdb"),
        QStringLiteral("INFO NSS: modulul Korvalith înlocuit în /h/.mozilla/firefox/a (altă bibliotecă)"),
        QStringLiteral("INFO NSS: modulul Korvalith era deja în /h/.mozilla/firefox/b"),
        QStringLiteral("INFO NSS: baza /h/.thunderbird/c lăsată neschimbată — folosită de o aplicație care rulează")};
    // Two runs with identical outcomes must log the same four lines and register once each, so
    // registration runs at every start and not only the first. The strings only label each run in
    // failure messages.
    for (const char* start : {"first", "unchanged"}) {
        SCOPED_TRACE(start);
        LogCapture log;
        EXPECT_EQ(withDatabases().run(), 0);
        // Only the first four lines are compared, because run() may log more after registration.
        EXPECT_EQ(log.lines().mid(0, 4), logged);
    }
    // One registration per start, and each names the installed module's path.
    EXPECT_EQ(databases.registered, (QStringList{modulePath, modulePath}));
    // The install step prints the same lines, in the interface language; the
    // log keeps its own.
    Localizer::shared().setLanguageOverride(AppLanguage::english);
    LogCapture log;
    // Called directly, registerTokenModule returns the same four results in the interface
    // language, English here, while the log captured alongside still gets the Romanian lines.
    EXPECT_EQ(withDatabases().registerTokenModule(),
              (QStringList{QStringLiteral("NSS: the Korvalith module was added to /h/.pki/nssdb"),
                           QStringLiteral("NSS: the Korvalith module was replaced in /h/.mozilla/firefox/a (it named "
                                          "another library)"),
                           QStringLiteral("NSS: the Korvalith module was already in /h/.mozilla/firefox/b"),
                           QStringLiteral("NSS: the database /h/.thunderbird/c was left unchanged — in use by a "
                                          "running application")}));
    EXPECT_EQ(log.lines(), logged);
    // Resetting the override keeps later tests on the default language; failed EXPECTs do not
    // return early, so this line is always reached.
    Localizer::shared().setLanguageOverride(std::nullopt);
}

// Every reason a database is left alone, said in each language; only what
// NSS's tool wrote stays as it wrote it.
TEST_F(TokenModuleRegistration, SaysWhyADatabaseWasLeftAloneInTheInterfaceLanguage) {
    // One skip reason together with the text expected for it in each language.
    struct Row {
        Outcome::Reason reason;
        const char* english;
        const char* romanian;
    };
    // Kinds that carry a detail put it into the sentence: the tool's own output word for word, a
    // status number, a tool name or a file name. The toolSaid row shows the tool's text kept the
    // same in both languages.
    const Row rows[] = {
        {{Kind::oldFormat, {}}, "a database in the old format", "o bază de date în formatul vechi"},
        {{Kind::cannotMakeFolder, {}}, "its folder cannot be made", "folderul ei nu poate fi creat"},
        {{Kind::inUse, {}}, "in use by a running application", "folosită de o aplicație care rulează"},
        {{Kind::readOnly, {}}, "read-only", "doar pentru citire"},
        {{Kind::toolSaid, QStringLiteral("SEC_ERROR_BAD_DATABASE: security library: bad database.")},
         "NSS's tool answered: SEC_ERROR_BAD_DATABASE: security library: bad database.",
         "instrumentul NSS a răspuns: SEC_ERROR_BAD_DATABASE: security library: bad database."},
        {{Kind::toolStatus, QStringLiteral("11")}, "NSS's tool ended with status 11",
         "instrumentul NSS s-a încheiat cu starea 11"},
        {{Kind::toolNotStarted, QStringLiteral("modutil")}, "NSS's tool modutil could not be started",
         "instrumentul NSS modutil nu a putut porni"},
        {{Kind::toolTimedOut, QStringLiteral("certutil")}, "NSS's tool certutil did not answer in time",
         "instrumentul NSS certutil nu a răspuns la timp"},
        {{Kind::toolCrashed, QStringLiteral("modutil")}, "NSS's tool modutil stopped unexpectedly",
         "instrumentul NSS modutil s-a oprit neașteptat"},
        {{Kind::oddFile, QStringLiteral(".parentlock")}, ".parentlock is not a regular file",
         ".parentlock nu este un fișier obișnuit"},
        {{Kind::stopping, {}}, "not looked at: the program is stopping", "neverificată: programul se oprește"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.english);
        // The outcomes are replaced, not appended, for each row, so each pass sees exactly one
        // skipped database.
        databases.outcomes = {{QStringLiteral("/h/.mozilla/firefox/x"), Result::skipped, row.reason}};
        const QString romanian =
            QStringLiteral("NSS: baza /h/.mozilla/firefox/x lăsată neschimbată — ") + QString::fromUtf8(row.romanian);
        // The expected text is English only when English is chosen and Romanian otherwise, so any
        // other entry in allAppLanguages is expected to read in Romanian.
        for (AppLanguage language : allAppLanguages) {
            Localizer::shared().setLanguageOverride(language);
            LogCapture log;
            const QStringList said = withDatabases().registerTokenModule();
            EXPECT_EQ(said, QStringList{language == AppLanguage::english
                                            ? QStringLiteral("NSS: the database /h/.mozilla/firefox/x was left "
                                                             "unchanged — ") + QString::fromUtf8(row.english)
                                            : romanian});
            // Whatever the interface language, the log line is the Romanian sentence with the INFO
            // prefix.
            EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO ") + romanian});
        }
    }
    // The override is cleared once, after all rows, so the next test starts on the default
    // language.
    Localizer::shared().setLanguageOverride(std::nullopt);
}

// A profile its application has not used yet has no database: the usual case
// (Debian's firefox-esr lists a profile it never uses), said as such.
TEST_F(TokenModuleRegistration, AProfileWithoutADatabaseYetReadsAsTheUsualCase) {
    // noDatabaseYet gets a sentence of its own, not the generic left-unchanged one used for every
    // other skip reason.
    databases.outcomes = {{QStringLiteral("/h/.mozilla/firefox/a.default"), Result::skipped, {Kind::noDatabaseYet, {}}}};
    const QString romanian = QStringLiteral("NSS: profilul /h/.mozilla/firefox/a.default nu are încă bază de date "
                                            "(aplicația lui nu l-a folosit): modulul se adaugă la prima pornire de după aceea");
    for (AppLanguage language : allAppLanguages) {
        Localizer::shared().setLanguageOverride(language);
        LogCapture log;
        const QStringList said = withDatabases().registerTokenModule();
        EXPECT_EQ(said, QStringList{language == AppLanguage::english
                                        ? QStringLiteral("NSS: the profile /h/.mozilla/firefox/a.default has no database yet "
                                                         "(its application has not used it): the module is added at the "
                                                         "first start after that")
                                        : romanian});
        // As with the other skips, the log keeps the Romanian wording whatever the interface
        // language.
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO ") + romanian});
    }
    Localizer::shared().setLanguageOverride(std::nullopt);
}

TEST_F(TokenModuleRegistration, AModuleThatIsNotInstalledIsNotRegistered) {
    // With the module file gone, registration must not touch any database and must log nothing,
    // yet it still returns one line.
    QFile::remove(modulePath);
    LogCapture log;
    const QStringList said = withDatabases().registerTokenModule();
    EXPECT_TRUE(databases.registered.isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
    // Whoever asked for the registration learns why nothing changed.
    ASSERT_EQ(said.size(), 1);
    // The returned line must name the missing path; it is printed when the check fails.
    EXPECT_TRUE(said.front().contains(modulePath)) << said.front().toStdString();
}

TEST_F(TokenModuleRegistration, UnregisteringAsksEveryDatabase) {
    // One database loses the module and the other never had it, so both unregistration wordings
    // are checked.
    databases.outcomes = {{QStringLiteral("/h/.pki/nssdb"), Result::removed, {}},
                          {QStringLiteral("/h/.mozilla/firefox/a"), Result::absent, {}}};
    Localizer::shared().setLanguageOverride(AppLanguage::english);
    LogCapture log;
    const QStringList said = withDatabases().unregisterTokenModule();
    // The override is cleared right after the only call that reads it; the log assertions below do
    // not depend on it.
    Localizer::shared().setLanguageOverride(std::nullopt);
    // The fake counts calls: one call covers both databases, so a single unregistration reaches
    // every database.
    EXPECT_EQ(databases.unregistered, 1);
    EXPECT_EQ(said, (QStringList{QStringLiteral("NSS: the Korvalith module was taken out of /h/.pki/nssdb"),
                                 QStringLiteral("NSS: the Korvalith module was not in /h/.mozilla/firefox/a")}));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO NSS: modulul Korvalith scos din /h/.pki/nssdb"),
                                        QStringLiteral("INFO NSS: modulul Korvalith nu era în /h/.mozilla/firefox/a")}));
}
