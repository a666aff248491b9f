/*
 * Tests CredentialStore, which keeps the last username, the account password, the CNP and PIN pair
 * and a biometric flag as secret store items under one service name. The fixture builds on
 * SecretStoreTest, whose helpers read and write those items directly, and whose secrets member can
 * make stores or removals fail with a given status. Preference keys for the remembered PIN are
 * removed before each test, so forgetRememberedPINOnce starts as on a first run. Tests cover round
 * trips, what loads as none, the log lines on success and failure, and the one-time purge.
 */
#include "agent/foundation/CredentialStore.h"
#include "platform/settings/Preferences.h"
#include "tests/foundation/StoreTestSupport.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kService = CredentialStore::kService;

class CredentialStoreTest : public SecretStoreTest {
protected:
    void SetUp() override {
        auto preferences = platform::preferences();
        preferences->remove(QStringLiteral("KorvalithRememberedPINPurged"));
        preferences->remove(QStringLiteral("KorvalithRememberPIN"));
    }
};

// An empty username is still stored but loads as none; bytes that are not UTF-8 also load as none.
TEST_F(CredentialStoreTest, UsernameRoundTripsAndEmptyReadsAsNone) {
    CredentialStore::saveUsername(QStringLiteral("ana.pop@exemplu.ro"));
    EXPECT_EQ(item(kService, "korvalith-last-username"), QByteArray("ana.pop@exemplu.ro"));
    EXPECT_EQ(CredentialStore::loadUsername(), QStringLiteral("ana.pop@exemplu.ro"));

    CredentialStore::saveUsername(QString());
    EXPECT_TRUE(has(kService, "korvalith-last-username"));
    EXPECT_EQ(CredentialStore::loadUsername(), std::nullopt);

    put(kService, "korvalith-last-username", "\xc3\x28");  // not UTF-8
    EXPECT_EQ(CredentialStore::loadUsername(), std::nullopt);
}

TEST_F(CredentialStoreTest, AccountPasswordRoundTripsAndClears) {
    CredentialStore::saveAccountPassword(QStringLiteral("parolă"));
    EXPECT_EQ(CredentialStore::loadAccountPassword(), QStringLiteral("parolă"));
    CredentialStore::clearAccountPassword();
    EXPECT_FALSE(has(kService, "korvalith-account-password"));
    EXPECT_EQ(CredentialStore::loadAccountPassword(), std::nullopt);
}

// The item is checked both as parsed JSON and as raw bytes, where the absence of spaces shows it
// is written compact. A second save replaces that one item rather than adding another.
TEST_F(CredentialStoreTest, SavedCredentialsAreOneCompactObjectOfStrings) {
    CredentialStore::save(QStringLiteral("1800101221144"), QStringLiteral("0042"));
    const QJsonObject stored = itemObject(kService, "korvalith-user");
    EXPECT_EQ(stored, (QJsonObject{{"cnp", "1800101221144"}, {"pin", "0042"}}));
    EXPECT_FALSE(item(kService, "korvalith-user").contains(' '));
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{"1800101221144", "0042"}));

    CredentialStore::save(QStringLiteral("2900101221145"), QStringLiteral("9999"));
    EXPECT_EQ(secrets.items.size(), 1u);
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{"2900101221145", "9999"}));
}

struct PayloadCase {
    const char* name;
    QByteArray payload;
    bool loads;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class CredentialPayload : public CredentialStoreTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(CredentialPayload, LoadsOnlyAWholeObjectOfStrings) {
    put(kService, "korvalith-user", GetParam().payload);
    const auto loaded = CredentialStore::load();
    if (GetParam().loads) EXPECT_EQ(loaded, (CredentialStore::Credentials{"123", "0042"}));
    else EXPECT_EQ(loaded, std::nullopt);
}

// Extra string members are tolerated. A missing pin, a number, a null member, a top-level array,
// unparsable text or invalid UTF-8 each load as none.
INSTANTIATE_TEST_SUITE_P(
    ReadRules, CredentialPayload,
    ::testing::Values(PayloadCase{"Complete", R"({"cnp":"123","pin":"0042"})", true},
                      PayloadCase{"ExtraStringMember", R"({"cnp":"123","pin":"0042","x":"y"})", true},
                      PayloadCase{"WithoutPin", R"({"cnp":"123"})", false},
                      PayloadCase{"PinANumber", R"({"cnp":"123","pin":42})", false},
                      PayloadCase{"OtherMemberNotAString", R"({"cnp":"123","pin":"0042","n":null})", false},
                      PayloadCase{"TopLevelArray", R"([{"cnp":"123","pin":"0042"}])", false},
                      PayloadCase{"Unparsable", R"({"cnp":"123","pin":"0042")", false},
                      PayloadCase{"NotUtf8", "{\"cnp\":\"123\",\"pin\":\"0042\xff\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// saveBiometric stores the credentials as well as a flag item. The flag counts by being present,
// so even "0" reads as true until clearBiometric removes it.
TEST_F(CredentialStoreTest, BiometricMarkerCountsByPresenceAlone) {
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
    CredentialStore::saveBiometric(QStringLiteral("123"), QStringLiteral("0042"));
    EXPECT_EQ(item(kService, "korvalith-user-biometric-flag"), QByteArray("1"));
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{"123", "0042"}));
    EXPECT_TRUE(CredentialStore::hasBiometricCredentials());

    put(kService, "korvalith-user-biometric-flag", "0");
    EXPECT_TRUE(CredentialStore::hasBiometricCredentials());
    CredentialStore::clearBiometric();
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
}

// Every store now fails with the given status. save and saveBiometric both write credentials, so
// that failure line appears twice, and each other save logs its own line. Nothing is logged as
// success, every earlier value stays readable, and the biometric flag, never written, stays
// absent.
TEST_F(CredentialStoreTest, FailedSavesAreLoggedWithTheirStatusAndKeepTheOldValues) {
    CredentialStore::saveUsername(QStringLiteral("vechi@exemplu.ro"));
    CredentialStore::save(QStringLiteral("111"), QStringLiteral("0001"));
    LogCapture log;
    secrets.failStores = -25300;

    CredentialStore::saveUsername(QStringLiteral("nou@exemplu.ro"));
    CredentialStore::save(QStringLiteral("222"), QStringLiteral("0002"));
    CredentialStore::saveBiometric(QStringLiteral("333"), QStringLiteral("0003"));
    CredentialStore::saveAccountPassword(QStringLiteral("x"));

    const QString lines = log.text();
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR] Keychain: salvare CNP eșuată (OSStatus -25300)\n")));
    EXPECT_EQ(lines.count(QStringLiteral("[ERROR] Keychain: salvare credențiale eșuată (OSStatus -25300)\n")), 2);
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR] Keychain: salvare flag Touch ID eșuată (OSStatus -25300)\n")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR] Keychain: salvare parolă cont eșuată (OSStatus -25300)\n")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[INFO]")));
    EXPECT_EQ(CredentialStore::loadUsername(), QStringLiteral("vechi@exemplu.ro"));
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{"111", "0001"}));
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
}

// There are exactly two lines, one for the credentials and one for the flag written by
// saveBiometric; the account password save adds none, and no stored value appears.
TEST_F(CredentialStoreTest, SuccessfulSavesLogWithoutValues) {
    LogCapture log;
    CredentialStore::saveBiometric(QStringLiteral("123"), QStringLiteral("0042"));
    CredentialStore::saveAccountPassword(QStringLiteral("x"));
    const QString lines = log.text();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] Keychain: credențiale salvate\n")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] Keychain: flag Touch ID salvat\n")));
    EXPECT_EQ(lines.count(u'\n'), 2) << qPrintable(lines);
}

TEST_F(CredentialStoreTest, RememberedPinIsPurgedOncePerAccount) {
    auto preferences = platform::preferences();
    preferences->setValue(QStringLiteral("KorvalithRememberPIN"), true);
    preferences->sync();
    CredentialStore::saveBiometric(QStringLiteral("123"), QStringLiteral("0042"));
    CredentialStore::saveUsername(QStringLiteral("ana@exemplu.ro"));
    CredentialStore::saveAccountPassword(QStringLiteral("parola"));

    // The purge deletes the credentials and the biometric flag but keeps the username and account
    // password. It also removes the remember-PIN preference and marks the purge as done.
    CredentialStore::forgetRememberedPINOnce();

    EXPECT_EQ(CredentialStore::load(), std::nullopt);
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
    EXPECT_EQ(CredentialStore::loadUsername(), QStringLiteral("ana@exemplu.ro"));
    EXPECT_EQ(CredentialStore::loadAccountPassword(), QStringLiteral("parola"));
    // Fetched again, so the checks read through a new preferences object rather than the one the
    // test wrote through.
    preferences = platform::preferences();
    EXPECT_FALSE(preferences->contains(QStringLiteral("KorvalithRememberPIN")));
    EXPECT_TRUE(preferences->value(QStringLiteral("KorvalithRememberedPINPurged")).toBool());

    // Once the purge is marked done, a later call leaves newly saved credentials in place.
    CredentialStore::save(QStringLiteral("456"), QStringLiteral("1111"));
    CredentialStore::forgetRememberedPINOnce();
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{"456", "1111"}));
}

// SetUp removed the remember-PIN preference, so the purge runs without it. While removals fail,
// the done mark stays unset and the credentials remain; once removals work, the next call purges
// and sets the mark.
TEST_F(CredentialStoreTest, PurgeThatCannotDeleteIsTriedAgainAtTheNextStartUp) {
    CredentialStore::saveBiometric(QStringLiteral("123"), QStringLiteral("0042"));
    secrets.failRemovals = -25308;  // a locked keyring whose unlock was refused

    CredentialStore::forgetRememberedPINOnce();

    EXPECT_FALSE(platform::preferences()->value(QStringLiteral("KorvalithRememberedPINPurged"), false).toBool());
    ASSERT_EQ(CredentialStore::load(), (CredentialStore::Credentials{"123", "0042"}));

    secrets.failRemovals = 0;
    CredentialStore::forgetRememberedPINOnce();

    EXPECT_EQ(CredentialStore::load(), std::nullopt);
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
    EXPECT_TRUE(platform::preferences()->value(QStringLiteral("KorvalithRememberedPINPurged")).toBool());
}

}  // namespace
