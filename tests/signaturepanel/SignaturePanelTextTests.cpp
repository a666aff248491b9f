/*
 * Checks the signature panel's text helpers and its cached symbols: hex, grouped and shortened
 * fingerprints, the hash OID table, the countdown format and the shared blank trimming.
 * Parameterised suites name each instance after its case, through a PrintTo overload and a name
 * lambda, so a failure reports the case name. The last test compares pixmap cache keys to show
 * that asking again for the same look returns the same pixmap.
 */
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/SignaturePanelText.h"
#include "agent/windows/SignaturePanelWidgets.h"
#include "platform/windows/IconFile.h"

#include <QColor>
#include <QPixmap>

#include <gtest/gtest.h>

using namespace signaturepanel;

namespace {

// One digest length and the layout its grouped fingerprint should have, with the digits masked so
// that only spacing and line breaks are compared.
struct FingerprintCase {
    const char* name;
    int bytes;
    QString grouped;  // "x" stands for one hex digit
};

void PrintTo(const FingerprintCase& c, std::ostream* os) { *os << c.name; }

class Fingerprint : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprint, GroupsOfEightFourToALine) {
    const FingerprintCase& c = GetParam();
    QByteArray digest;
    // Bytes cycle through sixteen values from 0xA0, so neighbouring digits differ and any
    // reordering would show in the final check.
    for (int i = 0; i < c.bytes; ++i) digest.append(char(0xA0 + i % 16));
    const QString hex = hexDigits(digest);
    // Each byte gives two hex digits, so 32 bytes give 64 digits.
    ASSERT_EQ(hex.size(), c.bytes * 2);
    QString shape = groupedFingerprint(hex);
    // Masks every digit, leaving only the spaces and newlines for the shape comparison.
    for (QChar& ch : shape)
        if (ch != u' ' && ch != u'\n') ch = u'x';
    EXPECT_EQ(shape, c.grouped);
    // Nothing is lost or reordered.
    EXPECT_EQ(groupedFingerprint(hex).remove(u' ').remove(u'\n'), hex);
}

const QString eight = QStringLiteral("xxxxxxxx");
const QString line = QStringLiteral("xxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx");

// Layouts: 64 digits make eight groups of eight, in two lines of four groups. 40 digits make one
// full line plus a fifth group. 6 digits make one short group, and no digits give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Digests, Fingerprint,
    ::testing::Values(FingerprintCase{"Sha256TwoLines", 32, line + u'\n' + line},
                      FingerprintCase{"Sha512FourLines", 64, line + u'\n' + line + u'\n' + line + u'\n' + line},
                      FingerprintCase{"Sha1LineAndOneGroup", 20, line + u'\n' + eight},
                      FingerprintCase{"ThreeBytesOneShortGroup", 3, QStringLiteral("xxxxxx")},
                      FingerprintCase{"Empty", 0, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fingerprint, HexIsLowerCaseWithoutSeparators) {
    EXPECT_EQ(hexDigits(QByteArray::fromHex("00ABcdEF10")), QStringLiteral("00abcdef10"));
}

// Sixteen digits or fewer stay whole. Longer input keeps the first and last eight digits around an
// ellipsis, so the 17-digit case loses only its middle digit 8.
TEST(Fingerprint, ShortFormKeepsSixteenDigitsWhole) {
    EXPECT_EQ(shortFingerprint(QStringLiteral("0123456789abcdef")), QStringLiteral("0123456789abcdef"));
    EXPECT_EQ(shortFingerprint(QStringLiteral("0123456789abcdef0")), QStringLiteral("01234567…9abcdef0"));
    EXPECT_EQ(shortFingerprint(QString(40, u'a').replace(0, 8, QStringLiteral("12345678"))),
              QStringLiteral("12345678…aaaaaaaa"));
}

struct OidCase {
    const char* name;
    const char* oid;
    const char* displayName;
    const char* signAlgo;
    std::optional<int> digestLength;
};

void PrintTo(const OidCase& c, std::ostream* os) { *os << c.name; }

class HashOid : public ::testing::TestWithParam<OidCase> {};

// Checks each OID for its display name, the signing algorithm sent with it and its digest length.
TEST_P(HashOid, NameAlgorithmAndLength) {
    const OidCase& c = GetParam();
    EXPECT_EQ(hashDisplayName(QString::fromLatin1(c.oid)), QString::fromLatin1(c.displayName));
    EXPECT_EQ(signAlgo(QString::fromLatin1(c.oid)), QString::fromLatin1(c.signAlgo));
    EXPECT_EQ(digestLength(QString::fromLatin1(c.oid)), c.digestLength);
}

// An unknown OID, including a prefix of a known one, is shown as given and has no digest length.
// It uses the same signing algorithm as SHA-256, as SHA-224 and SHA-1 also do.
INSTANTIATE_TEST_SUITE_P(
    Table, HashOid,
    ::testing::Values(
        OidCase{"Sha256", "2.16.840.1.101.3.4.2.1", "SHA-256", "1.2.840.113549.1.1.11", 32},
        OidCase{"Sha384", "2.16.840.1.101.3.4.2.2", "SHA-384", "1.2.840.113549.1.1.12", 48},
        OidCase{"Sha512", "2.16.840.1.101.3.4.2.3", "SHA-512", "1.2.840.113549.1.1.13", 64},
        OidCase{"Sha224", "2.16.840.1.101.3.4.2.4", "SHA-224", "1.2.840.113549.1.1.11", 28},
        OidCase{"Sha1", "1.3.14.3.2.26", "SHA-1", "1.2.840.113549.1.1.11", 20},
        OidCase{"UnknownShownAsItself", "1.2.3", "1.2.3", "1.2.840.113549.1.1.11", std::nullopt},
        OidCase{"PrefixOfAKnownOidIsUnknown", "2.16.840.1.101.3.4.2", "2.16.840.1.101.3.4.2", "1.2.840.113549.1.1.11",
                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct CountdownCase {
    const char* name;
    double seconds;
    const char* text;
};

void PrintTo(const CountdownCase& c, std::ostream* os) { *os << c.name; }

class Countdown : public ::testing::TestWithParam<CountdownCase> {};

TEST_P(Countdown, RoundsUpToWholeSeconds) {
    EXPECT_EQ(formatCountdown(GetParam().seconds), QString::fromLatin1(GetParam().text));
}

// Seconds round up before formatting: 299.2 becomes 300, shown as 5:00, and 298.9 becomes 299,
// shown as 4:59. Zero and negative values show 0:00. Minutes never fold into hours, so 3725 s
// shows as 62:05.
INSTANTIATE_TEST_SUITE_P(Table, Countdown,
                         ::testing::Values(CountdownCase{"FullValidity", 300, "5:00"},
                                           CountdownCase{"JustStarted", 299.2, "5:00"},
                                           CountdownCase{"FirstTick", 298.9, "4:59"},
                                           CountdownCase{"JustOverAMinute", 59.01, "1:00"},
                                           CountdownCase{"TenSeconds", 10, "0:10"},
                                           CountdownCase{"UnderASecond", 0.4, "0:01"},
                                           CountdownCase{"Zero", 0, "0:00"},
                                           CountdownCase{"Negative", -3.5, "0:00"},
                                           CountdownCase{"Hours", 3725, "62:05"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The panel trims what was typed with the windows' shared rule.
TEST(Trim, CutsBlanksAndTabsButNotLineBreaks) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"  1234\t", "1234"},   {"\t \t", ""},        {"12 34", "12 34"},
                 {"\n1234\n", "\n1234\n"}, {" \n ", "\n"},     {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(certificatewindowstyle::trimmedBlanks(QString::fromLatin1(c.in)), QString::fromLatin1(c.out));
    }
}

// Qt caches what an icon renders under the identity of the icon, or of the
// pixmap it was made from: the panel reuses both for the same look, so that
// showing it again and again does not fill that cache with copies.
TEST(Symbols, AreMadeOncePerLook) {
    const QColor grey(0x80, 0x80, 0x80);
    const QPixmap eye = signaturepanel::symbol(QStringLiteral("eye"), grey, 16, 1.0);
    ASSERT_FALSE(eye.isNull());
    // An equal cache key means the same pixmap came back. A different colour or device pixel ratio
    // must give a new one.
    EXPECT_EQ(signaturepanel::symbol(QStringLiteral("eye"), grey, 16, 1.0).cacheKey(), eye.cacheKey());
    EXPECT_NE(signaturepanel::symbol(QStringLiteral("eye"), QColor(Qt::red), 16, 1.0).cacheKey(), eye.cacheKey());
    EXPECT_NE(signaturepanel::symbol(QStringLiteral("eye"), grey, 16, 2.0).cacheKey(), eye.cacheKey());
    const QString icon = QStringLiteral(":/korvalith/icons/korvalith.svg");
    // Icons loaded from the same resource path, and the application icon, also come back as the
    // same object each time.
    EXPECT_EQ(platform::iconFile(icon).cacheKey(), platform::iconFile(icon).cacheKey());
    EXPECT_EQ(signaturepanel::applicationIcon().cacheKey(), signaturepanel::applicationIcon().cacheKey());
}

}  // namespace
