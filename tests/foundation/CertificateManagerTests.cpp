/*
 * Tests the certificate folder that CertificateManager keeps: where it lives, how DER bytes are
 * written as PEM text under a name whose last extension becomes .cer, how the folder is listed,
 * read and cleared, and which names and contents every reader refuses. The CertificateStore
 * fixture wipes the agent's data folder before and after each test, so each case starts with no
 * folder and creates only the files it needs, through saveCertificate or put. Parameterised suites
 * cover PEM line layout, save names, accepted and refused contents, and the rule that picks
 * leftover certificates issued by a former CA.
 */
#include "agent/foundation/CertificateManager.h"

#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/StaleTemporaries.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

using testsupport::readAll;
using testsupport::writeAll;

namespace {

// One certificate for the whole file: key generation is the slow part.
const testcerts::TestCertificate& holderCertificate() {
    // The function-local static runs this lambda once, on first use; every later test reuses the
    // same key and certificate.
    static const testcerts::TestCertificate certificate = [] {
        testcerts::CertificateProfile profile;
        profile.subject = {{QStringLiteral("C"), QStringLiteral("RO")}, {QStringLiteral("CN"), QStringLiteral("Ion Popescu")}};
        return testcerts::TestAuthority::createRoot().issue(profile);
    }();
    return certificate;
}

class CertificateStore : public ::testing::Test {
protected:
    // Removing the whole application support folder, not just the certificate folder, also clears
    // files the agent keeps beside it, such as the credential list cache and session marker
    // written by the stale temporary test.
    void SetUp() override {
        QDir(CertificateManager::appSupportDir()).removeRecursively();
    }
    // Wiping again afterwards keeps this suite's files, FIFOs and links from reaching any later
    // test.
    void TearDown() override { QDir(CertificateManager::appSupportDir()).removeRecursively(); }

    static QString dir() { return CertificateManager::certificateDir(); }
    static QString pathOf(const QString& fileName) { return dir() + QLatin1Char('/') + fileName; }
    // Creates the folder first, so a test can place arbitrary bytes without going through
    // saveCertificate.
    static void put(const QString& fileName, const QByteArray& bytes) {
        QDir().mkpath(dir());
        writeAll(pathOf(fileName), bytes);
    }
    // Hidden entries are included so dot-named files count, and directories are excluded so a
    // subfolder never counts; names come sorted, which the QStringList equality checks rely on.
    static QStringList filesOnDisk() { return QDir(dir()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    static QByteArray der() { return holderCertificate().der(); }
};

// The expected paths are built from XDG_DATA_HOME, so the test follows whatever data home the
// environment sets.
TEST_F(CertificateStore, LivesInTheApplicationSupportFolder) {
    const QString root = qEnvironmentVariable("XDG_DATA_HOME");
    EXPECT_EQ(CertificateManager::appSupportDir(), root + QStringLiteral("/Korvalith"));
    EXPECT_EQ(CertificateManager::certificateDir(), root + QStringLiteral("/Korvalith/certificate"));
}

// The exact file text: 64-column lines, line feeds, a final line feed and no
// blank line before the END line when the base64 fills its last line.
struct PemCase {
    // Raw bytes handed to saveCertificate.
    QByteArray der;
    // Expected base64 lines between the markers, joined by line feeds, without the final one.
    QByteArray body;
};
// gtest prints this when a case fails; the byte count identifies the case without dumping raw
// bytes.
void PrintTo(const PemCase& c, std::ostream* out) { *out << c.der.size() << " bytes"; }

class PemLayout : public CertificateStore, public ::testing::WithParamInterface<PemCase> {};

TEST_P(PemLayout, WritesTheExactBytes) {
    CertificateManager::saveCertificate(GetParam().der, QStringLiteral("x"));
    EXPECT_EQ(readAll(pathOf(QStringLiteral("x.cer"))),
              "-----BEGIN CERTIFICATE-----\n" + GetParam().body + "\n-----END CERTIFICATE-----\n");
}

// Base64 turns each 3 bytes into 4 characters. So 3 bytes give 4 characters, 48 bytes give exactly
// 64, and 49 bytes give one full line plus two characters and two pad signs. 96 bytes give two
// full lines with nothing left over.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PemLayout,
    ::testing::Values(PemCase{"abc", "YWJj"},
                      // 48 bytes fill exactly one line of 64 characters.
                      PemCase{QByteArray(48, '\xff'), QByteArray(64, '/')},
                      PemCase{QByteArray(49, '\xff'), QByteArray(64, '/') + "\n/w=="},
                      PemCase{QByteArray(96, '\0'), QByteArray(64, 'A') + "\n" + QByteArray(64, 'A')}));

// Checks the layout on a real, multi-line certificate against the test certificate's own PEM,
// rather than on synthetic bytes.
TEST_F(CertificateStore, WritesWhatOpenSSLWritesForARealCertificate) {
    CertificateManager::saveCertificate(der(), QStringLiteral("Ion Popescu"));
    EXPECT_EQ(readAll(pathOf(QStringLiteral("Ion Popescu.cer"))), holderCertificate().pem());
}

// given is the name passed to saveCertificate, fileName the single file expected on disk,
// container the name the listing must give back.
struct SaveNameCase {
    QString given;
    QString fileName;
    QString container;
};

void PrintTo(const SaveNameCase& c, std::ostream* out) { *out << c.given.toStdString(); }

class SaveName : public CertificateStore, public ::testing::WithParamInterface<SaveNameCase> {};

// Each case saves, lists, reads back and deletes by the listed name, so it fails if names are
// written one way and listed another. For example, "a.b.c" loses only ".c", is stored as "a.b.cer"
// and lists as "a.b".
TEST_P(SaveName, ReplacesTheLastExtensionAndReadsBackUnderTheListedName) {
    const auto& c = GetParam();
    CertificateManager::saveCertificate(der(), c.given);
    EXPECT_EQ(filesOnDisk(), QStringList{c.fileName});
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{c.container});
    EXPECT_EQ(CertificateManager::certificateDERBytes(c.container), der());
    CertificateManager::deleteCertificate(c.container);
    EXPECT_TRUE(filesOnDisk().isEmpty());
}

// The non-ASCII case checks that a name survives file name encoding unchanged in both directions.
INSTANTIATE_TEST_SUITE_P(
    Names, SaveName,
    ::testing::Values(SaveNameCase{"Holder Name", "Holder Name.cer", "Holder Name"},
                      SaveNameCase{"Holder Name.pem", "Holder Name.cer", "Holder Name"},
                      SaveNameCase{"a.b.c", "a.b.cer", "a.b"},
                      SaveNameCase{"Ștefan Țurcanu", "Ștefan Țurcanu.cer", "Ștefan Țurcanu"}));

// The first save stores non-certificate bytes as x.cer. The second save, given "x.cer", maps to
// the same file and must overwrite it, not fail or add a second file.
TEST_F(CertificateStore, ASaveReplacesTheFileOfTheSameName) {
    CertificateManager::saveCertificate("old", QStringLiteral("x"));
    CertificateManager::saveCertificate(der(), QStringLiteral("x.cer"));
    EXPECT_EQ(CertificateManager::certificateDERBytes(QStringLiteral("x")), der());
}

// Each name either holds a slash or would leave only dots once its last extension is replaced; all
// must throw before anything is written.
TEST_F(CertificateStore, RefusesToSaveUnderANameThatLeavesTheFolder) {
    for (const QString name : {"../outside", "a/b", "...", "x/../../y.cer", ".."}) {
        EXPECT_THROW(CertificateManager::saveCertificate(der(), name), CertificateManager::FileError) << name.toStdString();
    }
    // The parent folder is checked too, to show no file landed there under a "../" name.
    EXPECT_TRUE(filesOnDisk().isEmpty());
    EXPECT_EQ(QDir(CertificateManager::appSupportDir()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

// A regular file sitting at the certificate folder's path makes the folder impossible to create.
// Both the save and the explicit create must then throw FileError.
TEST_F(CertificateStore, AWriteThatCannotCreateTheFolderThrows) {
    QDir().mkpath(CertificateManager::appSupportDir());
    writeAll(dir(), "a file where the folder should be");
    EXPECT_THROW(CertificateManager::saveCertificate(der(), QStringLiteral("x")), CertificateManager::FileError);
    EXPECT_THROW(CertificateManager::createDirectoriesIfNeeded(), CertificateManager::FileError);
}

// Calling again when the folder exists must neither clear nor recreate it, so the file put between
// the two calls survives.
TEST_F(CertificateStore, CreatesTheFolderOnceAndKeepsItsFiles) {
    CertificateManager::createDirectoriesIfNeeded();
    EXPECT_TRUE(QFileInfo(dir()).isDir());
    put(QStringLiteral("a.cer"), "x");
    CertificateManager::createDirectoriesIfNeeded();
    EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("a.cer")});
}

// Only regular files whose last extension is .cer, in any letter case, are listed; hidden ones are
// kept. In the expected order '.' (0x2E) comes before 'Z' (0x5A), upper case before lower, then é
// (U+00E9). U+1F600 is stored in UTF-16 as a pair starting 0xD83D, so a UTF-16 compare would
// wrongly put it before U+FF21.
TEST_F(CertificateStore, ListsCerFilesInAnyCaseInCodePointOrder) {
    for (const char* name : {"b.CER", "a.cer", "c.txt", "Z.cer", ".hidden.cer", "x.cer.bak", "x.pem", "é.cer",
                             "z.Cer", "\xef\xbc\xa1.cer" /* U+FF21 */, "\xf0\x9f\x98\x80.cer" /* U+1F600 */})
        put(QString::fromUtf8(name), "x");
    // A directory named like a certificate, holding a certificate inside, must show up neither as
    // itself nor through its contents.
    QDir().mkpath(pathOf(QStringLiteral("folder.cer")));
    put(QStringLiteral("folder.cer/inner.cer"), "x");

    // Code points, not UTF-16 units: U+FF21 sorts before U+1F600.
    EXPECT_EQ(CertificateManager::allContainerNames(),
              (QStringList{".hidden", "Z", "a", "b", "z", QString::fromUtf8("é"), QString::fromUtf8("\xef\xbc\xa1"),
                           QString::fromUtf8("\xf0\x9f\x98\x80")}));
}

// SetUp removed the folder, so listing and deleting all run against a folder that does not exist.
TEST_F(CertificateStore, AMissingFolderListsAsEmpty) {
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    CertificateManager::deleteAllCertificates();  // nothing to do, nothing thrown
}

// The listed name "b" must lead back to the real file b.CER, both when reading and when deleting.
TEST_F(CertificateStore, AFileWithAnUpperCaseExtensionIsReadAndDeletedUnderItsRealName) {
    put(QStringLiteral("b.CER"), holderCertificate().pem());
    EXPECT_EQ(CertificateManager::certificateDERBytes(QStringLiteral("b")), der());
    CertificateManager::deleteCertificate(QStringLiteral("b"));
    EXPECT_TRUE(filesOnDisk().isEmpty());
}

// The .cer names mix a dotted base, upper case and a hidden file; only notes.txt, which never
// lists, may remain.
TEST_F(CertificateStore, DeleteAllRemovesEveryListedFileAndNothingElse) {
    for (const char* name : {"a.cer", "a.b.cer", "b.CER", ".h.cer"}) put(QString::fromLatin1(name), "x");
    put(QStringLiteral("notes.txt"), "x");
    CertificateManager::deleteAllCertificates();
    EXPECT_EQ(filesOnDisk(), QStringList{QStringLiteral("notes.txt")});
}

// A FIFO or a device named like a certificate is no certificate: it is left
// out of the listing, said so in the log, and never opened.
TEST_F(CertificateStore, EntriesThatAreNoRegularFilesAreSkippedAndLogged) {
    put(QStringLiteral("Ana.cer"), holderCertificate().pem());
    // Checking sprung() after the calls below shows that neither listing nor lookup opened the
    // FIFO.
    const FifoTrap fifo(pathOf(QStringLiteral("fifo.cer")));
    ASSERT_TRUE(fifo.made());
    // A link to /dev/null puts a device behind a .cer name.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), pathOf(QStringLiteral("device.cer"))));
    // Capture starts after setup, so only lines from the calls below are counted.
    const LogCapture log;

    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{QStringLiteral("Ana")});
    EXPECT_TRUE(CertificateManager::certificate(QStringLiteral("Ana")));
    for (const char* name : {"fifo", "device"}) EXPECT_FALSE(CertificateManager::certificate(QString::fromLatin1(name)));
    EXPECT_FALSE(fifo.sprung());
    // At least one line per entry: several calls here list the folder, and each may log the skip.
    for (const char* name : {"fifo.cer", "device.cer"}) {
        EXPECT_GE(log.count(QStringLiteral("ERROR Certificat ignorat — nu este un fișier obișnuit: ") +
                            QString::fromLatin1(name)),
                  1)
            << name;
    }
    // Deleting all must still remove the real certificate, even though the folder also holds
    // entries it skips.
    CertificateManager::deleteAllCertificates();
    EXPECT_FALSE(QFileInfo::exists(pathOf(QStringLiteral("Ana.cer"))));
}

// An atomic write cut short by a kill leaves "<name>.XXXXXX" beside the file.
TEST_F(CertificateStore, StaleTemporariesOfTheAgentsFilesAreRemoved) {
    put(QStringLiteral("Ana.cer"), "x");
    const QString data = CertificateManager::appSupportDir() + QLatin1Char('/');
    // Each stale name is an agent file, or a .cer name in any case, followed by a dot and six
    // letters or digits. Gone.CER.zzzzzz counts even though Gone.CER itself does not exist.
    const QStringList stale{pathOf(QStringLiteral("Ana.cer.a1B2c3")), pathOf(QStringLiteral("Gone.CER.zzzzzz")),
                            tokenconfiguration::path() + QStringLiteral(".Q9w8E7"),
                            CredentialListCache::filePath() + QStringLiteral(".000000"),
                            data + QStringLiteral(".session-active.abcdef")};
    // notes.txt is not an agent file and "other" is no known name. The token configuration suffix
    // has only five characters, so it does not match either. All of these must stay.
    const QStringList kept{pathOf(QStringLiteral("Ana.cer")), pathOf(QStringLiteral("notes.txt.a1B2c3")),
                           data + QStringLiteral("other.a1B2c3"), tokenconfiguration::path() + QStringLiteral(".a1B2c")};
    for (const QString& path : stale + kept) writeAll(path, "x");
    const LogCapture log;

    // removeAll returns bare file names in no promised order, so both lists are sorted before
    // comparing.
    QStringList removed = staletemporaries::removeAll();
    QStringList expected;
    for (const QString& path : stale) expected << QFileInfo(path).fileName();
    removed.sort();
    expected.sort();
    EXPECT_EQ(removed, expected);
    for (const QString& path : stale) EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    for (const QString& path : kept) EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    // A removal is logged once, under its file name.
    EXPECT_EQ(log.count(QStringLiteral("INFO Fișier temporar rămas șters: Ana.cer.a1B2c3")), 1);
}

TEST_F(CertificateStore, TheExactFileWinsOverAnotherCaseOfTheSameName) {
    // This root shares the holder's key but has its own name, so its DER differs and the check
    // shows which of the two files was read.
    const auto other = testcerts::TestAuthority::createRoot(QStringLiteral("Other Root"), holderCertificate().key);
    put(QStringLiteral("a.CER"), other.certificate().pem());
    put(QStringLiteral("a.cer"), holderCertificate().pem());
    EXPECT_EQ(CertificateManager::certificateDERBytes(QStringLiteral("a")), der());
}

// A container name comes from a signing request: only a listed name reaches a file.
TEST_F(CertificateStore, RefusesContainerNamesTheListingDoesNotGive) {
    const QByteArray pem = holderCertificate().pem();
    put(QStringLiteral("x.cer"), pem);
    put(QStringLiteral("..cer"), pem);   // would list as "."
    put(QStringLiteral("...cer"), pem);  // would list as ".."
    // A certificate one level up, outside the certificate folder, that "../outside" would reach if
    // a name were joined into a path unchecked.
    writeAll(CertificateManager::appSupportDir() + QStringLiteral("/outside.cer"), pem);
    QDir().mkpath(pathOf(QStringLiteral("sub")));
    writeAll(pathOf(QStringLiteral("sub/inner.cer")), pem);

    ASSERT_TRUE(CertificateManager::certificate(QStringLiteral("x")));
    // No name here appears in the listing: path pieces, the dot names that ..cer and ...cer would
    // give, another case of x, the full file name, and empty or slashed forms. Every lookup must
    // give none, and deleting must touch nothing.
    for (const QString name : {"../outside", "sub/inner", ".", "..", "X", "x.cer", "", "/x", "x/"}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(CertificateManager::fileForContainer(name));
        EXPECT_FALSE(CertificateManager::certificate(name));
        EXPECT_FALSE(CertificateManager::info(name));
        CertificateManager::deleteCertificate(name);
    }
    EXPECT_TRUE(QFile::exists(CertificateManager::appSupportDir() + QStringLiteral("/outside.cer")));
    EXPECT_TRUE(QFile::exists(pathOf(QStringLiteral("sub/inner.cer"))));
    // The three files left are x.cer, ..cer and ...cer; the sub directory is not counted and its
    // inner file stays.
    EXPECT_EQ(filesOnDisk().size(), 3);
}

// File contents, each made on demand (the test certificate is made once).
struct Content {
    // name becomes the test name suffix; make builds the file bytes when the test runs.
    const char* name;
    QByteArray (*make)();
};

void PrintTo(const Content& c, std::ostream* os) { *os << c.name; }

// gtest requires suffixes made of letters, digits and underscores, which every Content name here
// keeps.
std::string contentName(const ::testing::TestParamInfo<Content>& info) { return info.param.name; }

// Readers accept any PEM layout of one certificate, or raw DER.
class ReadsLayout : public CertificateStore, public ::testing::WithParamInterface<Content> {};

TEST_P(ReadsLayout, GivesTheCertificateBack) {
    put(QStringLiteral("x.cer"), GetParam().make());
    EXPECT_EQ(CertificateManager::certificateDERBytes(QStringLiteral("x")), der());
}

// Every line ends in CR LF.
QByteArray crlf() { return QByteArray(holderCertificate().pem()).replace("\n", "\r\n"); }
// Markers and base64 with no line break anywhere.
QByteArray oneLine() {
    return "-----BEGIN CERTIFICATE-----" + holderCertificate().der().toBase64() + "-----END CERTIFICATE-----";
}
QByteArray spaced() {
    QByteArray body = holderCertificate().der().toBase64();
    // Insertions go from the end backwards, so each earlier offset stays valid. Offsets that are
    // multiples of 20 get a blank line and the others get a space and a tab. For a 100-character
    // body, offset 90 gets " \t" and offset 80 gets "\n\n".
    for (qsizetype at = body.size() - 10; at > 0; at -= 10) body.insert(at, at % 20 ? " \t" : "\n\n");
    // Leading blank lines, an indented BEGIN line and trailing spaces after END show that
    // whitespace around the markers is ignored too.
    return "\n  -----BEGIN CERTIFICATE-----\n\n" + body + "\n\n-----END CERTIFICATE-----  \n\n";
}
// Base64 with no markers, and raw DER with no text encoding, are both read.
QByteArray bareBase64() { return holderCertificate().der().toBase64(); }
QByteArray rawDer() { return holderCertificate().der(); }

INSTANTIATE_TEST_SUITE_P(Layouts, ReadsLayout,
                         ::testing::Values(Content{"CrLf", crlf}, Content{"OneLine", oneLine}, Content{"Spaced", spaced},
                                           Content{"BareBase64", bareBase64}, Content{"RawDer", rawDer}),
                         contentName);

class RefusesContent : public CertificateStore, public ::testing::WithParamInterface<Content> {};

// All three readers must give none for the same file.
TEST_P(RefusesContent, ReadsAsNoCertificate) {
    put(QStringLiteral("x.cer"), GetParam().make());
    EXPECT_FALSE(CertificateManager::certificate(QStringLiteral("x")));
    EXPECT_FALSE(CertificateManager::certificateDERBytes(QStringLiteral("x")));
    EXPECT_FALSE(CertificateManager::info(QStringLiteral("x")));
}

QByteArray damagedBase64() {
    QByteArray pem = holderCertificate().pem();
    // The BEGIN line and its line feed take 28 characters, so index 40 is the 13th base64
    // character. '!' lies outside the base64 alphabet.
    pem[40] = '!';
    return pem;
}
QByteArray markersOnly() { return "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"; }
// pemText wraps any bytes as PEM, so this file is well-formed PEM whose content is not a
// certificate.
QByteArray textNotACertificate() { return CertificateManager::pemText("not a certificate"); }
// Keeping only the first 300 bytes leaves DER whose outer length promises more than is present.
QByteArray truncatedDer() { return holderCertificate().der().left(300); }
// The publisher and the installer refuse these too: one rule for every reader.
QByteArray derWithTrailingBytes() { return holderCertificate().der() + QByteArray("\x00\xff", 2); }
// The same trailing-byte rule reached through PEM: the text decodes, but one byte is left after
// the certificate.
QByteArray pemOfDerWithTrailingBytes() { return CertificateManager::pemText(holderCertificate().der() + "x"); }
QByteArray empty() { return {}; }
QByteArray prose() { return "Ion Popescu's certificate lives elsewhere."; }

INSTANTIATE_TEST_SUITE_P(Content, RefusesContent,
                         ::testing::Values(Content{"DamagedBase64", damagedBase64}, Content{"MarkersOnly", markersOnly},
                                           Content{"TextNotACertificate", textNotACertificate},
                                           Content{"TruncatedDer", truncatedDer},
                                           Content{"DerWithTrailingBytes", derWithTrailingBytes},
                                           Content{"PemOfDerWithTrailingBytes", pemOfDerWithTrailingBytes},
                                           Content{"Empty", empty}, Content{"Prose", prose}),
                         contentName);

// Markers, CR LF and the no-break space U+00A0 are skipped as whitespace. Padding may only close
// the text, groups must be whole, and a character outside the alphabet, even a non-ASCII letter,
// fails the whole text. Empty or whitespace-only text gives none, not an empty array.
TEST(DerFromPem, DecodesStrictBase64Only) {
    EXPECT_EQ(CertificateManager::derFromPEM(QStringLiteral("YWI=")), QByteArray("ab"));
    EXPECT_EQ(CertificateManager::derFromPEM(QStringLiteral("-----BEGIN CERTIFICATE-----\r\nYW\r\nI=\u00a0")),
              QByteArray("ab"));
    for (const char* text : {"YWI", "YW=I", "YWI=YWI=", "YWI*", "", " \n ", "-----BEGIN CERTIFICATE-----",
                             "YW\xc3\xa9I="}) {
        EXPECT_FALSE(CertificateManager::derFromPEM(QString::fromUtf8(text))) << text;
    }
}

TEST_F(CertificateStore, FingerprintMatchesOpenSSL) {
    CertificateManager::saveCertificate(der(), QStringLiteral("x"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-noout"),
                                              QStringLiteral("-fingerprint"), QStringLiteral("-sha256"),
                                              QStringLiteral("-in"), pathOf(QStringLiteral("x.cer"))});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    const QString line = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
    // The tool prints "SHA256 Fingerprint=" followed by colon-separated hex. Keeping the part
    // after '=' and turning colons into spaces gives info's format: 32 bytes as 64 hex digits with
    // 31 separators, 95 characters in all.
    const QString expected = line.section(QLatin1Char('='), 1).replace(QLatin1Char(':'), QLatin1Char(' '));
    ASSERT_EQ(expected.size(), 95);

    const auto info = CertificateManager::info(QStringLiteral("x"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sha256Fingerprint, expected);
    EXPECT_EQ(info->container, QStringLiteral("x"));
}

// Reads the RSA modulus n through OpenSSL's parameter API and writes it big-endian in BN_num_bytes
// bytes, the minimal length. The BIGNUM returned here belongs to this function and is freed.
QByteArray modulusOf(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    QByteArray bytes(BN_num_bytes(n), Qt::Uninitialized);
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(n);
    return bytes;
}

TEST_F(CertificateStore, ReportsTheKeyOfAnRsaCertificate) {
    put(QStringLiteral("x.cer"), holderCertificate().pem());
    EXPECT_EQ(CertificateManager::keySize(QStringLiteral("x")), 2048);
    EXPECT_EQ(CertificateManager::publicKeyAlgorithmOID(QStringLiteral("x")), QStringLiteral("1.2.840.113549.1.1.1"));
    const auto modulus = CertificateManager::rsaModulus(QStringLiteral("x"));
    ASSERT_TRUE(modulus);
    // keySize is 2048, so the modulus's top bit is set and its minimal big-endian form is 2048 / 8
    // = 256 bytes, the length modulusOf produces.
    EXPECT_EQ(modulus->size(), 256);  // no leading zero byte
    EXPECT_EQ(*modulus, modulusOf(holderCertificate().key.get()));
}

TEST_F(CertificateStore, ReportsTheKeyOfAnEcCertificate) {
    testcerts::CertificateProfile profile;
    profile.keyType = testcerts::KeyType::ec;
    put(QStringLiteral("x.cer"), testcerts::selfSigned(profile).pem());
    EXPECT_EQ(CertificateManager::keySize(QStringLiteral("x")), 256);
    // For an EC key, keySize reports 256 here and the algorithm OID is the EC public key one;
    // rsaModulus gives none, since there is no modulus.
    EXPECT_EQ(CertificateManager::publicKeyAlgorithmOID(QStringLiteral("x")), QStringLiteral("1.2.840.10045.2.1"));
    EXPECT_FALSE(CertificateManager::rsaModulus(QStringLiteral("x")));
}

// With no file, each key query gives none rather than throwing.
TEST_F(CertificateStore, KeyQueriesOfAMissingContainerGiveNone) {
    EXPECT_FALSE(CertificateManager::keySize(QStringLiteral("x")));
    EXPECT_FALSE(CertificateManager::publicKeyAlgorithmOID(QStringLiteral("x")));
    EXPECT_FALSE(CertificateManager::rsaModulus(QStringLiteral("x")));
}

// Which leftover certificates the sweep would remove.
struct SweepCase {
    // what labels the case, make builds its certificate, and removed is the verdict expected from
    // the sweep rule.
    const char* what;
    std::function<testcerts::TestCertificate()> make;
    bool removed;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.what; }

// Built on the plain parameterised test, not CertificateStore, because the rule judges a
// certificate in memory and touches no files.
class SweepRule : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepRule, SelectsOnlyEndEntitiesOfTheFormerServicesCa) {
    const testcerts::TestCertificate certificate = GetParam().make();
    EXPECT_EQ(CertificateManager::isOrphanedIssuedCertificate(certificate.certificate.get()), GetParam().removed);
}

// Reusing the holder key means no case pays for new key generation; authority does the same for
// its root key.
testcerts::CertificateProfile endEntity() {
    testcerts::CertificateProfile profile;
    profile.key = holderCertificate().key;
    return profile;
}
testcerts::TestAuthority authority(const QString& caName) {
    return testcerts::TestAuthority::createRoot(caName, holderCertificate().key);
}
testcerts::TestCertificate issuedBy(const QString& caName, testcerts::CertificateProfile profile = endEntity()) {
    return authority(caName).issue(profile);
}

// The true cases are end entities whose issuer carries the former CA's name together with "CA", in
// any letter case, with or without an explicit CA:FALSE. The false cases are an issuer name
// without "CA", another CA, self-signed certificates and anything marked CA:TRUE, intermediate or
// issued.
INSTANTIATE_TEST_SUITE_P(
    Certificates, SweepRule,
    ::testing::Values(
        SweepCase{"end entity of the former CA", [] { return issuedBy("Tesmerin Qualified CA"); }, true},
        SweepCase{"issuer name in lower case", [] { return issuedBy("tesmerin ca 2"); }, true},
        SweepCase{"end entity marked CA:FALSE",
                  [] {
                      auto profile = endEntity();
                      profile.basicConstraints = "critical,CA:FALSE";
                      return issuedBy("Tesmerin Qualified CA", profile);
                  },
                  true},
        SweepCase{"former name without CA", [] { return issuedBy("Tesmerin Services"); }, false},
        SweepCase{"another CA", [] { return issuedBy("Other Qualified CA"); }, false},
        SweepCase{"self-signed root of the former CA",
                  [] { return authority("Tesmerin Root CA").certificate(); }, false},
        SweepCase{"self-signed without the CA flag",
                  [] {
                      auto profile = endEntity();
                      profile.subject = {{"CN", "Tesmerin CA"}};
                      return testcerts::selfSigned(profile);
                  },
                  false},
        SweepCase{"intermediate marked CA",
                  [] {
                      return authority("Tesmerin Root CA")
                          .issueIntermediate("Tesmerin Issuing CA", holderCertificate().key)
                          .certificate();
                  },
                  false},
        SweepCase{"issued certificate carrying the CA flag",
                  [] {
                      auto profile = endEntity();
                      profile.basicConstraints = "critical,CA:TRUE";
                      return issuedBy("Tesmerin Qualified CA", profile);
                  },
                  false}),
    [](const auto& info) {
        QString name = QString::fromLatin1(info.param.what);
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
        return name.toStdString();
    });

}  // namespace
