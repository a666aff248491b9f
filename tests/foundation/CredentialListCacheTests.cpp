/*
 * Tests CredentialListCache, the JSON file in the agent's data folder that stores the credential
 * list and loads it back. Saving writes a compact array with members in a fixed order, leaves out
 * absent values and session validity, and makes the file private. Loading gives an empty list for
 * a missing file or a FIFO, and refuses the whole file when any element is malformed. The fixture
 * creates the folder and removes the file before each test.
 */
#include "agent/foundation/CredentialListCache.h"
#include "tests/foundation/StoreTestSupport.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::readAll;
using testsupport::writeAll;

namespace {

class CredentialListCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(folder());
        QFile::remove(path());
    }
    static QString path() { return CredentialListCache::filePath(); }
    static QString folder() { return QFileInfo(path()).absolutePath(); }
    // Keeps only the permission bits. It gives 0 when stat fails, which never equals an expected
    // mode.
    static mode_t mode() {
        struct stat info {};
        if (::stat(QFile::encodeName(path()).constData(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }
};

// Sets every member the file stores; the quotes inside subjectDN must be escaped in the JSON.
rest::CredentialInfo full() {
    rest::CredentialInfo info;
    info.credentialID = QStringLiteral("cred-1");
    info.certificateDER = QByteArray("\x30\x82\x00\xff\xfe/+", 7);
    info.subjectDN = QStringLiteral("CN=Ana Pop,O=\"Exemplu\",C=RO");
    info.authExpression = QStringLiteral("(PIN AND SMS)");
    info.mediumType = QStringLiteral("CLOUD");
    return info;
}

TEST_F(CredentialListCacheTest, LivesInTheAgentsApplicationSupportFolder) {
    EXPECT_EQ(path(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Korvalith/credentials-cache.json"));
}

TEST_F(CredentialListCacheTest, EmptyListIsAnEmptyArray) {
    CredentialListCache::save({});
    EXPECT_EQ(readAll(path()), QByteArray("[]"));
    EXPECT_TRUE(CredentialListCache::load().isEmpty());
}

// bare has only an ID and a session time, and is written as its ID alone because the session time
// is never stored.
TEST_F(CredentialListCacheTest, MembersInTheirOrderAndAbsentOnesLeftOut) {
    rest::CredentialInfo bare;
    bare.credentialID = QStringLiteral("cred-2");
    bare.sessionSecondFactorValidUntil = QDateTime::currentDateTimeUtc();
    CredentialListCache::save({full(), bare});
    EXPECT_EQ(readAll(path()),
              QByteArray(R"j([{"credentialID":"cred-1","certificateDER":"MIIA//4vKw==",)j"
                         R"j("subjectDN":"CN=Ana Pop,O=\"Exemplu\",C=RO","authExpression":"(PIN AND SMS)",)j"
                         R"j("mediumType":"CLOUD"},{"credentialID":"cred-2"}])j"));
}

TEST_F(CredentialListCacheTest, LoadGivesTheSavedListWithoutSessionValidity) {
    rest::CredentialInfo stamped = full();
    stamped.sessionSecondFactorValidUntil = QDateTime::currentDateTimeUtc();
    rest::CredentialInfo bare;
    bare.credentialID = QStringLiteral("cred-2");
    CredentialListCache::save({stamped, bare});

    const QList<rest::CredentialInfo> loaded = CredentialListCache::load();
    // full() carries no session time, so this equality shows the loaded copy dropped the one that
    // was saved.
    EXPECT_EQ(loaded, (QList<rest::CredentialInfo>{full(), bare}));
}

struct DecodeCase {
    const char* name;
    QByteArray file;
    qsizetype count;  // 0: the whole list is refused (or empty)
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class CredentialListDecode : public CredentialListCacheTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(CredentialListDecode, DecodesAllOrNothing) {
    writeAll(path(), GetParam().file);
    EXPECT_EQ(CredentialListCache::load().size(), GetParam().count);
}

// Unknown members and nulls are accepted. An element with no string ID, a member of the wrong
// type, bad base64 or a non-object makes the whole load give an empty list. So does a top level
// that is not an array, a truncated file or an empty file.
INSTANTIATE_TEST_SUITE_P(
    Files, CredentialListDecode,
    ::testing::Values(
        DecodeCase{"TwoGood", R"([{"credentialID":"a"},{"mediumType":"CLOUD","credentialID":"b","extra":[1]}])", 2},
        DecodeCase{"NullIsAbsent", R"([{"credentialID":"a","subjectDN":null,"certificateDER":null}])", 1},
        DecodeCase{"SecondWithoutId", R"([{"credentialID":"a"},{"subjectDN":"CN=x"}])", 0},
        DecodeCase{"IdANumber", R"([{"credentialID":"a"},{"credentialID":7}])", 0},
        DecodeCase{"SubjectANumber", R"([{"credentialID":"a","subjectDN":7}])", 0},
        DecodeCase{"CertificateNotBase64", R"([{"credentialID":"a","certificateDER":"MII*"}])", 0},
        DecodeCase{"ElementNotAnObject", R"([{"credentialID":"a"},"b"])", 0},
        DecodeCase{"TopLevelObject", R"({"credentialID":"a"})", 0},
        DecodeCase{"Truncated", R"([{"credentialID":"a"},{"credentialID")", 0},
        DecodeCase{"Empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CredentialListCacheTest, MissingFileLoadsEmpty) { EXPECT_TRUE(CredentialListCache::load().isEmpty()); }

// The menu reads the cache: a FIFO in its place must not hold it.
TEST_F(CredentialListCacheTest, AFifoInTheFilesPlaceLoadsEmptyWithoutWaiting) {
    const FifoTrap fifo(path());
    ASSERT_TRUE(fifo.made());
    // Loading must not wait on the FIFO for a writer; the next check confirms it never opened it
    // that way.
    EXPECT_TRUE(CredentialListCache::load().isEmpty());
    EXPECT_FALSE(fifo.sprung()) << "the load waited for a writer";
    // A save replaces it with the file.
    CredentialListCache::save({full()});
    EXPECT_EQ(CredentialListCache::load().size(), 1);
}

// The old file was readable by others, yet the saved file must come out 0600, so its mode does not
// come from the file it replaces.
TEST_F(CredentialListCacheTest, FileIsPrivateAlsoWhenAWiderOneIsReplaced) {
    writeAll(path(), "[]");
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    CredentialListCache::save({full()});
    EXPECT_EQ(mode(), mode_t(0600));
    EXPECT_EQ(CredentialListCache::load().size(), 1);
}

// With the folder gone the write fails. The failure is logged without the credential ID, so list
// contents never reach the log.
TEST_F(CredentialListCacheTest, SaveWithoutTheFolderIsLoggedAndWritesNothing) {
    QDir(folder()).removeRecursively();
    LogCapture log;
    CredentialListCache::save({full()});
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Cache certificate: scriere eșuată — "))) << qPrintable(log.text());
    EXPECT_FALSE(log.text().contains(QStringLiteral("cred-1")));
}

// A second clear, with the file already gone, must not fail.
TEST_F(CredentialListCacheTest, ClearDeletesTheFileAndIgnoresAMissingOne) {
    CredentialListCache::save({full()});
    CredentialListCache::clear();
    EXPECT_FALSE(QFile::exists(path()));
    CredentialListCache::clear();
    EXPECT_TRUE(CredentialListCache::load().isEmpty());
}

}  // namespace
