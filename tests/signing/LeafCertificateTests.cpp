#include "TestCertificates.h"

#include "agent/service/LeafCertificate.h"

#include <gtest/gtest.h>

namespace {

using namespace testcerts;

class LeafCertificate : public testing::Test {
protected:
    static void SetUpTestSuite() { chain_ = new Chain(makeChain()); }
    static void TearDownTestSuite() { delete chain_; }
    static const Chain& chain() { return *chain_; }

private:
    static inline Chain* chain_ = nullptr;
};

TEST_F(LeafCertificate, PicksTheEndEntityWhateverTheOrder) {
    const auto& c = chain();
    const std::vector<QStringList> orders = {
        {base64(c.root), base64(c.intermediate), base64(c.leaf)},
        {base64(c.leaf), base64(c.intermediate), base64(c.root)},
        {base64(c.intermediate), base64(c.leaf), base64(c.root)},
        {pem(c.root), pem(c.leaf, "\r\n"), pem(c.intermediate)},
        {base64(c.intermediate), base64(c.leaf)},
        {base64(c.leaf), base64(c.root)},  // root unrelated to the leaf: first wins
    };
    for (const auto& order : orders) {
        const auto leaf = leafCertificateDER(order);
        ASSERT_TRUE(leaf) << order.join(u'|').left(80).toStdString();
        EXPECT_EQ(*leaf, c.leaf);
    }
}

TEST_F(LeafCertificate, ReadsOnePemOrBase64Certificate) {
    for (const QString& text : {pem(chain().leaf), pem(chain().leaf, "\r\n"), base64(chain().leaf),
                                QStringLiteral("  ") + base64(chain().leaf).insert(20, u'\n') + u' '}) {
        const auto leaf = leafCertificateDER({text});
        ASSERT_TRUE(leaf) << text.toStdString();
        EXPECT_EQ(*leaf, chain().leaf);
    }
}

TEST_F(LeafCertificate, SkipsWhatIsNotACertificate) {
    const QString valid = base64(chain().leaf);
    const QByteArray truncated = chain().root.left(chain().root.size() - 10);
    const QByteArray trailing = chain().root + QByteArray("\x00\x01", 2);
    const std::vector<QStringList> chains = {
        {QStringLiteral("not base64 at all!"), valid},
        {valid, QStringLiteral("###")},
        {QString(), valid},
        {QStringLiteral("AAAA"), valid},                      // base64 of bytes that are no certificate
        {QString::fromLatin1(truncated.toBase64()), valid},   // a cut certificate
        {QString::fromLatin1(trailing.toBase64()), valid},    // a certificate with bytes after it
        {QString::fromLatin1(QByteArray("hello").toBase64()), valid},
    };
    for (const auto& entries : chains) {
        const auto leaf = leafCertificateDER(entries);
        ASSERT_TRUE(leaf) << entries.join(u'|').left(80).toStdString();
        EXPECT_EQ(*leaf, chain().leaf);
    }
}

TEST_F(LeafCertificate, NothingWithoutACertificate) {
    const std::vector<QStringList> chains = {
        {},
        {QString()},
        {QStringLiteral("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")},
        {QStringLiteral("AAAA")},
        {QStringLiteral("not base64"), QStringLiteral("AAAA")},
        {base64(chain().leaf).chopped(4)},  // padding lost: not base64 at all
    };
    for (const auto& entries : chains) {
        EXPECT_FALSE(leafCertificateDER(entries)) << entries.join(u'|').toStdString();
    }
}

TEST_F(LeafCertificate, IncompleteChainKeepsTheFirstThatIssuesNothing) {
    // The root did not issue the leaf (the intermediate is missing), so both
    // issue nothing among these two; the first in chain order is taken.
    EXPECT_EQ(leafCertificateDER({base64(chain().root), base64(chain().leaf)}), chain().root);
}

TEST(LeafCertificateChoice, SelfSignedCertificateIsNotItsOwnIssuer) {
    Key a = newKey(), b = newKey();
    const QByteArray first = issue(QStringLiteral("Alpha"), a.get(), QStringLiteral("Alpha"), a.get());
    const QByteArray second = issue(QStringLiteral("Beta"), b.get(), QStringLiteral("Beta"), b.get());
    const auto leaf = leafCertificateDER({base64(first), base64(second)});
    ASSERT_TRUE(leaf);
    EXPECT_EQ(*leaf, first);
}

TEST(LeafCertificateChoice, CycleFallsBackToTheFirst) {
    Key a = newKey(), b = newKey();
    const QByteArray first = issue(QStringLiteral("Alpha"), a.get(), QStringLiteral("Beta"), b.get());
    const QByteArray second = issue(QStringLiteral("Beta"), b.get(), QStringLiteral("Alpha"), a.get());
    EXPECT_EQ(leafCertificateDER({base64(second), base64(first)}), second);
    EXPECT_EQ(leafCertificateDER({base64(first), base64(second)}), first);
}

TEST(LeafCertificateChoice, ComparesNormalisedNames) {
    // The issuer is written in upper case with extra blanks; the normalised
    // names still match, so the CA is not taken for the leaf.
    Key ca = newKey(), signer = newKey();
    const QByteArray caCert = issue(QStringLiteral("Test  Root"), ca.get(), QStringLiteral("Test  Root"), ca.get());
    const QByteArray leafCert = issue(QStringLiteral("Signer"), signer.get(), QStringLiteral("TEST ROOT"), ca.get());
    EXPECT_EQ(leafCertificateDER({base64(caCert), base64(leafCert)}), leafCert);
}

TEST(IsCertificateDer, AcceptsExactlyOneCertificate) {
    const Chain c = makeChain(QStringLiteral("Single"));
    EXPECT_TRUE(isCertificateDER(c.leaf));
    EXPECT_FALSE(isCertificateDER(QByteArray()));
    EXPECT_FALSE(isCertificateDER(QByteArray("\x30\x03\x02\x01\x01", 5)));
    EXPECT_FALSE(isCertificateDER(c.leaf + c.root));
    EXPECT_FALSE(isCertificateDER(c.leaf.left(c.leaf.size() / 2)));
}

}  // namespace
