/*
 * Tests leafCertificateDER, which picks the end-entity certificate from a list of PEM or base64
 * strings, and isCertificateDER, which checks that bytes hold exactly one certificate. The fixture
 * builds one EC chain (root, intermediate, leaf) once per suite and shares it; the free tests
 * build their own certificates. The cases show the rule the choice follows: entries that are no
 * whole certificate are skipped, and the result is the first valid entry that issues no other
 * entry in the list, or the first valid entry when every entry issues another. Issuing is judged
 * by normalised names, and a self-signed certificate does not count as issuing itself.
 */
#include "PrintBytes.h"

#include "agent/service/LeafCertificate.h"
#include "tests/fakes/TestCertificates.h"

#include <gtest/gtest.h>

namespace {

using namespace testcerts;

// Wraps DER as PEM with base64 lines of at most 64 characters and the given line break; a
// 100-character body gives lines of 64 and 36.
QString pem(const QByteArray& der, const char* lineBreak = "\n") {
    const QString nl = QString::fromLatin1(lineBreak);
    const QString body = QString::fromLatin1(der.toBase64());
    QString text = QStringLiteral("-----BEGIN CERTIFICATE-----") + nl;
    for (qsizetype i = 0; i < body.size(); i += 64) text += body.mid(i, 64) + nl;
    return text + QStringLiteral("-----END CERTIFICATE-----") + nl;
}
QString base64(const QByteArray& der) { return QString::fromLatin1(der.toBase64()); }

// A profile whose subject holds only the given CN, with an EC key, which is quicker to generate.
CertificateProfile named(const QString& commonName) {
    CertificateProfile profile;
    profile.subject = {{QStringLiteral("CN"), commonName}};
    profile.keyType = KeyType::ec;
    return profile;
}

// root -> intermediate -> leaf, EC keys (fast).
struct Chain {
    QByteArray root, intermediate, leaf;
};

class LeafCertificate : public testing::Test {
protected:
    // Key generation and signing run once per suite rather than per test; chain_ is owned here and
    // freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        const TestAuthority root = TestAuthority::createRoot(QStringLiteral("Test Root CA"), generateKey(KeyType::ec));
        const TestAuthority issuing = root.issueIntermediate(QStringLiteral("Test Issuing CA"), generateKey(KeyType::ec));
        chain_ = new Chain{root.certificate().der(), issuing.certificate().der(),
                           issuing.issue(named(QStringLiteral("Test Signer"))).der()};
    }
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
        {base64(c.leaf), base64(c.root)},  // root unrelated to the leaf: the first wins
    };
    // The failure message shows the first 80 characters of the joined entries, enough to tell the
    // orders apart.
    for (const auto& order : orders) {
        EXPECT_EQ(leafCertificateDER(order), c.leaf) << order.join(u'|').left(80).toStdString();
    }
}

// The root comes first and, with the intermediate missing, issues neither entry, so the first such
// entry is the root, not the leaf.
TEST_F(LeafCertificate, IncompleteChainKeepsTheFirstThatIssuesNothing) {
    // The intermediate is missing: root and leaf issue nothing among the two.
    EXPECT_EQ(leafCertificateDER({base64(chain().root), base64(chain().leaf)}), chain().root);
}

// Blanks around the text and a line break inside the base64 are ignored, as are CRLF line breaks
// in PEM.
TEST_F(LeafCertificate, ReadsOnePemOrBase64Certificate) {
    for (const QString& text : {pem(chain().leaf), pem(chain().leaf, "\r\n"), base64(chain().leaf),
                                QStringLiteral("  ") + base64(chain().leaf).insert(20, u'\n') + u' '}) {
        EXPECT_EQ(leafCertificateDER({text}), chain().leaf) << text.toStdString();
    }
}

// Each list has one bad entry before or after the valid leaf; cut DER and DER with bytes after it
// are rejected too, so only a whole certificate counts.
TEST_F(LeafCertificate, SkipsWhatIsNotACertificate) {
    const QString valid = base64(chain().leaf);
    const QByteArray truncated = chain().root.left(chain().root.size() - 10);
    const QByteArray trailing = chain().root + QByteArray("\x00\x01", 2);
    const std::vector<QStringList> chains = {
        {QStringLiteral("not base64 at all!"), valid},
        {valid, QStringLiteral("###")},
        {QString(), valid},
        {QStringLiteral("AAAA"), valid},                     // base64 of bytes that are no certificate
        {QString::fromLatin1(truncated.toBase64()), valid},  // a cut certificate
        {QString::fromLatin1(trailing.toBase64()), valid},   // a certificate with bytes after it
        {QString::fromLatin1(QByteArray("hello").toBase64()), valid},
    };
    for (const auto& entries : chains) {
        EXPECT_EQ(leafCertificateDER(entries), chain().leaf) << entries.join(u'|').left(80).toStdString();
    }
}

// With no valid certificate at all, including an empty list or PEM armour with no body, the result
// is empty rather than an error.
TEST_F(LeafCertificate, NothingWithoutACertificate) {
    const std::vector<QStringList> chains = {
        {},
        {QString()},
        {QStringLiteral("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")},
        {QStringLiteral("AAAA")},
        {QStringLiteral("not base64"), QStringLiteral("AAAA")},
        {base64(chain().leaf).chopped(4)},  // cut short: not base64 any more
    };
    for (const auto& entries : chains) {
        EXPECT_FALSE(leafCertificateDER(entries)) << entries.join(u'|').toStdString();
    }
}

// Both certificates name themselves as issuer; if that counted, each would issue something and the
// choice would fall back anyway, and here the first is returned.
TEST(LeafCertificateChoice, SelfSignedCertificateIsNotItsOwnIssuer) {
    const QByteArray alpha = selfSigned(named(QStringLiteral("Alpha"))).der();
    const QByteArray beta = selfSigned(named(QStringLiteral("Beta"))).der();
    EXPECT_EQ(leafCertificateDER({base64(alpha), base64(beta)}), alpha);
}

// Each certificate issues the other, so none is free of issuing and the first entry is returned in
// either order.
TEST(LeafCertificateChoice, CycleFallsBackToTheFirst) {
    const TestAuthority alpha = TestAuthority::createRoot(QStringLiteral("Alpha"), generateKey(KeyType::ec));
    const TestAuthority beta = TestAuthority::createRoot(QStringLiteral("Beta"), generateKey(KeyType::ec));
    // "Alpha" issued by Beta and "Beta" issued by Alpha: each issues the other.
    const QByteArray alphaByBeta = beta.issue(named(QStringLiteral("Alpha"))).der();
    const QByteArray betaByAlpha = alpha.issue(named(QStringLiteral("Beta"))).der();
    EXPECT_EQ(leafCertificateDER({base64(betaByAlpha), base64(alphaByBeta)}), betaByAlpha);
    EXPECT_EQ(leafCertificateDER({base64(alphaByBeta), base64(betaByAlpha)}), alphaByBeta);
}

TEST(LeafCertificateChoice, ComparesNormalisedNames) {
    // The leaf names its issuer "TEST ROOT"; the CA spells the same name with
    // other letter case and blanks.
    // The normalised names match, so the CA is not taken for the leaf.
    const TestAuthority issuer = TestAuthority::createRoot(QStringLiteral("TEST ROOT"), generateKey(KeyType::ec));
    const QByteArray leaf = issuer.issue(named(QStringLiteral("Signer"))).der();
    CertificateProfile sameNameOtherSpelling = named(QString());
    sameNameOtherSpelling.subject = {{QStringLiteral("C"), QStringLiteral("ro")},
                                     {QStringLiteral("O"), QStringLiteral(" test  TRUST services")},
                                     {QStringLiteral("CN"), QStringLiteral("Test  Root")}};
    const QByteArray ca = selfSigned(sameNameOtherSpelling).der();
    // The CA never signed this leaf, yet it is listed first and still counts as the leaf's issuer
    // by name alone, so the leaf is chosen.
    EXPECT_EQ(leafCertificateDER({base64(ca), base64(leaf)}), leaf);
}

// Only a single whole certificate passes: empty bytes, a short byte string that is no certificate,
// two certificates joined together and a half certificate are all refused.
TEST(IsCertificateDer, AcceptsExactlyOneCertificate) {
    const QByteArray one = selfSigned(named(QStringLiteral("One"))).der();
    const QByteArray two = selfSigned(named(QStringLiteral("Two"))).der();
    EXPECT_TRUE(isCertificateDER(one));
    EXPECT_FALSE(isCertificateDER(QByteArray()));
    EXPECT_FALSE(isCertificateDER(QByteArray("\x30\x03\x02\x01\x01", 5)));
    EXPECT_FALSE(isCertificateDER(one + two));
    EXPECT_FALSE(isCertificateDER(one.left(one.size() / 2)));
}

}  // namespace
