/*
 * Checks the crypto wrappers against fixed known-answer vectors and against refusals of malformed
 * input: digests, random bytes, PBKDF2 with HMAC-SHA256, AES-256-GCM sealing and opening, and
 * Ed25519 signature checks. Each parameterized suite has one case struct per primitive, and a
 * PrintTo overload that makes gtest print only the case name instead of a byte dump. A GCM box is
 * one byte array laid out as nonce, then ciphertext, then tag, and the seal, open and tamper tests
 * all build or split it in that order. The calls that can fail return optional values, so each
 * test asserts presence before dereferencing.
 */
#include "agent/foundation/crypto/Crypto.h"

#include <gtest/gtest.h>

namespace {

// Each digest is compared as hex text, and QByteArray::toHex emits lowercase digits, so the
// expected strings must stay lowercase or the comparison fails on case alone.
TEST(CryptoDigest, KnownAnswers) {
    // FIPS 180 examples: "abc".
    EXPECT_EQ(crypto::sha1("abc").toHex(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(crypto::sha256("abc").toHex(),
              QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(crypto::sha512("abc").toHex(),
              QByteArray("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
}

// Two 32-byte draws that come out equal would point to a fixed or unseeded source; with 256 random
// bits, a false failure is practically impossible.
TEST(CryptoRandom, GivesTheAskedLengthAndDiffers) {
    const auto first = crypto::randomBytes(32);
    const auto second = crypto::randomBytes(32);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32);
    EXPECT_NE(*first, *second);
    // A negative length must give an empty result rather than a buffer of any size.
    EXPECT_FALSE(crypto::randomBytes(-1));
}

// QByteArray::fromHex skips characters that are not hex digits, so a typo in a vector shortens the
// input instead of failing loudly.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// One PBKDF2 vector: name labels the test instance, and expected is the hex of keyLength bytes, so
// it holds exactly twice keyLength digits; for example, 32 bytes give 64 digits.
struct Pbkdf2Case {
    const char* name;
    QByteArray password;
    QByteArray salt;
    int iterations;
    int keyLength;
    const char* expected;
};

// gtest calls this to print a parameter, so failure output shows the case name and not raw
// password bytes.
void PrintTo(const Pbkdf2Case& c, std::ostream* os) { *os << c.name; }

class CryptoPbkdf2 : public ::testing::TestWithParam<Pbkdf2Case> {};

TEST_P(CryptoPbkdf2, KnownAnswer) {
    const Pbkdf2Case& c = GetParam();
    // The key length is asked for explicitly, so an output longer than one 32-byte block exercises
    // the chaining of a second block.
    const auto key = crypto::pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.keyLength);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->toHex(), QByteArray(c.expected));
}

// RFC 7914 section 11 and the RFC 6070 inputs run with HMAC-SHA256. Neighbouring
// iteration counts, an output longer than one block and embedded zero bytes
// pin the count, the block chaining and the lengths.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CryptoPbkdf2,
    ::testing::Values(
        Pbkdf2Case{"OneIteration", "password", "salt", 1, 32,
                   "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        Pbkdf2Case{"TwoIterations", "password", "salt", 2, 32,
                   "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        Pbkdf2Case{"ManyIterations", "password", "salt", 4096, 32,
                   "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        Pbkdf2Case{"TwoBlocks", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
                   "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        Pbkdf2Case{"ZeroBytes", QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096, 16,
                   "89b69d0516f829893c696226650a8687"},
        Pbkdf2Case{"Rfc7914Short", "passwd", "salt", 1, 64,
                   "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                   "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        Pbkdf2Case{"Rfc7914Long", "Password", "NaCl", 80000, 64,
                   "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                   "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refusal keeps the other argument valid, so zero iterations and a zero key length are each
// shown to be refused on their own.
TEST(CryptoPbkdf2Refusals, NoKeyWithoutIterationsOrLength) {
    EXPECT_FALSE(crypto::pbkdf2HmacSha256("password", "salt", 0, 32));
    EXPECT_FALSE(crypto::pbkdf2HmacSha256("password", "salt", 1, 0));
}

// Every field is hex text. The expected box is the concatenation of nonce, ciphertext and tag as
// text, which equals the hex of the concatenated bytes only because each field has an even number
// of digits.
struct GcmCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

void PrintTo(const GcmCase& c, std::ostream* os) { *os << c.name; }

class CryptoGcm : public ::testing::TestWithParam<GcmCase> {};

// The combined box is nonce, then ciphertext, then tag: a box in any other
// order fails these.
TEST_P(CryptoGcm, SealsToTheKnownCombinedBox) {
    const GcmCase& c = GetParam();
    // The three-argument seal takes an explicit nonce, which makes the output deterministic and
    // comparable with the vector; the two-argument form further down picks its own nonce.
    const auto box = crypto::aesGcmSeal(hex(c.key), hex(c.nonce), hex(c.plaintext));
    ASSERT_TRUE(box);
    // A 12-byte nonce takes the first 24 hex digits and the 16-byte tag the last 32, with the
    // ciphertext, which is as long as the plaintext, in between.
    EXPECT_EQ(box->toHex(), QByteArray(c.nonce) + c.ciphertext + c.tag);
}

TEST_P(CryptoGcm, OpensTheKnownCombinedBox) {
    const GcmCase& c = GetParam();
    const auto plaintext = crypto::aesGcmOpen(hex(c.key), hex(c.nonce) + hex(c.ciphertext) + hex(c.tag));
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(plaintext->toHex(), QByteArray(c.plaintext));
}

// Flipping the low bit of each byte in turn covers the nonce, ciphertext and tag regions. In the
// empty-plaintext case the box is 28 bytes, all nonce and tag.
TEST_P(CryptoGcm, RefusesEveryAlteredByte) {
    const GcmCase& c = GetParam();
    const QByteArray box = hex(c.nonce) + hex(c.ciphertext) + hex(c.tag);
    for (int i = 0; i < box.size(); ++i) {
        QByteArray altered = box;
        altered[i] = char(altered[i] ^ 0x01);
        EXPECT_FALSE(crypto::aesGcmOpen(hex(c.key), altered)) << "byte " << i;
    }
    QByteArray otherKey = hex(c.key);
    // Flipping the top bit of the last byte keeps a valid 32-byte key that differs from the real
    // one, so this refusal must come from authentication failing and not from a size check.
    otherKey[31] = char(otherKey[31] ^ 0x80);
    EXPECT_FALSE(crypto::aesGcmOpen(otherKey, box));
}

// The AES-256 cases of the GCM submission to NIST (test cases 13 to 15): no
// additional data, 96-bit nonce.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CryptoGcm,
    ::testing::Values(
        GcmCase{"EmptyPlaintext", "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        GcmCase{"OneBlock", "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
                "d0d1c8a799996bf0265b98b5d48ab919"},
        GcmCase{"FourBlocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
                "cafebabefacedbaddecaf888",
                "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
                "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
                "b094dac5d93471bdec1a502270e3cc6c"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sealing the same key and text twice must give different leading 12 bytes, which are the nonce,
// and both boxes must still open to the text.
TEST(CryptoGcmSealing, FreshNonceEachTimeAndRoundTrip) {
    const QByteArray key(32, '\x07');
    const auto first = crypto::aesGcmSeal(key, "ana|:::|123456");
    const auto second = crypto::aesGcmSeal(key, "ana|:::|123456");
    ASSERT_TRUE(first && second);
    // The sum is a 12-byte nonce, 14 bytes of ciphertext for the 14-byte text (GCM adds no
    // padding) and a 16-byte tag.
    EXPECT_EQ(first->size(), 12 + 14 + 16);
    EXPECT_NE(first->left(12), second->left(12));
    EXPECT_EQ(crypto::aesGcmOpen(key, *first), QByteArray("ana|:::|123456"));
    EXPECT_EQ(crypto::aesGcmOpen(key, *second), QByteArray("ana|:::|123456"));
}

TEST(CryptoGcmSealing, RefusesWrongSizes) {
    const QByteArray key(32, '\x07');
    EXPECT_FALSE(crypto::aesGcmSeal(QByteArray(16, '\x07'), "x"));  // AES-128 key
    // A 16-byte nonce is refused even with a valid 32-byte key.
    EXPECT_FALSE(crypto::aesGcmSeal(key, QByteArray(16, '\0'), "x"));
    EXPECT_FALSE(crypto::aesGcmOpen(key, QByteArray(27, '\0')));  // shorter than nonce and tag
    // 28 bytes is exactly nonce plus tag, the smallest well-formed box, so this refusal comes from
    // the 16-byte key alone.
    EXPECT_FALSE(crypto::aesGcmOpen(QByteArray(16, '\x07'), QByteArray(28, '\0')));
}


// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Case {
    const char* name;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// Hex text for key, message and signature: 64 digits give a 32-byte key and 128 digits give a
// 64-byte signature. An empty message string decodes to no bytes.
constexpr Ed25519Case kEd25519Vectors[] = {
    {"empty", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"oneByte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(CryptoEd25519, VerifiesTheKnownSignaturesAndNothingAltered) {
    for (const Ed25519Case& c : kEd25519Vectors) {
        SCOPED_TRACE(c.name);
        const auto key = crypto::Ed25519PublicKey::fromRaw(QByteArray::fromHex(c.publicKey));
        ASSERT_TRUE(key.has_value());
        const QByteArray message = QByteArray::fromHex(c.message);
        const QByteArray signature = QByteArray::fromHex(c.signature);
        EXPECT_TRUE(key->verify(message, signature));

        // Each altered form must fail: one flipped signature bit, one extra message byte, a
        // signature one byte short and one byte long.
        QByteArray flipped = signature;
        flipped[10] = char(flipped[10] ^ 0x01);
        EXPECT_FALSE(key->verify(message, flipped));
        EXPECT_FALSE(key->verify(message + 'x', signature));
        EXPECT_FALSE(key->verify(message, signature.left(63)));
        EXPECT_FALSE(key->verify(message, signature + '\0'));
    }
    // A signature is bound to its key: test 1's signature under test 2's key fails.
    const auto other = crypto::Ed25519PublicKey::fromRaw(QByteArray::fromHex(kEd25519Vectors[1].publicKey));
    EXPECT_FALSE(other->verify(QByteArray(), QByteArray::fromHex(kEd25519Vectors[0].signature)));
}

// Lengths of 31, 33 and 0 bytes are all refused, so fromRaw checks for exactly 32 and neither
// truncates nor pads.
TEST(CryptoEd25519, KeyNeedsExactly32Bytes) {
    const QByteArray raw = QByteArray::fromHex(kEd25519Vectors[0].publicKey);
    EXPECT_FALSE(crypto::Ed25519PublicKey::fromRaw(raw.left(31)).has_value());
    EXPECT_FALSE(crypto::Ed25519PublicKey::fromRaw(raw + '\0').has_value());
    EXPECT_FALSE(crypto::Ed25519PublicKey::fromRaw(QByteArray()).has_value());
}

}  // namespace
