/*
 * Tests PersistentOtpStore, which saves a username and a one-time code under a PIN with an expiry
 * instant, against the fixture's `secrets` item store and a FakeClock. The tests check several
 * things: unlock yields the pair only for the right PIN and only before the expiry instant, the
 * saved JSON record keeps a fixed layout, and each save draws a new salt. They also check that
 * hand-altered records never open, and that expiry, save logging and clear behave as shown.
 * PersistentOtpAltered saves one genuine record per suite and replays a copy of it, with one
 * change, into each test's store.
 */
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/crypto/Crypto.h"
#include "tests/fakes/FakeClock.h"
#include "tests/foundation/StoreTestSupport.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The single item the store writes; tests read and overwrite it directly to inspect or alter the
// record.
constexpr const char* kService = PersistentOtpStore::kService;
constexpr const char* kAccount = PersistentOtpStore::kAccount;

class PersistentOtpStoreTest : public SecretStoreTest {
protected:
    // Relative to the fake clock, so a test that advances the clock by exactly 3600 s reaches the
    // expiry instant itself.
    QDateTime inOneHour() const { return clock.now().addSecs(3600); }
    QJsonObject record() const { return itemObject(kService, kAccount); }
    // Writes bytes the store did not produce, so load paths can be fed altered or minimal records.
    void putRecord(const QJsonObject& object) { put(kService, kAccount, QJsonDocument(object).toJson()); }

    // unlock takes its time only from this clock, so advance() moves expiry checks without real
    // waiting.
    FakeClock clock;
};

TEST_F(PersistentOtpStoreTest, OpensWithTheSamePinUntilTheExpiryInstant) {
    EXPECT_TRUE(PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("0042"), inOneHour()));

    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), (PersistentOtpStore::Unlocked{"ana", "123456"}));
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0043"), clock), std::nullopt);
    EXPECT_EQ(PersistentOtpStore::unlock(QString(), clock), std::nullopt);

    // 3600 s − 1 ms is still before the expiry and opens; the next 1 ms lands exactly on it, which
    // is refused, so the expiry bound is exclusive.
    clock.advance(3600s - 1ms);
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), (PersistentOtpStore::Unlocked{"ana", "123456"}));
    clock.advance(1ms);
    // Captured so the check below proves unlock of an expired record leaves the stored bytes
    // untouched.
    const QByteArray before = item(kService, kAccount);
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), std::nullopt);
    EXPECT_EQ(item(kService, kAccount), before);  // an expired record stays until cleared
}

// Opening the record by hand pins the format another version must read: the
// members and their types, a 16-byte salt, 200,000 PBKDF2 rounds and a box
// of nonce, ciphertext and tag.
TEST_F(PersistentOtpStoreTest, RecordHasTheStoredFormat) {
    // 1 797 426 000 250 ms has a 250 ms tail, which must survive as the fractional seconds 1 797
    // 426 000.25 in expiresAt.
    const QDateTime expires = QDateTime::fromMSecsSinceEpoch(1'797'426'000'250, Qt::UTC);
    PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("0042"), expires);

    const QJsonObject stored = record();
    // QJsonObject keeps keys sorted, so this compares the exact member set and rejects any extra
    // member.
    EXPECT_EQ(stored.keys(), (QStringList{"box", "expiresAt", "salt", "v"}));
    EXPECT_EQ(stored.value("v"), QJsonValue(2));
    EXPECT_DOUBLE_EQ(stored.value("expiresAt").toDouble(), 1'797'426'000.25);
    const QByteArray salt = QByteArray::fromBase64(stored.value("salt").toString().toLatin1());
    const QByteArray box = QByteArray::fromBase64(stored.value("box").toString().toLatin1());
    ASSERT_EQ(salt.size(), 16);
    // Username and code joined by the "|:::|" separator.
    const QByteArray plaintext = "ana|:::|123456";
    // 12-byte nonce, then 14 bytes of ciphertext for the 14-byte plaintext, then a 16-byte tag: 42
    // bytes in all.
    ASSERT_EQ(box.size(), 12 + plaintext.size() + 16);
    // The key is derived here independently of the store, so a change in rounds, key length or
    // salt use makes the open fail.
    const auto key = crypto::pbkdf2HmacSha256("0042", salt, 200'000, 32);
    ASSERT_TRUE(key);
    EXPECT_EQ(crypto::aesGcmOpen(*key, box), plaintext);
    EXPECT_EQ(PersistentOtpStore::expiry(), expires);
}

// A fresh salt per save gives a new key and box even for identical input; the second save
// overwrites the same item rather than adding one.
TEST_F(PersistentOtpStoreTest, TwoSavesOfTheSameCodeDiffer) {
    PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("0042"), inOneHour());
    const QJsonObject first = record();
    PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("0042"), inOneHour());
    const QJsonObject second = record();
    EXPECT_NE(first.value("salt"), second.value("salt"));
    EXPECT_NE(first.value("box"), second.value("box"));
    EXPECT_EQ(secrets.items.size(), 1u);
}

// expected is nullopt where the opened plaintext cannot be split into exactly two parts.
struct SplitCase {
    const char* name;
    QString username;
    QString otp;
    std::optional<PersistentOtpStore::Unlocked> expected;
};

// Lets gtest print a failing case by its name.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class PersistentOtpSplit : public PersistentOtpStoreTest, public ::testing::WithParamInterface<SplitCase> {};

// Empty name or empty code still opens; a name containing the separator opens into three parts and
// is refused.
TEST_P(PersistentOtpSplit, OpensOnlyIntoExactlyTwoParts) {
    PersistentOtpStore::save(GetParam().username, GetParam().otp, QStringLiteral("0042"), inOneHour());
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Plaintext, PersistentOtpSplit,
    ::testing::Values(SplitCase{"EmptyCode", "ana", "", PersistentOtpStore::Unlocked{"ana", ""}},
                      SplitCase{"EmptyName", "", "654321", PersistentOtpStore::Unlocked{"", "654321"}},
                      SplitCase{"Diacritics", "Ștefan Ţăran", "a1b2c3", PersistentOtpStore::Unlocked{"Ștefan Ţăran", "a1b2c3"}},
                      SplitCase{"SeparatorInName", "a|:::|b", "123456", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Records altered after a genuine save. Only the two box cases get as far as
// deriving a key.
struct AlteredCase {
    // Names the case and, through the lambda below, the test.
    const char* name;
    // Applied to a copy of the genuine record before it is stored.
    std::function<void(QJsonObject&)> alter;
    // Whether expiry() still yields a value: it reads only expiresAt, so only a non-numeric expiry
    // makes it empty.
    bool expiryReadable;
};

void PrintTo(const AlteredCase& c, std::ostream* os) { *os << c.name; }

class PersistentOtpAltered : public PersistentOtpStoreTest, public ::testing::WithParamInterface<AlteredCase> {
protected:
    // Saves once into a store installed only for this scope, and keeps the one item written as the
    // record every case copies.
    static void SetUpTestSuite() {
        FakeSecretStore secrets;
        ScopedSecretStore installed(secrets);
        PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("0042"),
                                 FakeClock().now().addSecs(3600));
        // Held by pointer in a static member and released in TearDownTestSuite.
        genuine = new QJsonObject(QJsonDocument::fromJson(secrets.items.begin()->second).object());
    }
    static void TearDownTestSuite() { delete genuine; }
    static inline QJsonObject* genuine = nullptr;
};

TEST_P(PersistentOtpAltered, NeverOpens) {
    // A copy, so each case alters the genuine record and not the previous case's result.
    QJsonObject altered = *genuine;
    GetParam().alter(altered);
    putRecord(altered);
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), std::nullopt);
    EXPECT_EQ(PersistentOtpStore::expiry().has_value(), GetParam().expiryReadable);
}

// The unaltered record opens under the fixture clock, so each refusal in the suite comes from its
// alteration alone.
TEST_F(PersistentOtpAltered, TheGenuineRecordOpens) {
    putRecord(*genuine);
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), (PersistentOtpStore::Unlocked{"ana", "123456"}));
}

// Decodes the base64 box member to raw bytes.
QByteArray boxOf(const QJsonObject& record) { return QByteArray::fromBase64(record.value("box").toString().toLatin1()); }
// Re-encodes raw box bytes into the record's box member.
void setBox(QJsonObject& record, const QByteArray& box) { record["box"] = QString::fromLatin1(box.toBase64()); }

INSTANTIATE_TEST_SUITE_P(
    Refusals, PersistentOtpAltered,
    ::testing::Values(
        AlteredCase{"VersionOne", [](QJsonObject& r) { r["v"] = 1; }, true},
        AlteredCase{"VersionThree", [](QJsonObject& r) { r["v"] = 3; }, true},
        AlteredCase{"VersionText", [](QJsonObject& r) { r["v"] = "2"; }, true},
        AlteredCase{"VersionMissing", [](QJsonObject& r) { r.remove("v"); }, true},
        AlteredCase{"ExpiryText", [](QJsonObject& r) { r["expiresAt"] = r["expiresAt"].toVariant().toString(); }, false},
        AlteredCase{"ExpiryPast", [](QJsonObject& r) { r["expiresAt"] = r["expiresAt"].toDouble() - 7200; }, true},
        AlteredCase{"SaltWithLineBreak",
                    [](QJsonObject& r) { r["salt"] = r["salt"].toString().insert(8, QStringLiteral("\n")); }, true},
        AlteredCase{"SaltMissing", [](QJsonObject& r) { r.remove("salt"); }, true},
        AlteredCase{"BoxNotBase64", [](QJsonObject& r) { r["box"] = QStringLiteral("not*base64"); }, true},
        AlteredCase{"BoxShorterThanNonceAndTag", [](QJsonObject& r) { setBox(r, boxOf(r).left(27)); }, true},
        AlteredCase{"BoxTagChanged",
                    [](QJsonObject& r) {
                        // Flip the low bit of the last byte, which lies in the tag, so only
                        // authentication fails.
                        QByteArray box = boxOf(r);
                        box[box.size() - 1] = char(box[box.size() - 1] ^ 1);
                        setBox(r, box);
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// expiry() needs no PIN and only expiresAt: 1 797 426 000.5 s reads back as 1 797 426 000 500 ms
// UTC; a top-level array gives none.
TEST_F(PersistentOtpStoreTest, ExpiryNeedsNoPinAndNoRecordGivesNone) {
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt);
    putRecord({{"expiresAt", 1'797'426'000.5}});
    EXPECT_EQ(PersistentOtpStore::expiry(), QDateTime::fromMSecsSinceEpoch(1'797'426'000'500, Qt::UTC));
    put(kService, kAccount, "[1797426000]");
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt);
}

// 15:05:09 at UTC+02:00 is logged as 13:05:09 +0000, as exactly one line.
TEST_F(PersistentOtpStoreTest, SaveLogsTheExpiryInUtc) {
    LogCapture log;
    PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("123456"), QStringLiteral("0042"),
                             QDateTime(QDate(2025, 3, 1), QTime(15, 5, 9), QTimeZone(2 * 3600)));
    EXPECT_EQ(log.text().count(u'\n'), 1);
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("[INFO] PersistentOTP: salvat — valabil până la 2025-03-01 13:05:09 +0000\n")))
        << qPrintable(log.text());
}

// With failStores set, writes fail with that status, which is logged; the earlier record still
// unlocks with its old code.
TEST_F(PersistentOtpStoreTest, FailedStoreIsLoggedAndKeepsThePreviousRecord) {
    PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("111111"), QStringLiteral("0042"), inOneHour());
    secrets.failStores = -34;
    LogCapture log;
    EXPECT_FALSE(PersistentOtpStore::save(QStringLiteral("ana"), QStringLiteral("222222"), QStringLiteral("0042"), inOneHour()));
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("[ERROR] PersistentOTP: salvare Keychain eșuată (OSStatus -34)\n")));
    EXPECT_EQ(PersistentOtpStore::unlock(QStringLiteral("0042"), clock), (PersistentOtpStore::Unlocked{"ana", "111111"}));
}

// Clear with nothing stored is a no-op; an item under another service but the same account
// survives, so clear removes only this service's item.
TEST_F(PersistentOtpStoreTest, ClearRemovesTheRecordAndIsHarmlessWithoutOne) {
    PersistentOtpStore::clear();
    EXPECT_TRUE(secrets.items.empty());
    putRecord({{"v", 2}, {"expiresAt", 1.0}});
    put("ro.mirovance.korvalith.helper.credentials", kAccount, "same account, other service");
    PersistentOtpStore::clear();
    EXPECT_FALSE(has(kService, kAccount));
    EXPECT_EQ(secrets.items.size(), 1u);
}

}  // namespace
