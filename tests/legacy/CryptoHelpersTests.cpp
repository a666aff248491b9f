#include "agent/foundation/crypto/Crypto.h"
#include "agent/legacy/CryptoHelpers.h"

#include <gtest/gtest.h>

// Expected values are computed outside this code base: digests and the key
// stream with this Python (hashlib), ciphertexts with the openssl command line.
//
//   import hashlib, base64
//   def otp_hash(otp, user):
//       data = (user.replace(' ', '') + otp.replace(' ', '')).encode('utf-16-le')
//       return base64.b64encode(hashlib.sha512(data).digest()).decode()
//   def key_iv(otp):  # what PasswordDeriveBytes(SHA-1, 100) gives for GetBytes(32), GetBytes(16)
//       h = hashlib.sha1(otp.encode('utf-8') + otp.encode('utf-16-le')).digest()
//       for _ in range(98): h = hashlib.sha1(h).digest()
//       block = lambda k: hashlib.sha1((str(k).encode() if k else b'') + h).digest()
//       return block(0) + block(1)[:12], block(0)[8:16] + block(2)[:8]
//
//   printf '1\0002\0003\0004\000' | openssl enc -aes-256-cbc -K <key> -iv <iv> | base64

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

struct OtpHashCase {
    const char* name;
    QString otp;
    QString username;
    const char* expected;
};

void PrintTo(const OtpHashCase& c, std::ostream* os) { *os << c.name; }

class OtpHash : public ::testing::TestWithParam<OtpHashCase> {};

TEST_P(OtpHash, KnownAnswer) {
    const OtpHashCase& c = GetParam();
    const QString hash = CryptoHelpers::calculateOtpHash(c.otp, c.username);
    EXPECT_EQ(hash, QString::fromLatin1(c.expected));
    EXPECT_EQ(hash.size(), 88);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, OtpHash,
    ::testing::Values(
        OtpHashCase{"PinOfAUser", "1234", "1850101123456",
                    "aw+1QB3fq8ltkIQpwug3LRyqwO0fRUZDR6toVr6s2CUpcGqANkUg6Rs/4iac9LhXqEU4yHA7LvT7/5z9SLVOsQ=="},
        // Spaces anywhere in either value are dropped before hashing.
        OtpHashCase{"SpacesDropped", "12 34", " 1850101123456 ",
                    "aw+1QB3fq8ltkIQpwug3LRyqwO0fRUZDR6toVr6s2CUpcGqANkUg6Rs/4iac9LhXqEU4yHA7LvT7/5z9SLVOsQ=="},
        // Only U+0020 goes: a tab or a no-break space is hashed.
        OtpHashCase{"TabKept", "12\t34", "1850101123456",
                    "REP4CykUjL0e7fPK5tJW9vBLDWNntYnhEkL+HJ2kl9EjAGkfBBCONISTPEB1XXIbahZUvfeqP8YrzLmJSv/b/Q=="},
        OtpHashCase{"NoBreakSpaceKept", QString::fromUtf8("12\u00a034"), "1850101123456",
                    "/+h39cC/j23hCHpGhSKDyFNq2l3kPHYlQ4Idkta9mGTZIYZ5UeW/7zKgU+0tOQzsxFnpEc9bLzfC1MuI+6BgWg=="},
        // The user name comes first.
        OtpHashCase{"Swapped", "1850101123456", "1234",
                    "LGXMHEeGcukKr9QHuOhK67GAS49nPx3x3Ik/S/A3YdePa601QS9ijsZAxvsjQ6hP1SZ+VvbGqMvDBmRihaXtSQ=="},
        // SHA-512 of nothing (FIPS 180 example).
        OtpHashCase{"Empty", "", "",
                    "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeriveCase {
    const char* name;
    QString otp;
    const char* key;
    const char* iv;
};

void PrintTo(const DeriveCase& c, std::ostream* os) { *os << c.name; }

class DeriveKeyAndIV : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(DeriveKeyAndIV, MatchesPasswordDeriveBytes) {
    const DeriveCase& c = GetParam();
    const auto derived = CryptoHelpers::deriveKeyAndIV(c.otp);
    EXPECT_EQ(derived.key.toHex(), QByteArray(c.key));
    EXPECT_EQ(derived.iv.toHex(), QByteArray(c.iv));
    // The second request begins with the leftover bytes 8..15 of block 0,
    // not with bytes 12..19 of block 1.
    EXPECT_EQ(derived.iv.first(8), derived.key.sliced(8, 8));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DeriveKeyAndIV,
    ::testing::Values(
        DeriveCase{"SixDigits", "123456", "c3c917fd35cebe45d5f60dfac649dd4db5c8ebfbc8015c7883dc3846826bf5e0",
                   "d5f60dfac649dd4dc75b557b91bbab83"},
        DeriveCase{"EmptyCode", "", "f22745c7b597df83087c63bdcd4437a7da1384505a6ed45e4e84db55dcc0aee7",
                   "087c63bdcd4437a7cd4e3ed9052e4e4a"},
        // UTF-8 password and UTF-16LE salt differ once a letter is not ASCII.
        DeriveCase{"Diacritics", QString::fromUtf8("ăș 9"),
                   "a99f713322d73b5124d3233c5a523e03f8d2d3aabb5a4ca083d85c8cc7048e08",
                   "24d3233c5a523e03da32452c92fd1473"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyAes, EncryptsUnderTheDerivedKeyAsOpensslDoes) {
    const auto derived = CryptoHelpers::deriveKeyAndIV(QStringLiteral("123456"));
    const auto pin = CryptoHelpers::aesEncrypt(CryptoHelpers::utf16le(QStringLiteral("1234")), derived.key, derived.iv);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->toBase64(), QByteArray("bh1X6neIDv1skZyzmpUF4A=="));
    const auto digest = CryptoHelpers::aesEncrypt(crypto::sha256("abc"), derived.key, derived.iv);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->toBase64(), QByteArray("qFZK16b1Ju0YBKd6d2mWSkQxL1vhlYaQqsotif8n8EihWGI1Jq5m6SJYA804xigN"));

    EXPECT_EQ(CryptoHelpers::encryptString(QStringLiteral("123456"), QStringLiteral("1234")),
              QStringLiteral("bh1X6neIDv1skZyzmpUF4A=="));
    EXPECT_EQ(CryptoHelpers::decryptString(QStringLiteral("123456"), QStringLiteral("bh1X6neIDv1skZyzmpUF4A==")),
              QStringLiteral("1234"));
    EXPECT_EQ(CryptoHelpers::decryptBytes(QStringLiteral("123456"), *digest), crypto::sha256("abc"));
}

TEST(LegacyAes, OutputIsPaddedToTheNextWholeBlock) {
    const auto derived = CryptoHelpers::deriveKeyAndIV(QStringLiteral("987654"));
    for (const auto& [in, out] : {std::pair{0, 16}, {15, 16}, {16, 32}, {32, 48}, {64, 80}}) {
        SCOPED_TRACE(in);
        const auto cipher = CryptoHelpers::aesEncrypt(QByteArray(in, 'x'), derived.key, derived.iv);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), out);
    }
}

TEST(LegacyAes, FailuresAreAbsentResults) {
    const auto derived = CryptoHelpers::deriveKeyAndIV(QStringLiteral("123456"));
    // Under a wrong code the padding does not check out (openssl enc -d: "bad decrypt").
    EXPECT_FALSE(CryptoHelpers::decryptString(QStringLiteral("654321"), QStringLiteral("bh1X6neIDv1skZyzmpUF4A==")));
    EXPECT_FALSE(CryptoHelpers::decryptString(QStringLiteral("123456"), QStringLiteral("bh1X6neIDv1skZyzmpUF4A")));
    EXPECT_FALSE(CryptoHelpers::decryptString(QStringLiteral("123456"), QStringLiteral(" bh1X6neIDv1skZyzmpUF4A==")));
    EXPECT_FALSE(CryptoHelpers::decryptBytes(QStringLiteral("123456"), QByteArray(15, 'x')));
    EXPECT_FALSE(CryptoHelpers::aesEncrypt("data", derived.key.first(31), derived.iv));
    EXPECT_FALSE(CryptoHelpers::aesEncrypt("data", derived.key, derived.iv.first(8)));
}

TEST(CryptoAesCbc, NistVectors) {
    // SP 800-38A F.2.1 and F.2.5; the last block is PKCS#7 padding (openssl enc).
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray key256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray cipher256 = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
                                     "3f461796d6b0d6b2e0c2a72b4d80e644");
    EXPECT_EQ(crypto::aesCbc(crypto::CipherDirection::encrypt, key256, iv, plain), cipher256);
    EXPECT_EQ(crypto::aesCbc(crypto::CipherDirection::decrypt, key256, iv, cipher256), plain);

    const QByteArray key128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    EXPECT_EQ(crypto::aesCbc(crypto::CipherDirection::encrypt, key128, iv, plain.first(32)),
              hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                  "55e21d7100b988ffec32feeafaf23538"));
}

TEST(CryptoAesCbc, RefusesBadPaddingAndLengths) {
    const QByteArray key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    // The NIST ciphertext above with its last byte changed: "bad decrypt" in openssl enc -d.
    const QByteArray broken = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
                                  "3f461796d6b0d6b2e0c2a72b4d80e645");
    EXPECT_FALSE(crypto::aesCbc(crypto::CipherDirection::decrypt, key, iv, broken));
    EXPECT_FALSE(crypto::aesCbc(crypto::CipherDirection::decrypt, key, iv, broken.first(40)));
    EXPECT_FALSE(crypto::aesCbc(crypto::CipherDirection::encrypt, key.first(20), iv, "x"));
    EXPECT_FALSE(crypto::aesCbc(crypto::CipherDirection::encrypt, key, iv.first(12), "x"));
}

TEST(HashAlgorithmOID, ByDigestLength) {
    const struct {
        int length;
        const char* oid;
    } table[] = {{16, "1.2.840.113549.2.5"},     {20, "1.3.14.3.2.26"},          {28, "2.16.840.1.101.3.4.2.1"},
                 {32, "2.16.840.1.101.3.4.2.1"}, {48, "2.16.840.1.101.3.4.2.2"}, {64, "2.16.840.1.101.3.4.2.3"},
                 {0, "2.16.840.1.101.3.4.2.1"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(CryptoHelpers::hashAlgorithmOID(QString::fromLatin1(QByteArray(row.length, '\x5a').toBase64())),
                  QLatin1String(row.oid));
    }
    // Not Base64, or Base64 with white space: the SHA-256 OID.
    EXPECT_EQ(CryptoHelpers::hashAlgorithmOID(QStringLiteral("not base64!")), QLatin1String("2.16.840.1.101.3.4.2.1"));
    const QString spaced = QString::fromLatin1(QByteArray(20, 'a').toBase64()).insert(4, u' ');
    EXPECT_EQ(CryptoHelpers::hashAlgorithmOID(spaced), QLatin1String("2.16.840.1.101.3.4.2.1"));
}

}  // namespace
