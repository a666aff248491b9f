/*
 * Checks that CertificateInfo turns an X.509 certificate, or a null pointer, into display data:
 * labelled subject and issuer fields, alternative names, the serial as hex pairs, validity times,
 * key and signature algorithm names, key usages, access and revocation URLs and a fingerprint.
 * Certificates come from testcerts profiles and are either issued by one shared test root or
 * self-signed, and most of them reuse a single RSA key. The CertificateDates fixture pins the
 * process time zone and the interface language and restores both afterwards. The text helpers are
 * tested on instances built with a null certificate whose fields are then filled in by hand.
 */
#include "agent/foundation/CertificateInfo.h"

#include "agent/foundation/Localizer.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/TestCertificates.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

using Field = CertificateInfo::Field;

// Lets gtest print a Field in a failure message as {label: value}.
void PrintTo(const Field& field, std::ostream* out) {
    *out << '{' << field.label.toStdString() << ": " << field.value.toStdString() << '}';
}

namespace {

// The function-local static generates the key once, so every RSA certificate in the suite shares
// it. The 2048-bit expectation below depends on the size this key has.
const testcerts::KeyRef& rsaKey() {
    static const testcerts::KeyRef key = testcerts::generateKey();
    return key;
}

// Only the common name is passed here. The issuer's C and O values that the tests expect are
// supplied by createRoot itself.
const testcerts::TestAuthority& authority() {
    static const testcerts::TestAuthority ca =
        testcerts::TestAuthority::createRoot(QStringLiteral("Test Qualified CA"), rsaKey());
    return ca;
}

// A holder certificate with every extension the description reads.
testcerts::CertificateProfile fullProfile() {
    // The expected subject list repeats these entries in the same order. Only "title",
    // "serialNumber" and "emailAddress" get new labels (Title, Serial, Email); every other key,
    // including the dotted identifier, is shown as given.
    testcerts::CertificateProfile profile;
    profile.key = rsaKey();
    profile.subject = {
        {"C", "RO"},
        {"ST", "București"},
        {"L", "Sector 1"},
        {"O", "Exemplu SRL"},
        {"2.5.4.97", "VATRO-12345678"},
        {"OU", "support@exemplu.ro"},
        {"OU", "Echipa @ sediu"},
        {"title", "Director"},
        {"SN", "Popescu"},
        {"GN", "Ion"},
        {"serialNumber", "PNORO-1800101221144"},
        {"emailAddress", "ion@exemplu.ro"},
        {"CN", "Ion Popescu"},
    };
    // Each kind of name is mapped to its own label, for example email becomes "RFC 822 Name", and
    // the entries keep their order. The IPv6 entry is expected back in exactly this written form.
    profile.subjectAltName = "email:ion@exemplu.ro, DNS:semnare.exemplu.ro, URI:https://exemplu.ro/ion, "
                          "IP:192.0.2.7, IP:2001:db8:0:0:0:0:0:1, email:ion.popescu@example.com";
    // Two entries use access methods that are neither OCSP nor caIssuers, and one OCSP entry
    // appears twice. Together they exercise the sorting described at the ocspURLs check.
    profile.authorityInfoAccess = "OCSP;URI:http://ocsp.exemplu.ro/, caIssuers;URI:http://ca.exemplu.ro/ca.crt, "
                               "1.2.3.4;URI:http://verify.exemplu.ro/ocsp-check, "
                               "1.2.3.5;URI:http://repo.exemplu.ro/bundle.p7c, OCSP;URI:http://ocsp.exemplu.ro/";
    // The expected crlURLs hold only the two distinct URIs. The DNS entry is skipped and the
    // repeated URI appears once, which differs from the repeated OCSP entry.
    profile.crlDistributionPoints = "URI:http://crl.exemplu.ro/ca.crl, DNS:crl.exemplu.ro, "
                                 "URI:ldap://ldap.exemplu.ro/cn=CA?certificateRevocationList, "
                                 "URI:http://crl.exemplu.ro/ca.crl";
    profile.keyUsage = "critical,digitalSignature,nonRepudiation,keyEncipherment";
    // An extended usage without a known name is expected back as its dotted identifier.
    profile.extendedKeyUsage = "clientAuth,emailProtection,1.2.3.9";
    profile.serial = QByteArray::fromHex("8f01a3");
    // The validity times are compared to the second, so the reader must keep the seconds and the
    // UTC zone.
    profile.notBefore = QDateTime(QDate(2026, 3, 1), QTime(8, 30, 15), Qt::UTC);
    profile.notAfter = QDateTime(QDate(2028, 2, 29), QTime(23, 59, 59), Qt::UTC);
    return profile;
}

TEST(CertificateInfoBuild, ReadsEveryFieldOfAFullCertificate) {
    const auto certificate = authority().issue(fullProfile());
    // The first argument is stored as container unchanged. It happens to equal the common name
    // here, but it is a separate field.
    const CertificateInfo info(QStringLiteral("Ion Popescu"), certificate.certificate.get());

    EXPECT_EQ(info.container, QStringLiteral("Ion Popescu"));
    EXPECT_EQ(info.commonName, QStringLiteral("Ion Popescu"));
    EXPECT_EQ(info.subject, (QList<Field>{
                                {"C", "RO"},
                                {"ST", "București"},
                                {"L", "Sector 1"},
                                {"O", "Exemplu SRL"},
                                {"2.5.4.97", "VATRO-12345678"},
                                {"OU", "support@exemplu.ro"},
                                {"OU", "Echipa @ sediu"},
                                {"Title", "Director"},
                                {"SN", "Popescu"},
                                {"GN", "Ion"},
                                {"Serial", "PNORO-1800101221144"},
                                {"Email", "ion@exemplu.ro"},
                                {"CN", "Ion Popescu"},
                            }));
    EXPECT_EQ(info.issuer, (QList<Field>{{"C", "RO"}, {"O", "Test Trust Services"}, {"CN", "Test Qualified CA"}}));
    EXPECT_EQ(info.subjectAltNames, (QList<Field>{
                                        {"RFC 822 Name", "ion@exemplu.ro"},
                                        {"DNS Name", "semnare.exemplu.ro"},
                                        {"URI", "https://exemplu.ro/ion"},
                                        {"IP Address", "192.0.2.7"},
                                        {"IP Address", "2001:db8:0:0:0:0:0:1"},
                                        {"RFC 822 Name", "ion.popescu@example.com"},
                                    }));
    // The encoded serial keeps its sign byte: 8F needs a leading 00.
    EXPECT_EQ(info.serialNumber, QStringLiteral("00 8F 01 A3"));
    EXPECT_EQ(info.notBefore, QDateTime(QDate(2026, 3, 1), QTime(8, 30, 15), Qt::UTC));
    EXPECT_EQ(info.notAfter, QDateTime(QDate(2028, 2, 29), QTime(23, 59, 59), Qt::UTC));
    EXPECT_EQ(info.keyAlgorithm, QStringLiteral("RSA"));
    EXPECT_EQ(info.keySizeBits, 2048);
    EXPECT_EQ(info.signatureAlgorithm, QStringLiteral("SHA-256 with RSA"));
    EXPECT_EQ(info.keyUsage, (QStringList{"Digital Signature", "Non-Repudiation", "Key Encipherment"}));
    EXPECT_EQ(info.extendedKeyUsage,
              (QStringList{"TLS Web Client Authentication", "E-mail Protection", "1.2.3.9"}));
    // A method that names neither is sorted by its location; repeats stay.
    EXPECT_EQ(info.ocspURLs, (QStringList{"http://ocsp.exemplu.ro/", "http://verify.exemplu.ro/ocsp-check",
                                          "http://ocsp.exemplu.ro/"}));
    EXPECT_EQ(info.caIssuersURLs, (QStringList{"http://ca.exemplu.ro/ca.crt", "http://repo.exemplu.ro/bundle.p7c"}));
    EXPECT_EQ(info.crlURLs, (QStringList{"http://crl.exemplu.ro/ca.crl",
                                         "ldap://ldap.exemplu.ro/cn=CA?certificateRevocationList"}));
    ASSERT_TRUE(info.sha256Fingerprint);
    // A SHA-256 digest is 32 bytes. Written as 32 pairs of hex digits joined by 31 separators,
    // that gives 64 + 31 = 95 characters.
    EXPECT_EQ(info.sha256Fingerprint->size(), 95);

    // Subject fields come before alternative names. The OU with an address shape is picked up,
    // "Echipa @ sediu" is not, and the address found in both the subject and the alternative names
    // appears once.
    EXPECT_EQ(info.emails(), (QStringList{"support@exemplu.ro", "ion@exemplu.ro", "ion.popescu@example.com"}));
    EXPECT_EQ(info.publicKeyText(), QStringLiteral("RSA · 2048 bit"));
    // Uses the same "label: value" lines joined by line feeds that fieldLines produces.
    EXPECT_EQ(info.issuerText(), QStringLiteral("C: RO\nO: Test Trust Services\nCN: Test Qualified CA"));
}

TEST(CertificateInfoBuild, ACertificateWithoutExtensionsGivesEmptyLists) {
    testcerts::CertificateProfile profile;
    profile.key = rsaKey();
    profile.subject = {{"O", "Fără nume comun"}};
    // With no serial set, the profile's default serial is expected to read "01". A fingerprint is
    // produced even without extensions.
    const auto certificate = testcerts::selfSigned(profile);
    const CertificateInfo info(QStringLiteral("x"), certificate.certificate.get());
    // A subject without CN leaves commonName empty rather than falling back to another field.
    EXPECT_FALSE(info.commonName);
    EXPECT_TRUE(info.subjectAltNames.isEmpty());
    EXPECT_TRUE(info.keyUsage.isEmpty());
    EXPECT_TRUE(info.extendedKeyUsage.isEmpty());
    EXPECT_TRUE(info.ocspURLs.isEmpty());
    EXPECT_TRUE(info.caIssuersURLs.isEmpty());
    EXPECT_TRUE(info.crlURLs.isEmpty());
    EXPECT_EQ(info.serialNumber, QStringLiteral("01"));
    EXPECT_TRUE(info.sha256Fingerprint);
}

TEST(CertificateInfoBuild, NoCertificateLeavesEverythingEmpty) {
    // With a null certificate only the container is set. The optional texts stay empty, and
    // isExpired is false because there is no end date to compare against.
    const CertificateInfo info(QStringLiteral("x"), nullptr);
    EXPECT_EQ(info.container, QStringLiteral("x"));
    EXPECT_FALSE(info.commonName || info.serialNumber || info.notBefore || info.notAfter || info.keyAlgorithm ||
                 info.signatureAlgorithm || info.sha256Fingerprint);
    EXPECT_EQ(info.keySizeBits, 0);
    EXPECT_TRUE(info.subject.isEmpty() && info.issuer.isEmpty());
    EXPECT_FALSE(info.isExpired());
    EXPECT_FALSE(info.validUntilText());
    EXPECT_FALSE(info.publicKeyText());
}

TEST(CertificateInfoBuild, TheMostSpecificCommonNameIsTheCertificatesName) {
    testcerts::CertificateProfile profile;
    profile.key = rsaKey();
    // With two CN values, the later (more specific) one is expected as the name.
    profile.subject = {{"CN", "Exemplu SRL"}, {"CN", "Ion Popescu"}};
    const auto certificate = authority().issue(profile);
    EXPECT_EQ(CertificateInfo(QStringLiteral("x"), certificate.certificate.get()).commonName,
              QStringLiteral("Ion Popescu"));
}

struct SignatureCase {
    const char* name;
    testcerts::KeyType keyType;
    // The cases hold OpenSSL's digest getter functions, and the test calls the one it needs when
    // it builds the profile.
    const EVP_MD* (*digest)();
    const char* expected;
};

void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

class SignatureAlgorithm : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureAlgorithm, ShowsTheTableNameOrTheIdentifier) {
    const auto& c = GetParam();
    testcerts::CertificateProfile profile;
    profile.keyType = c.keyType;
    // EC cases pass no key, so the key is left to testcerts; the EC check expects a 256-bit
    // result.
    profile.key = c.keyType == testcerts::KeyType::rsa ? rsaKey() : nullptr;
    profile.digest = c.digest();
    const auto certificate = testcerts::selfSigned(profile);
    const CertificateInfo info(QStringLiteral("x"), certificate.certificate.get());
    EXPECT_EQ(info.signatureAlgorithm, QString::fromUtf8(c.expected));
    if (c.keyType == testcerts::KeyType::ec) {
        EXPECT_EQ(info.publicKeyText(), QStringLiteral("EC · 256 bit"));
    }
}

// SHA-224 with RSA has no name in the table, so its signature algorithm is expected as the "OID"
// prefix followed by the dotted identifier. Each instance is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Digests, SignatureAlgorithm,
    ::testing::Values(SignatureCase{"sha1", testcerts::KeyType::rsa, EVP_sha1, "SHA-1 with RSA"},
                      SignatureCase{"sha256", testcerts::KeyType::rsa, EVP_sha256, "SHA-256 with RSA"},
                      SignatureCase{"sha384", testcerts::KeyType::rsa, EVP_sha384, "SHA-384 with RSA"},
                      SignatureCase{"sha512", testcerts::KeyType::rsa, EVP_sha512, "SHA-512 with RSA"},
                      SignatureCase{"sha224", testcerts::KeyType::rsa, EVP_sha224, "OID 1.2.840.113549.1.1.14"},
                      SignatureCase{"ecdsa256", testcerts::KeyType::ec, EVP_sha256, "ECDSA with SHA-256"},
                      SignatureCase{"ecdsa384", testcerts::KeyType::ec, EVP_sha384, "ECDSA with SHA-384"},
                      SignatureCase{"ecdsa512", testcerts::KeyType::ec, EVP_sha512, "ECDSA with SHA-512"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateInfoSerial, HexPairsOfTheEncodedInteger) {
    // 80 has its top bit set, so the encoded integer gains a leading 00, while 7F stays a single
    // byte. The 20-byte case checks that a long serial keeps every pair in order.
    const struct {
        QByteArray serial;
        const char* expected;
    } cases[] = {
        {QByteArray::fromHex("01a3ff"), "01 A3 FF"},
        {QByteArray::fromHex("80"), "00 80"},
        {QByteArray::fromHex("7f"), "7F"},
        {QByteArray::fromHex("0102030405060708090a0b0c0d0e0f1011121314"),
         "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14"},
    };
    for (const auto& c : cases) {
        testcerts::CertificateProfile profile;
        profile.key = rsaKey();
        profile.serial = c.serial;
        const auto certificate = testcerts::selfSigned(profile);
        EXPECT_EQ(CertificateInfo(QStringLiteral("x"), certificate.certificate.get()).serialNumber,
                  QString::fromLatin1(c.expected));
    }
}

// Dates: explicit patterns per interface language, in local time.
class CertificateDates : public ::testing::Test {
protected:
    // The previous TZ is saved so TearDown can restore it. The POSIX zone "EET-2" lies two hours
    // east of UTC with no daylight saving, so the 12:00 UTC end of validity must show as 2:00 PM
    // or 14:00, and the 07:05 start as 9:05 AM.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        savedZone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "EET-2", 1);  // fixed UTC+2: a date shown in UTC is caught
        ::tzset();
        info_.notBefore = QDateTime(QDate(2026, 1, 5), QTime(7, 5), Qt::UTC);
        info_.notAfter = QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);
    }
    void TearDown() override {
        if (savedZone_) ::setenv("TZ", savedZone_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        // Clears the language override so later tests run in the default language.
        Localizer::shared().setLanguageOverride(std::nullopt);
    }
    static void use(AppLanguage language) { Localizer::shared().setLanguageOverride(language); }

    // Built with a null certificate; SetUp fills in only the two dates.
    CertificateInfo info_{QStringLiteral("x"), nullptr};
    std::optional<std::string> savedZone_;
};

TEST_F(CertificateDates, FormatsInEachLanguage) {
    const struct {
        AppLanguage language;
        bool includeTime;
        const char* expected;
    } cases[] = {
        {AppLanguage::english, true, "December 15, 2026 at 2:00 PM"},
        {AppLanguage::english, false, "December 15, 2026"},
        {AppLanguage::romanian, true, "15 decembrie 2026 la 14:00"},
        {AppLanguage::romanian, false, "15 decembrie 2026"},
    };
    for (const auto& c : cases) {
        use(c.language);
        // Without the time flag only the date part is expected, with no " at" or " la" clause.
        EXPECT_EQ(CertificateInfo::formatted(*info_.notAfter, c.includeTime), QString::fromUtf8(c.expected));
    }
    use(AppLanguage::english);
    EXPECT_EQ(info_.validFromText(), QStringLiteral("January 5, 2026 at 9:05 AM"));
}

TEST_F(CertificateDates, AnExpiredCertificateSaysSoInTheInterfaceLanguage) {
    FakeClock clock;  // 16 December 2026, 12:00 UTC: a day after the end of validity
    // isExpired compares the clock against notAfter. The fake clock's default time lies after the
    // end of validity, so the "(expired)" suffix is added in the current language.
    ASSERT_TRUE(info_.isExpired(clock));
    use(AppLanguage::english);
    EXPECT_EQ(info_.validUntilText(clock), QStringLiteral("December 15, 2026 at 2:00 PM (expired)"));
    EXPECT_EQ(info_.expiryMenuText(clock), QStringLiteral("December 15, 2026 (expired)"));
    use(AppLanguage::romanian);
    EXPECT_EQ(info_.validUntilText(clock), QStringLiteral("15 decembrie 2026 la 14:00 (expirat)"));
    EXPECT_EQ(info_.expiryMenuText(clock), QStringLiteral("15 decembrie 2026 (expirat)"));
}

TEST_F(CertificateDates, AValidCertificateShowsTheBareDate) {
    // One second before notAfter the certificate is not yet expired, so no suffix is added.
    FakeClock clock(QDateTime(QDate(2026, 12, 15), QTime(11, 59, 59), Qt::UTC));
    EXPECT_FALSE(info_.isExpired(clock));
    use(AppLanguage::english);
    EXPECT_EQ(info_.validUntilText(clock), QStringLiteral("December 15, 2026 at 2:00 PM"));
    EXPECT_EQ(info_.expiryMenuText(clock), QStringLiteral("December 15, 2026"));
}

TEST(CertificateInfoText, PublicKeyText) {
    const struct {
        std::optional<QString> algorithm;
        int bits;
        std::optional<QString> expected;
    } cases[] = {
        {QStringLiteral("RSA"), 2048, QStringLiteral("RSA · 2048 bit")},
        {std::nullopt, 256, QStringLiteral("256 bit")},
        {QStringLiteral("RSA"), 0, QStringLiteral("RSA")},
        {std::nullopt, 0, std::nullopt},
    };
    // The text is built only from the parts present: both parts join with " · ", bits alone give
    // "N bit", a zero size is dropped, and with neither part the result is nullopt.
    for (const auto& c : cases) {
        CertificateInfo info(QStringLiteral("x"), nullptr);
        info.keyAlgorithm = c.algorithm;
        info.keySizeBits = c.bits;
        EXPECT_EQ(info.publicKeyText(), c.expected) << c.bits;
    }
}

TEST(CertificateInfoText, FieldLinesJoinWithoutAFinalLineFeed) {
    // An empty list gives an empty QString, and there is never a trailing line feed.
    EXPECT_EQ(CertificateInfo::fieldLines({}), QString());
    EXPECT_EQ(CertificateInfo::fieldLines({{"CN", "A"}, {"O", "B"}}), QStringLiteral("CN: A\nO: B"));
}

struct EmailCase {
    const char* what;
    QList<Field> subject;
    QList<Field> altNames;
    QStringList expected;
};

void PrintTo(const EmailCase& c, std::ostream* out) { *out << c.what; }

class EmailRule : public ::testing::TestWithParam<EmailCase> {};

TEST_P(EmailRule, FindsAddresses) {
    CertificateInfo info(QStringLiteral("x"), nullptr);
    info.subject = GetParam().subject;
    info.subjectAltNames = GetParam().altNames;
    EXPECT_EQ(info.emails(), GetParam().expected);
}

// "Email", "RFC 822 Name" and "rfc822" count as mail labels and accept any value. Other labels
// need an address shape, which "a @ b.ro" and "a@b" lack. Duplicates are removed only when the
// strings are exactly equal, so addresses that differ in case are both kept.
INSTANTIATE_TEST_SUITE_P(
    Fields, EmailRule,
    ::testing::Values(
        EmailCase{"same_address_twice", {{"Email", "a@b.ro"}}, {{"RFC 822 Name", "a@b.ro"}}, {"a@b.ro"}},
        EmailCase{"dns_name_is_not_mail", {}, {{"DNS Name", "b.ro"}}, {}},
        EmailCase{"address_shape_under_any_label", {{"OU", "x@y.ro"}}, {}, {"x@y.ro"}},
        EmailCase{"at_sign_without_address_shape", {{"OU", "a @ b.ro"}, {"OU", "a@b"}}, {}, {}},
        EmailCase{"mail_label_takes_any_value", {{"Email", "not-an-address"}}, {{"rfc822", "a@b"}}, {"not-an-address", "a@b"}},
        EmailCase{"case_sensitive_repeats", {{"Email", "A@b.ro"}}, {{"RFC 822 Name", "a@b.ro"}}, {"A@b.ro", "a@b.ro"}},
        EmailCase{"subject_before_alt_names", {{"CN", "z@z.ro"}}, {{"RFC 822 Name", "a@a.ro"}}, {"z@z.ro", "a@a.ro"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CertificateInfoText, HexBytesAreUpperCasePairs) {
    // Each byte becomes a two-digit upper-case string, so leading zeros are kept.
    EXPECT_EQ(CertificateInfo::hexBytes(QByteArray::fromHex("00a30f")), (QStringList{"00", "A3", "0F"}));
}

}  // namespace
