/*
 * Table-driven tests for the strict decoders (padded standard base64, a form that drops foreign
 * characters, unpadded URL base64, and UTF-8 that rejects bad bytes). They also cover the text
 * helpers that count characters as a reader sees them, fill %@ placeholders, and trim only blanks
 * and tabs. Each base64 table goes through one shared runner that expects either the given bytes
 * or no value.
 */
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"

#include <gtest/gtest.h>
#include <utility>

namespace {

// An empty decoded field means the decoder must reject the input.
struct Base64Case {
    const char* input;
    std::optional<const char*> decoded;
};

// N is deduced from the array, and the decoder is passed as a function pointer, so both base64
// forms share this runner.
template <std::size_t N>
void expectDecodes(std::optional<QByteArray> (*decode)(QByteArrayView), const Base64Case (&cases)[N]) {
    for (const Base64Case& c : cases) {
        const auto result = decode(QByteArray(c.input));
        if (c.decoded) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, QByteArray(*c.decoded)) << c.input;
        } else {
            EXPECT_FALSE(result.has_value()) << c.input;
        }
    }
}

// Empty input is valid and decodes to empty bytes, unlike missing or partial padding.
TEST(StrictBase64, AcceptsOnlyPaddedStandardText) {
    const Base64Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},        // missing padding
        {"Zm8", std::nullopt},       // missing padding
        {"Zg=", std::nullopt},       // short padding
        {"Z===", std::nullopt},      // too much padding
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Zm9v\n", std::nullopt},    // white space
        {"Zm 9v", std::nullopt},
        {"Zm9-", std::nullopt},      // URL alphabet
        {"Zm9*", std::nullopt},      // foreign character
    };
    expectDecodes(strict::decodeBase64, cases);
}

// Foreign characters are removed before padding is checked, so "Zg==\n" still decodes, while a
// lone "Z" fails because it cannot form a group.
TEST(StrictBase64, LenientFormDropsForeignCharactersButNotBadPadding) {
    const Base64Case cases[] = {
        {"Zm9v", "foo"},
        {" Zm9v\n", "foo"},        // blanks and line ends
        {"Zm\r\n9v\t", "foo"},
        {"Z*m-9_v!", "foo"},        // URL alphabet and other marks count as foreign
        {"Zg==\n", "f"},
        {"", ""},
        {"\n\t ", ""},
        {"Zg", std::nullopt},       // still needs its padding
        {"Zg=", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Z", std::nullopt},
    };
    expectDecodes(strict::decodeBase64IgnoringForeign, cases);
}

// Four bytes form one full group of four characters plus one leftover byte written as two
// characters with no "=", which gives "-_-_AQ" (6 characters).
TEST(StrictBase64, UrlVariantRoundTripsWithoutPadding) {
    const QByteArray bytes("\xfb\xff\xbf\x01", 4);
    const QByteArray encoded = strict::encodeBase64Url(bytes);
    EXPECT_EQ(encoded, QByteArray("-_-_AQ"));
    EXPECT_EQ(strict::decodeBase64Url(encoded), bytes);
    // The URL form rejects padding, the standard alphabet, a single character and foreign marks.
    for (const char* bad : {"-_-_AQ==", "+/+/AQ", "A", "AQ*"}) EXPECT_FALSE(strict::decodeBase64Url(QByteArray(bad))) << bad;
}

// Bad input gives no value rather than replacement characters, while empty input gives an empty
// string.
TEST(StrictUtf8, ReportsInvalidBytesInsteadOfReplacingThem) {
    EXPECT_EQ(strict::decodeUtf8(QByteArray("Anulează")), QStringLiteral("Anulează"));
    EXPECT_EQ(strict::decodeUtf8(QByteArray()), QString());
    for (const QByteArray& bad : {QByteArray("\xff"), QByteArray("ab\xc3"), QByteArray("\xc0\xaf"),
                                 QByteArray("\xed\xa0\x80"), QByteArray("ok\x80ok")})
        EXPECT_FALSE(strict::decodeUtf8(bad).has_value()) << bad.toHex().constData();
}

// Counts what a reader sees as one character, so a combining accent, a surrogate pair or a flag
// each count as 1.
TEST(TextFormat, CountsCharactersAsAPersonDoes) {
    struct Row {
        const char* text;
        qsizetype characters;
    };
    const Row rows[] = {
        {"", 0},
        {"482913", 6},
        {"Anulează", 8},
        {"e\xCC\x81", 1},                  // e and a combining acute accent
        {"\xF0\x9F\x94\x91", 1},           // beyond the basic plane: two UTF-16 units
        {"\xF0\x9F\x87\xB7\xF0\x9F\x87\xB4", 1},  // a flag: two regional indicators
    };
    for (const Row& row : rows) EXPECT_EQ(characterCount(QString::fromUtf8(row.text)), row.characters) << row.text;
}

// Placeholders are filled in order and substituted text is not scanned again. Extra placeholders
// stay as written, and a % not followed by @ is kept.
TEST(TextFormat, SubstitutesInOneLeftToRightPass) {
    struct Row {
        const char* pattern;
        QStringList args;
        const char* expected;
    };
    const Row rows[] = {
        {"HTTP %@", {"404"}, "HTTP 404"},
        {"%@ și %@", {"a", "b"}, "a și b"},
        {"%@ then %@", {"%@", "x"}, "%@ then x"},  // an argument holding %@ stays as it is
        {"%@%@", {"1", "2"}, "12"},
        {"no placeholder", {"x"}, "no placeholder"},
        {"%@ and %@", {"only"}, "only and %@"},
        {"100% sure %@", {"yes"}, "100% sure yes"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(formatText(QString::fromUtf8(row.pattern), row.args), QString::fromUtf8(row.expected)) << row.pattern;
}

// Only spaces and tabs at the two ends are removed; a tab inside the text stays.
TEST(TextFormat, TrimsOnlyBlanksAndTabsAtTheEnds) {
    const std::pair<const char*, const char*> rows[] = {
        {" \t x y \t ", "x y"},
        {"\t\t", ""},
        {"", ""},
        {"\nx\r", "\nx\r"},                    // line ends are content
        {"\u00a0x\u00a0", "\u00a0x\u00a0"},  // so is a no-break space
        {" a\tb", "a\tb"},
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(trimBlanksAndTabs(QString::fromUtf8(input)).toString(), QString::fromUtf8(expected)) << input;
}

}  // namespace
