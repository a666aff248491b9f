#include "agent/foundation/crypto/Crypto.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptoDigest, KnownAnswers) {
    // FIPS 180 examples: "abc".
    EXPECT_EQ(crypto::sha1("abc").toHex(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(crypto::sha256("abc").toHex(),
              QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(crypto::sha512("abc").toHex(),
              QByteArray("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
}

TEST(CryptoRandom, GivesTheAskedLengthAndDiffers) {
    const auto first = crypto::randomBytes(32);
    const auto second = crypto::randomBytes(32);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(crypto::randomBytes(-1));
}

}  // namespace
