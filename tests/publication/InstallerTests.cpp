/*
 * Tests RestCertificateInstaller::install on top of the Publication fixture, covering four things:
 * storing the server's certificate, deriving its label, publishing it to the token configuration,
 * and remembering the remote session. install() runs the asynchronous installation to its end with
 * testsupport::finish and folds the result or the thrown exception into Installed. credential()
 * issues a certificate from the fixture's authority using the shared key. Parameterised suites
 * cover labels, unreadable certificates, refresh-token keeping and keys the token cannot serve.
 * TearDown waits on the fake clock for any background retry loop to end.
 */
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/LogCapture.h"
#include "tests/publication/PublicationFixture.h"
#include "tests/support/TaskOutcome.h"

namespace {

using namespace std::chrono_literals;
using testsupport::writeAll;
using Result = RestCertificateInstaller::InstallResult;

// How an installation ended: its result, or what it threw.
struct Installed {
    Result result;
    // Null when the installation completed without throwing.
    std::exception_ptr thrown;
};

class Installer : public Publication {
protected:
    // Keeps each test from leaving TokenProvisioner::backgroundResyncActive set for the next one;
    // a failed wait stops before the base TearDown.
    void TearDown() override {
        // Let a background loop started by a test run out on the fake clock.
        ASSERT_TRUE(testsupport::spinUntil([] { return !TokenProvisioner::backgroundResyncActive; }));
        Publication::TearDown();
    }

    // Always credential ID "cred-1", with a certificate issued by the fixture's authority using
    // the shared key.
    rest::CredentialInfo credential(const testcerts::CertificateProfile& profile) const {
        rest::CredentialInfo info;
        info.credentialID = QStringLiteral("cred-1");
        info.certificateDER = authority.issue(withSharedKey(profile)).der();
        return info;
    }

    // The e-mail defaults to a fixed address and the refresh token to none. A hung installation is
    // reported without aborting the test.
    Installed install(rest::CredentialInfo info, std::optional<QString> email = QStringLiteral("ana@firma.ro"),
                      std::optional<QString> refreshToken = std::nullopt) {
        auto outcome = testsupport::finish(
            RestCertificateInstaller::install(std::move(info), std::move(email), std::move(refreshToken)));
        EXPECT_TRUE(outcome.done) << "the installation never ended";
        // A default Result stands in when the installation threw or never finished, so callers
        // must check thrown first.
        return Installed{outcome.value.value_or(Result{}), outcome.error};
    }

    // Subject holding only a common name, which becomes the label.
    static testcerts::CertificateProfile named(const QString& commonName) {
        testcerts::CertificateProfile profile;
        profile.subject = {{QStringLiteral("CN"), commonName}};
        return profile;
    }
    // Subject without a common name, so the label must come from the e-mail or the fallback.
    static testcerts::CertificateProfile withoutCommonName() {
        testcerts::CertificateProfile profile;
        profile.subject = {{QStringLiteral("O"), QStringLiteral("Firma SRL")}};
        return profile;
    }

    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
};

// What a certificate and an e-mail are stored and remembered as.
struct LabelCase {
    const char* name;
    std::optional<QString> commonName;  // none: the subject has no common name
    std::optional<QString> email;
    // Expected label: the .cer file name, the container name and the published name.
    QString label;
    // Expected e-mail in the stored session; it can differ from the label.
    QString sessionEmail;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class InstallLabel : public Installer, public ::testing::WithParamInterface<LabelCase> {};

// One body checks the label in four places (result, .cer file, container list, published names),
// then checks the stored session and its credential ID.
TEST_P(InstallLabel, NamesTheFileTheContainerAndTheSession) {
    const auto& c = GetParam();
    const auto installed = install(credential(c.commonName ? named(*c.commonName) : withoutCommonName()), c.email);

    ASSERT_FALSE(installed.thrown);
    EXPECT_EQ(installed.result.label, c.label);
    EXPECT_EQ(installed.result.sessionEmail, c.sessionEmail);
    EXPECT_FALSE(installed.result.ctkError);
    EXPECT_TRUE(QFile::exists(certificateFile(c.label + QStringLiteral(".cer"))));
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{c.label}) << "the label is the stored name";
    EXPECT_EQ(publishedNames(), std::vector<std::string>{c.label.toStdString()});
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, c.sessionEmail);
    EXPECT_EQ(session->credentialID, QStringLiteral("cred-1"));
}

// "/" and ":" each become "_", so "A/B:C" gives "A_B_C" and "/" gives "_". An all-blank name falls
// back to "certificat". Without a common name, the e-mail becomes the label with its slash
// replaced, while the session keeps the e-mail unchanged. An absent or empty e-mail makes the
// session e-mail equal to the label.
INSTANTIATE_TEST_SUITE_P(
    Names, InstallLabel,
    ::testing::Values(
        LabelCase{"SlashAndColon", QStringLiteral("A/B:C"), QStringLiteral("ana@firma.ro"), QStringLiteral("A_B_C"),
                  QStringLiteral("ana@firma.ro")},
        LabelCase{"OnlyASlash", QStringLiteral("/"), QStringLiteral("ana@firma.ro"), QStringLiteral("_"),
                  QStringLiteral("ana@firma.ro")},
        LabelCase{"OnlyBlanks", QStringLiteral("   "), QStringLiteral("ana@firma.ro"), QStringLiteral("certificat"),
                  QStringLiteral("ana@firma.ro")},
        LabelCase{"EmailWithoutCommonName", std::nullopt, QStringLiteral("ion.pop@firma.ro"),
                  QStringLiteral("ion.pop@firma.ro"), QStringLiteral("ion.pop@firma.ro")},
        LabelCase{"ForbiddenCharactersInTheEmail", std::nullopt, QStringLiteral("a/b@firma.ro"),
                  QStringLiteral("a_b@firma.ro"), QStringLiteral("a/b@firma.ro")},
        LabelCase{"NoCommonNameNoEmail", std::nullopt, std::nullopt, QStringLiteral("certificat"),
                  QStringLiteral("certificat")},
        LabelCase{"NoCommonNameEmptyEmail", std::nullopt, QString(), QStringLiteral("certificat"),
                  QStringLiteral("certificat")},
        LabelCase{"EmptyEmail", QStringLiteral("Ana Pop"), QString(), QStringLiteral("Ana Pop"),
                  QStringLiteral("Ana Pop")},
        // A dot in the name is kept whole, not taken for an extension.
        LabelCase{"DotsInTheName", QStringLiteral("Firma S.R.L."), QStringLiteral("ana@firma.ro"),
                  QStringLiteral("Firma S.R.L."), QStringLiteral("ana@firma.ro")}),
    [](const auto& info) { return std::string(info.param.name); });

// The line must appear exactly once and names the label, the DER size in bytes and the credential
// ID.
TEST_F(Installer, LogsTheActiveCertificate) {
    const auto info = credential(named(QStringLiteral("Ana Pop")));
    LogCapture log;
    ASSERT_FALSE(install(info).thrown);
    EXPECT_EQ(log.count(QStringLiteral("INFO Certificat activ: 'Ana Pop' (%1 bytes), credentialID=cred-1")
                            .arg(info.certificateDER->size())),
              1);
}

// Two older files (one differing from the new name only in the case of its extension) plus a prior
// provisioning. Afterwards only the new lower-case ".cer" file remains, and the published
// configuration holds exactly the new DER.
TEST_F(Installer, TheNewCertificateReplacesEveryStoredOne) {
    writeAll(certificateFile(QStringLiteral("Old.cer")), authority.issue(withSharedKey()).pem());
    writeAll(certificateFile(QStringLiteral("Ana Pop.CER")), authority.issue(withSharedKey()).pem());
    TokenProvisioner::provision();

    const auto info = credential(named(QStringLiteral("Ana Pop")));
    ASSERT_FALSE(install(info).thrown);

    EXPECT_EQ(QDir(CertificateManager::certificateDir()).entryList(QDir::Files), QStringList{QStringLiteral("Ana Pop.cer")});
    const auto configuration = published();
    ASSERT_TRUE(configuration);
    ASSERT_EQ(configuration->containers.size(), 1u);
    EXPECT_EQ(bytesOf(configuration->containers[0].certificateDER), *info.certificateDER);
}

// A credential without a usable certificate changes nothing.
struct InvalidCase {
    const char* name;
    // Turns a valid DER into the bytes the server is taken to return; nullopt means the credential
    // has no certificate.
    std::function<std::optional<QByteArray>(const QByteArray& der)> bytes;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidCertificate : public Installer, public ::testing::WithParamInterface<InvalidCase> {};

// The container list, the saved session and the token configuration file are captured first. All
// three must be unchanged after the error, which shows validation fails before anything is
// written.
TEST_P(InvalidCertificate, IsRefusedBeforeAnythingChanges) {
    writeAll(certificateFile(QStringLiteral("Old.cer")), authority.issue(withSharedKey()).pem());
    TokenProvisioner::provision();
    RemoteSessionStore::save(QStringLiteral("ana@firma.ro"), QStringLiteral("cred-0"), QStringLiteral("token-0"));
    const QByteArray tokenBefore = testsupport::readAll(tokenconfiguration::path());
    const auto sessionBefore = RemoteSessionStore::load();
    auto info = credential(named(QStringLiteral("Ana Pop")));
    info.certificateDER = GetParam().bytes(*info.certificateDER);

    const auto installed = install(info);

    ASSERT_TRUE(installed.thrown);
    try {
        std::rethrow_exception(installed.thrown);
    } catch (const RestCertificateInstaller::InstallError& error) {
        EXPECT_EQ(error.kind(), RestCertificateInstaller::InstallError::Kind::invalidCertificate);
        EXPECT_EQ(error.errorDescription(), QStringLiteral("The server returned a certificate that cannot be read."));
    } catch (...) {
        ADD_FAILURE() << "not an InstallError";
    }
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{QStringLiteral("Old")});
    EXPECT_EQ(RemoteSessionStore::load(), sessionBefore);
    EXPECT_EQ(testsupport::readAll(tokenconfiguration::path()), tokenBefore);
}

// Rows: no bytes, empty bytes, the first 40 bytes, the DER plus one zero byte, and the same
// certificate as PEM text, which is refused where DER is expected.
INSTANTIATE_TEST_SUITE_P(
    Bytes, InvalidCertificate,
    ::testing::Values(InvalidCase{"None", [](const QByteArray&) { return std::optional<QByteArray>(); }},
                      InvalidCase{"Empty", [](const QByteArray&) { return std::optional<QByteArray>(QByteArray()); }},
                      InvalidCase{"Truncated", [](const QByteArray& der) { return std::optional(der.left(40)); }},
                      InvalidCase{"TrailingBytes", [](const QByteArray& der) { return std::optional(der + QByteArray(1, 0)); }},
                      InvalidCase{"PemText",
                                  [](const QByteArray& der) {
                                      return std::optional(CertificateManager::pemText(der));
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Installer, AFileThatCannotBeWrittenKeepsTheOldCertificateAndSession) {
    writeAll(certificateFile(QStringLiteral("Old.cer")), authority.issue(withSharedKey()).pem());
    RemoteSessionStore::save(QStringLiteral("ion@firma.ro"), QStringLiteral("cred-0"), QStringLiteral("token-0"));
    const auto sessionBefore = RemoteSessionStore::load();
    // A folder where the new file goes: the replacing rename fails.
    QDir().mkpath(certificateFile(QStringLiteral("Ana Pop.cer/inside")));

    const auto installed = install(credential(named(QStringLiteral("Ana Pop"))));

    ASSERT_TRUE(installed.thrown);
    // The FileError reaches the caller, while the old certificate file and the saved session both
    // stay as they were.
    EXPECT_THROW(std::rethrow_exception(installed.thrown), CertificateManager::FileError);
    EXPECT_TRUE(QFile::exists(certificateFile(QStringLiteral("Old.cer"))));
    EXPECT_EQ(RemoteSessionStore::load(), sessionBefore);
}

// Which refresh token the new session keeps.
struct TokenCase {
    const char* name;
    // Session saved before installing, if any.
    std::optional<RemoteSessionStore::Session> stored;
    std::optional<QString> email;
    std::optional<QString> refreshToken;
    // Expected refresh token and staySignedIn flag after installing.
    std::optional<QString> savedToken;
    bool savedFlag;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class RememberedSession : public Installer, public ::testing::WithParamInterface<TokenCase> {};

// The new session always takes credential ID "cred-1"; only the token and the flag depend on the
// row.
TEST_P(RememberedSession, KeepsTheStoredTokenOnlyForTheSameUser) {
    const auto& c = GetParam();
    if (c.stored)
        RemoteSessionStore::save(c.stored->email, c.stored->credentialID, c.stored->refreshToken, c.stored->staySignedIn);

    ASSERT_FALSE(install(credential(named(QStringLiteral("Ana Pop"))), c.email, c.refreshToken).thrown);

    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->credentialID, QStringLiteral("cred-1"));
    EXPECT_EQ(session->refreshToken, c.savedToken);
    EXPECT_EQ(session->staySignedIn, c.savedFlag);
}

// The stored session most rows start from, with staySignedIn true.
const RemoteSessionStore::Session anaStored{QStringLiteral("ana@firma.ro"), QStringLiteral("cred-0"),
                                            QStringLiteral("stored-token"), true};

// Same e-mail without a token keeps the stored token, and a new token replaces it. A different
// e-mail gets no token but keeps the flag true. With nothing stored, the flag is false. An empty
// token is neither stored nor used to keep the old one.
INSTANTIATE_TEST_SUITE_P(
    Sessions, RememberedSession,
    ::testing::Values(
        TokenCase{"SameUserWithoutTokenKeepsTheStoredOne", anaStored, QStringLiteral("ana@firma.ro"), std::nullopt,
                  QStringLiteral("stored-token"), true},
        TokenCase{"ANewTokenReplacesTheStoredOne", anaStored, QStringLiteral("ana@firma.ro"),
                  QStringLiteral("new-token"), QStringLiteral("new-token"), true},
        TokenCase{"AnotherUserDoesNotInheritTheStoredToken", anaStored, QStringLiteral("ion@firma.ro"), std::nullopt,
                  std::nullopt, true},
        TokenCase{"NothingStoredNothingGiven", std::nullopt, QStringLiteral("ana@firma.ro"), std::nullopt,
                  std::nullopt, false},
        TokenCase{"AnEmptyTokenIsNotStored", anaStored, QStringLiteral("ana@firma.ro"), QString(), std::nullopt,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Key type and serial of a certificate that can be stored but not published to the token.
struct UnservedCase {
    const char* name;
    testcerts::KeyType keyType;
    QByteArray serial;
};

void PrintTo(const UnservedCase& c, std::ostream* os) { *os << c.name; }

class UnservedCertificate : public Installer, public ::testing::WithParamInterface<UnservedCase> {};

// The installation still succeeds and the container is stored. Nothing is published, ctkError
// holds the unsupported-key message naming the certificate, one error line is logged, and no
// background retry is started.
TEST_P(UnservedCertificate, IsReportedAsOneTheTokenCannotSignWithAndNotRetried) {
    testcerts::CertificateProfile profile = named(QStringLiteral("Ana Pop"));
    profile.keyType = GetParam().keyType;
    profile.serial = GetParam().serial;
    rest::CredentialInfo info;
    info.credentialID = QStringLiteral("cred-unserved");
    info.certificateDER = authority.issue(profile).der();
    // errorDescription returns an optional; the message is built here to compare against the
    // result and the log.
    const QString reason = *TokenProvisioner::UnsupportedKeyError(QStringLiteral("Ana Pop")).errorDescription();
    LogCapture log;

    const auto installed = install(info);

    ASSERT_FALSE(installed.thrown);
    EXPECT_EQ(installed.result.ctkError, reason);
    EXPECT_TRUE(reason.contains(QStringLiteral("'Ana Pop'"))) << reason.toStdString();
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{QStringLiteral("Ana Pop")});
    EXPECT_TRUE(publishedNames().empty());
    EXPECT_EQ(log.count(QStringLiteral("ERROR CTK: înregistrare eșuată — ") + reason), 1);
    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive) << "no retry can make the key usable";
}

// 128 bytes of 0x7f make a serial longer than the token's configuration allows, while the key
// stays RSA.
INSTANTIATE_TEST_SUITE_P(
    Keys, UnservedCertificate,
    ::testing::Values(UnservedCase{"EllipticCurveKey", testcerts::KeyType::ec, {}},
                      // An RSA key, but a serial beyond what the token's configuration may hold.
                      UnservedCase{"SerialTooLongForTheToken", testcerts::KeyType::rsa, QByteArray(128, '\x7f')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Installer, APublicationThatKeepsFailingIsReportedAndLeavesOneBackgroundLoop) {
    // Removing the driver registration makes every publication attempt fail with a
    // ProvisioningError.
    QFile::remove(userModules() + u'/' + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    const QString reason = *TokenProvisioner::ProvisioningError({}).errorDescription();
    const QString failedLine = QStringLiteral("ERROR CTK: înregistrare eșuată — ") + reason;
    const QString gaveUp =
        QStringLiteral("ERROR CTK: înregistrarea nu a reușit nici după o oră — renunț la reîncercarea în fundal");
    clock.held = 15s;  // the loop waits before its first attempt until let go
    LogCapture log;

    const auto first = install(credential(named(QStringLiteral("Ana Pop"))));

    ASSERT_FALSE(first.thrown) << "a failed publication does not fail the installation";
    EXPECT_EQ(first.result.label, QStringLiteral("Ana Pop"));
    EXPECT_EQ(first.result.ctkError, reason);
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{QStringLiteral("Ana Pop")});
    EXPECT_EQ(log.count(failedLine), 1);
    EXPECT_TRUE(TokenProvisioner::backgroundResyncActive);
    // Ten one-second sleeps on the fake clock make up the 10 s wait before a retry.
    EXPECT_EQ(clock.fake.sleeps, std::vector<std::chrono::milliseconds>(10, 1s)) << "a 10 s retry";

    // A second installation while the loop runs fails publication again and logs it, yet starts no
    // second loop.
    const auto second = install(credential(named(QStringLiteral("Ion Pop"))));
    ASSERT_FALSE(second.thrown);
    EXPECT_EQ(second.result.ctkError, reason);
    EXPECT_EQ(log.count(failedLine), 2);

    EXPECT_TRUE(TokenProvisioner::backgroundResyncActive);

    // Releasing the clock lets the loop reach its one-hour limit, log that it gave up exactly
    // once, and stop.
    clock.held.reset();
    ASSERT_TRUE(testsupport::spinUntil([] { return !TokenProvisioner::backgroundResyncActive; }));
    EXPECT_EQ(log.count(gaveUp), 1) << "two failed installations, one loop";
}

}  // namespace
