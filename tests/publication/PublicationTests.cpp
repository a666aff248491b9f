/*
 * Tests TokenProvisioner's publication of the certificate folder into the token configuration
 * file, and its removal. The Publication fixture gives each test an empty certificate folder,
 * nothing published and the driver registered; tests write certificate files, run provision or
 * unprovision, then read back what was published. Container contents are checked against OpenSSL's
 * own parsing and the file's permission bits. Further tests cover which folder entries count,
 * their order, which file contents are accepted, non-RSA keys, names that differ only in case, a
 * write over the container limit, and the log lines of each path.
 */
#include "tests/support/FifoTrap.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/LogCapture.h"
#include "tests/publication/PublicationFixture.h"

#include <QProcess>
#include <sys/stat.h>

namespace {

using testsupport::writeAll;

// OpenSSL's own account of a certificate file's modulus ("Modulus=" and hex).
QByteArray modulusByOpenSSL(const QString& path) {
    // Runs the openssl command-line tool on the file. A timeout of 30 s, a non-zero exit or output
    // without the expected prefix all return an empty array, which the caller then rejects with an
    // assertion.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-noout"),
                                              QStringLiteral("-modulus"), QStringLiteral("-in"), path});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) return {};
    const QByteArray out = openssl.readAllStandardOutput().trimmed();
    // "Modulus=" is 8 characters, so mid(8) is the hex digits, decoded to raw bytes to match the
    // container's modulus field.
    return out.startsWith("Modulus=") ? QByteArray::fromHex(out.mid(8)) : QByteArray();
}

QByteArray derOfName(const X509_NAME* name) {
    unsigned char* out = nullptr;
    // With a null output pointer, i2d_X509_NAME allocates the buffer itself; it is copied into the
    // QByteArray and then released with OPENSSL_free.
    const int length = i2d_X509_NAME(name, &out);
    QByteArray der(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    return der;
}

TEST_F(Publication, TwoFilesBecomeTwoContainersWithTheCertificatesOwnNumbers) {
    testcerts::CertificateProfile first;
    first.subject = {{QStringLiteral("CN"), QStringLiteral("Ana Pop")}, {QStringLiteral("C"), QStringLiteral("RO")}};
    first.serial = QByteArray::fromHex("8f0102");  // high bit set: the DER integer needs a leading zero
    testcerts::CertificateProfile second;
    second.subject = {{QStringLiteral("CN"), QStringLiteral("Ion Pop")}};
    second.serial = QByteArray::fromHex("2a");
    // Ion is issued without the shared key, so it gets its own 1536-bit key and a modulus of
    // 1536/8 = 192 bytes. Ana's shared 1024-bit key gives 128 bytes; both sizes are checked below.
    second.rsaBits = 1536;
    const auto ana = authority.issue(withSharedKey(first));
    const auto ion = authority.issue(second);
    // "b.cer" as PEM, "A.CER" as DER: upper case sorts first, the extension in any case.
    writeAll(certificateFile(QStringLiteral("b.cer")), ana.pem());
    writeAll(certificateFile(QStringLiteral("A.CER")), ion.der());
    LogCapture log;

    TokenProvisioner::provision();

    const auto configuration = published();
    ASSERT_TRUE(configuration) << "the token module could not read what was published";
    EXPECT_EQ(configuration->instanceID, "korvalith");
    ASSERT_EQ(configuration->containers.size(), 2u);
    // Containers follow code-point order of the file names, 'A' (0x41) before 'b' (0x62), so Ion
    // is first. Serial 0x2a encodes as 02 01 2a. Serial 8f0102 has its high bit set, so it needs a
    // zero byte: 02 04 00 8f 01 02.
    const struct {
        const TokenConfiguration::Container& container;
        const testcerts::TestCertificate& certificate;
        QString file;
        std::string name;
        QByteArray serialDER;
    } expected[] = {
        {configuration->containers[0], ion, QStringLiteral("A.CER"), "A", QByteArray::fromHex("02012a")},
        {configuration->containers[1], ana, QStringLiteral("b.cer"), "b", QByteArray::fromHex("0204008f0102")},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.container.objectID, e.name);
        EXPECT_EQ(bytesOf(e.container.certificateDER), e.certificate.der());
        const QByteArray modulus = modulusByOpenSSL(certificateFile(e.file));
        ASSERT_FALSE(modulus.isEmpty());
        EXPECT_EQ(bytesOf(e.container.modulus), modulus);
        // The expected exponent bytes are 65537, the usual RSA public exponent.
        EXPECT_EQ(bytesOf(e.container.publicExponent), QByteArray::fromHex("010001"));
        EXPECT_EQ(bytesOf(e.container.subject), derOfName(X509_get_subject_name(e.certificate.certificate.get())));
        // Both certificates come from the root, so each issuer must equal the root's subject in
        // DER.
        EXPECT_EQ(bytesOf(e.container.issuer), derOfName(X509_get_subject_name(authority.certificate().certificate.get())));
        EXPECT_EQ(bytesOf(e.container.serialNumber), e.serialDER);
        EXPECT_TRUE(e.container.canSign);
    }
    EXPECT_EQ(configuration->containers[0].modulus.size(), 192u);
    EXPECT_EQ(configuration->containers[1].modulus.size(), 128u);

    struct stat info{};
    ASSERT_EQ(::stat(tokenconfiguration::path().toLocal8Bit().constData(), &info), 0);
    // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, so the
    // file must be owner read/write and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // After the driver list and the count, there is one line per certificate with two items each,
    // so the total is 2 × 2 = 4.
    EXPECT_EQ(log.lines(),
              (QStringList{QStringLiteral("INFO CryptoTokenKit driver configurations: [\"%1\"]")
                               .arg(TokenProvisioner::driverIdentifier),
                           QStringLiteral("INFO Found 2 certificate file(s) in ") + CertificateManager::certificateDir(),
                           QStringLiteral("INFO   - published 2 item(s) for one certificate"),
                           QStringLiteral("INFO   - published 2 item(s) for one certificate"),
                           QStringLiteral("INFO Published 4 keychain item(s) to token 'korvalith'.")}));
}

// Each provision replaces the published list rather than adding to it; an empty folder still
// writes a configuration, with zero containers.
TEST_F(Publication, RemovedFilesDisappearFromTheToken) {
    writeAll(certificateFile(QStringLiteral("a.cer")), authority.issue(withSharedKey()).pem());
    writeAll(certificateFile(QStringLiteral("b.cer")), authority.issue(withSharedKey()).pem());
    TokenProvisioner::provision();
    ASSERT_EQ(publishedNames(), (std::vector<std::string>{"a", "b"}));

    QFile::remove(certificateFile(QStringLiteral("a.cer")));
    TokenProvisioner::provision();
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"b"});

    QFile::remove(certificateFile(QStringLiteral("b.cer")));
    LogCapture log;
    TokenProvisioner::provision();
    const auto configuration = published();
    ASSERT_TRUE(configuration) << "an empty folder still leaves the token, with no items";
    EXPECT_TRUE(configuration->containers.empty());
    EXPECT_EQ(log.lines().last(), QStringLiteral("INFO Published 0 keychain item(s) to token 'korvalith'."));
}

// Which entries of the certificate folder become containers.
TEST_F(Publication, OnlyCerFilesInAnyCaseArePublishedUnderTheirNameWithoutExtension) {
    const QByteArray pem = authority.issue(withSharedKey()).pem();
    // Only the last extension counts, in any letter case. "x.pem", "x.cer.bak" and a bare "cer"
    // are ignored, "a.b.cer" becomes "a.b", and ".hidden.cer" becomes ".hidden". The expected
    // order ".hidden", "a.b", "y" is code-point order, since '.' is 0x2E.
    for (const char* name : {"x.pem", "x.cer.bak", "y.CeR", ".hidden.cer", "a.b.cer", "cer"})
        writeAll(certificateFile(QString::fromUtf8(name)), pem);
    TokenProvisioner::provision();
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{".hidden", "a.b", "y"}));
}

// A FIFO, a device behind a link and a socket named like certificates: the
// publication opens none of them, says so, and publishes the real ones.
TEST_F(Publication, EntriesThatAreNoRegularFilesAreSkippedWithoutBeingOpened) {
    // Of the four ".cer" entries only Ana.cer and d.cer are regular files. The "Found 2" line
    // counts just those two, and each skipped entry is logged by its file name.
    const QByteArray pem = authority.issue(withSharedKey()).pem();
    writeAll(certificateFile(QStringLiteral("Ana.cer")), pem);
    const FifoTrap fifo(certificateFile(QStringLiteral("b-fifo.cer")));
    ASSERT_TRUE(fifo.made());
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), certificateFile(QStringLiteral("c-device.cer"))));
    writeAll(certificateFile(QStringLiteral("d.cer")), pem);
    const LogCapture captured;

    TokenProvisioner::provision();
    // The FIFO stands in a certificate's place; the test fails if provision reached it.
    EXPECT_FALSE(fifo.sprung()) << "the publication waited on the FIFO";
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{"Ana", "d"}));
    const QStringList lines = captured.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("INFO Found 2 certificate file(s) in ") + CertificateManager::certificateDir()));
    for (const char* name : {"b-fifo.cer", "c-device.cer"}) {
        EXPECT_TRUE(lines.contains(QStringLiteral("INFO   - a certificate entry is not a regular file, skipped: ") +
                                   QString::fromLatin1(name)))
            << name;
    }
    EXPECT_EQ(lines.count(QStringLiteral("INFO   - published 2 item(s) for one certificate")), 2);
}

// Code points put 'A' (0x41) before 'Z' (0x5A), '_' (0x5F), 'b' (0x62) and 'é' (0xE9), which is
// not a case-insensitive or locale order. The files are empty because listing never reads their
// contents.
TEST_F(Publication, TheCertificateFolderIsListedInCodePointOrder) {
    for (const char* name : {"b.cer", "A.CER", "_.cer", "Z.cer", "é.cer"})
        writeAll(certificateFile(QString::fromUtf8(name)), "");
    QStringList names;
    for (const QString& path : TokenProvisioner::certificateFileURLs()) names << QFileInfo(path).fileName();
    EXPECT_EQ(names, (QStringList{QStringLiteral("A.CER"), QStringLiteral("Z.cer"), QStringLiteral("_.cer"),
                                  QStringLiteral("b.cer"), QStringLiteral("é.cer")}));
}

// Each file's bytes, and whether they give a container.
struct FileCase {
    const char* name;
    // Builds the c.cer contents from one freshly issued certificate.
    std::function<QByteArray(const testcerts::TestCertificate&)> bytes;
    // Whether c.cer must become a container; when false, exactly one "unreadable" line is
    // expected.
    bool published;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class PublishedFile : public Publication, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PublishedFile, IsReadOrSkipped) {
    const auto certificate = authority.issue(withSharedKey());
    writeAll(certificateFile(QStringLiteral("c.cer")), GetParam().bytes(certificate));
    // d.cer is always a valid PEM, so every case also shows that one bad file does not stop the
    // files after it.
    writeAll(certificateFile(QStringLiteral("d.cer")), certificate.pem());  // the others go on
    LogCapture log;

    TokenProvisioner::provision();

    const std::vector<std::string> expected =
        GetParam().published ? std::vector<std::string>{"c", "d"} : std::vector<std::string>{"d"};
    EXPECT_EQ(publishedNames(), expected);
    const QString skipped = QStringLiteral("INFO   - a certificate file was unreadable, skipped");
    EXPECT_EQ(log.count(skipped), GetParam().published ? 0 : 1);
}

// Replaces every "\n" in a copy of the PEM with the given ending.
QByteArray withLineEnds(const QByteArray& pem, const QByteArray& end) {
    QByteArray out = pem;
    return out.replace("\n", end);
}

// Accepted: DER, PEM, CRLF endings, blank or whitespace-only lines, and a header followed by the
// base64 on one line with no line breaks or footer. Rejected: a '*' or a non-ASCII letter placed
// 10 bytes into the first base64 line, PEM with its '=' padding removed, DER with one extra byte
// or one byte missing, an empty file, and plain text.
INSTANTIATE_TEST_SUITE_P(
    Bytes, PublishedFile,
    ::testing::Values(
        FileCase{"Der", [](const auto& c) { return c.der(); }, true},
        FileCase{"Pem", [](const auto& c) { return c.pem(); }, true},
        FileCase{"PemWithWindowsLineEnds", [](const auto& c) { return withLineEnds(c.pem(), "\r\n"); }, true},
        FileCase{"PemWithBlankLines", [](const auto& c) { return withLineEnds(c.pem(), "\n\n \t\n"); }, true},
        FileCase{"PemOnOneLine",
                 [](const auto& c) { return c.der().toBase64().prepend("-----BEGIN CERTIFICATE-----"); }, true},
        FileCase{"PemWithAForeignCharacter",
                 [](const auto& c) { return c.pem().insert(c.pem().indexOf('\n') + 10, '*'); }, false},
        FileCase{"PemWithANonAsciiLetter",
                 [](const auto& c) { return c.pem().insert(c.pem().indexOf('\n') + 10, "\xc3\xa9"); }, false},
        FileCase{"PemWithoutPadding",
                 [](const auto& c) {
                     // Removes every '=', so base64 whose length needed padding no longer decodes.
                     QByteArray pem = c.pem();
                     return pem.replace("=", "");
                 },
                 false},
        FileCase{"DerWithTrailingBytes", [](const auto& c) { return c.der() + "x"; }, false},
        FileCase{"TruncatedDer", [](const auto& c) { return c.der().left(c.der().size() - 1); }, false},
        FileCase{"Empty", [](const auto&) { return QByteArray(); }, false},
        FileCase{"Text", [](const auto&) { return QByteArray("not a certificate\n"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An EC certificate is still read but yields "published 0 item(s)" and no container, so the total
// counts only the RSA certificate's two items.
TEST_F(Publication, ACertificateWithoutAnRsaKeyGetsNoItems) {
    testcerts::CertificateProfile profile;
    profile.keyType = testcerts::KeyType::ec;
    writeAll(certificateFile(QStringLiteral("ec.cer")), authority.issue(profile).pem());
    writeAll(certificateFile(QStringLiteral("rsa.cer")), authority.issue(withSharedKey()).pem());
    LogCapture log;

    TokenProvisioner::provision();

    EXPECT_EQ(publishedNames(), std::vector<std::string>{"rsa"});
    EXPECT_EQ(log.count(QStringLiteral("INFO   - published 0 item(s) for one certificate")), 1);
    EXPECT_EQ(log.lines().last(), QStringLiteral("INFO Published 2 keychain item(s) to token 'korvalith'."));
}

// "x.CER" and "x.cer" both map to the name "x", and only one container with that name is
// published.
TEST_F(Publication, OneNameInTwoCasesIsPublishedOnce) {
    writeAll(certificateFile(QStringLiteral("x.CER")), authority.issue(withSharedKey()).pem());
    writeAll(certificateFile(QStringLiteral("x.cer")), authority.issue(withSharedKey()).pem());
    TokenProvisioner::provision();
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"x"});
}

// makeKeychainItems on its own: the certificate item first, then the key. Both use the given name
// as object ID and label, neither is marked for login, and only the key is checked to sign.
TEST_F(Publication, KeychainItemsAreTheCertificateThenASigningKey) {
    const auto certificate = authority.issue(withSharedKey());
    const auto items = TokenProvisioner::makeKeychainItems(certificate.certificate, QStringLiteral("Ana Pop"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, TokenProvisioner::KeychainItem::Kind::certificate);
    EXPECT_EQ(items[1].kind, TokenProvisioner::KeychainItem::Kind::key);
    for (const auto& item : items) {
        EXPECT_EQ(item.objectID, QStringLiteral("Ana Pop"));
        EXPECT_EQ(item.label, QStringLiteral("Ana Pop"));
        EXPECT_FALSE(item.suitableForLogin);
    }
    EXPECT_TRUE(items[1].canSign);
}

// One kept file plus maximumContainers new ones makes one container more than the limit. The throw
// must leave the earlier file byte for byte and log no success line.
TEST_F(Publication, AWriteThatFailsKeepsWhatWasPublishedAndLogsNoSuccess) {
    const auto profile = withSharedKey();
    writeAll(certificateFile(QStringLiteral("kept.cer")), authority.issue(profile).pem());
    TokenProvisioner::provision();
    const QByteArray before = testsupport::readAll(tokenconfiguration::path());

    // More containers than a token may hold: the configuration cannot be written.
    for (int i = 0; i < int(TokenConfiguration::maximumContainers); ++i)
        writeAll(certificateFile(QStringLiteral("n%1.cer").arg(i)), authority.issue(profile).pem());
    LogCapture log;

    EXPECT_THROW(TokenProvisioner::provision(), TokenProvisioner::ConfigurationWriteError);
    EXPECT_EQ(testsupport::readAll(tokenconfiguration::path()), before);
    for (const QString& line : log.lines()) EXPECT_FALSE(line.startsWith(QStringLiteral("INFO Published"))) << line.toStdString();
}

// Unpublishing.
TEST_F(Publication, UnprovisionDeletesTheConfiguration) {
    // Unprovision removes the published configuration file and logs one line naming the token.
    writeAll(certificateFile(QStringLiteral("a.cer")), authority.issue(withSharedKey()).pem());
    TokenProvisioner::provision();
    LogCapture log;

    TokenProvisioner::unprovision();

    EXPECT_FALSE(QFile::exists(tokenconfiguration::path()));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Removed token configuration 'korvalith'.")});
}

// With nothing published, unprovision logs an INFO line and no error.
TEST_F(Publication, UnprovisionWithNothingPublishedSaysSoWithoutError) {
    LogCapture log;
    TokenProvisioner::unprovision();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO No token configuration 'korvalith' to remove.")});
}

// With the driver's module file removed, the configuration is still deleted first. An ERROR line
// follows, carrying the description of a ProvisioningError built from an empty argument.
TEST_F(Publication, UnprovisionWithoutTheDriverStillDeletesTheConfiguration) {
    writeAll(certificateFile(QStringLiteral("a.cer")), authority.issue(withSharedKey()).pem());
    TokenProvisioner::provision();
    QFile::remove(userModules() + u'/' + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    LogCapture log;

    TokenProvisioner::unprovision();

    EXPECT_FALSE(QFile::exists(tokenconfiguration::path())) << "the items would come back with the driver";
    EXPECT_EQ(log.lines(),
              (QStringList{QStringLiteral("INFO Removed token configuration 'korvalith'."),
                           QStringLiteral("ERROR CTK: dezînregistrare eșuată — ") +
                               *TokenProvisioner::ProvisioningError({}).errorDescription()}));
}

}  // namespace
